// The masking policy and the fingerprint key, both kept beside the client's config.json.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/digest.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "secrets/mask.h"

namespace kavel::secrets {

namespace {

// Hex-encoded, this gives 64 characters, well above the 32 that decode requires.
constexpr size_t kKeyBytes = 32;

// Only lower-case digits pass, matching the fingerprints masks show. A rule "fp:0a1b2c3d" is kept,
// while "fp:0A1B2C3D" is rejected with a warning.
bool isHex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Applies "mask" or "off" from `source`; anything else keeps masking on.
void setMode(Policy& p, std::string_view value, std::string_view source,
             std::vector<std::string>& warnings) {
  if (value == "mask") {
    p.mask = true;
  } else if (value == "off") {
    p.mask = false;
  } else {
    // Set explicitly so that an unknown KAVEL_REDACT turns masking back on even after the file
    // said "off". For example, with "off" in the file and KAVEL_REDACT=maks, masking is on and a
    // warning is given.
    p.mask = true;
    warnings.push_back(fmt::format("{}: unknown redact mode {} (mask or off); masking stays on",
                                   source, quote(value)));
  }
}

}  // namespace

Policy LoadPolicy(const std::string& configPath, std::vector<std::string>& warnings) {
  Policy p;
  // An unreadable or missing file leaves the defaults in place without a warning.
  if (auto data = fs::readFile(configPath)) {
    // Parsing does not throw, so damaged JSON yields a value that is not an object and the
    // defaults stand.
    auto j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      if (auto it = j.find("redact"); it != j.end() && it->is_string()) {
        setMode(p, it->get<std::string>(), "config.json", warnings);
      }
      if (auto it = j.find("redact_allow"); it != j.end() && it->is_array()) {
        for (const auto& rule : *it) {
          // A rule that is not a string is turned into its JSON text so the warning can show it;
          // the rule 5, for example, is reported as "5".
          std::string r = rule.is_string() ? rule.get<std::string>() : rule.dump();
          if (r.starts_with("kind:")) {
            if (auto k = KindFromName(r.substr(5))) {
              p.allowKinds.set(static_cast<size_t>(*k));
              // Skips the warning. A "kind:" rule with an unknown name falls through to it.
              continue;
            }
          } else if (r.starts_with("fp:") && isHex8(r.substr(3))) {
            p.allowFingerprints.insert(r.substr(3));
            continue;
          }
          warnings.push_back(fmt::format(
              "config.json: ignoring redact_allow rule {} (kind:<kind> or fp:<8 hex digits>)",
              quote(r)));
        }
      }
    }
  }
  // Read after the file so it wins; an empty variable counts as unset.
  if (auto env = getEnv("KAVEL_REDACT"); env && !env->empty()) {
    setMode(p, *env, "KAVEL_REDACT", warnings);
  }
  return p;
}

// "dir/config.json" gives "dir/redact.key".
std::string KeyPathFor(const std::string& configPath) {
  return paths::join(paths::dir(configPath), "redact.key");
}

Result<std::string> LoadOrCreateKey(const std::string& keyPath) {
  // Trailing newlines and spaces are stripped, so the "\n" written below does not enter the key.
  // Text shorter than 32 characters, or of odd length, is rejected as Invalid.
  auto decode = [&](const std::string& text) -> Result<std::string> {
    std::string_view hex = text;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.remove_suffix(1);
    if (hex.size() < 32 || hex.size() % 2 != 0) {
      return fail(ErrorKind::Invalid, "fingerprint key {}: damaged (remove it to make a new one)",
                  keyPath);
    }
    return std::string(hex);  // the hex text itself is the HMAC key
  };
  // Any read error other than NotFound is returned, so an existing key is never overwritten by a
  // new one, which would change every fingerprint.
  if (auto data = fs::readFile(keyPath))
    return decode(*data);
  else if (!data.error().is(ErrorKind::NotFound))
    return fail(data.error());

  if (auto st = fs::makeDirs(paths::dir(keyPath), 0700); !st) return fail(st.error());
  auto bytes = randomBytes(kKeyBytes);
  if (!bytes) return fail(bytes.error());
  std::string text = hexEncode(*bytes) + "\n";
  // Written under a private temporary name and linked into place, which fails when another
  // process got there first: then its key is the one to use.
  std::string tmp = keyPath + ".tmp-" + hexEncode(bytes->substr(0, 6));
  {
    // O_EXCL and O_NOFOLLOW make the open fail if the temporary name already exists or is a
    // symbolic link.
    fs::File f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
               tmp);
    if (!f.isOpen()) return fail(sysError("create", tmp, errno));
    if (auto st = f.writeAll(text.data(), text.size()); !st) {
      ::unlink(tmp.c_str());
      return fail(st.error());
    }
    // Synced before linking, so the name redact.key never points at bytes that are not yet on
    // disk.
    if (::fsync(f.fd()) != 0) {
      ::unlink(tmp.c_str());
      return fail(sysError("sync", tmp, errno));
    }
  }
  int rc = ::link(tmp.c_str(), keyPath.c_str());
  // errno is saved before the unlink below can overwrite it. EEXIST means another process linked
  // its key first.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return fail(sysError("create", keyPath, err));
  // Both the winner and the loser read back the file now in place, so they decode the same key.
  auto data = fs::readFile(keyPath);
  if (!data) return fail(data.error());
  return decode(*data);
}

Result<Masker> LoadMasker(const std::string& configPath, std::vector<std::string>& warnings) {
  Policy p = LoadPolicy(configPath, warnings);
  // With masking off the key is empty, and the key file is neither read nor created.
  if (!p.mask) return Masker(std::move(p), "");
  auto key = LoadOrCreateKey(KeyPathFor(configPath));
  if (!key) return wrapErr(key.error(), "fingerprint key");
  return Masker(std::move(p), std::move(*key));
}

}  // namespace kavel::secrets
