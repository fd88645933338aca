// Masking: what the scanner finds is replaced by "[REDACTED:<kind>:<fingerprint>]", where
// the fingerprint is the first 8 hex digits of an HMAC-SHA-256 of the value under a key of
// this installation. The same value always gives the same text, so a reader can tell two
// mentions apart and an unchanged session masks to the same bytes; the server, without the
// key, cannot confirm a guessed secret by its fingerprint.
//
// The replacement holds only letters, digits, "-", ":", "[" and "]", so it is safe inside a
// JSON string, a shell line or any plain text. A value inside a JSON string written with
// escapes (\u0041, \/) is found in the string's decoded text and its whole escaped form is
// replaced, so no escape is ever cut in half.
//
// A Masker is immutable once built; any thread may use it.
#pragma once

#include <bitset>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "secrets/scan.h"

namespace kavel::secrets {

// What the user asked for: masking on (the default) or off, and values to leave alone.
struct Policy {
  bool mask = true;
  std::bitset<kKindCount> allowKinds;       // "kind:<name>" rules
  std::set<std::string> allowFingerprints;  // "fp:<8 hex>" rules
};

// The policy from the "redact" and "redact_allow" members of the client's config.json at
// `configPath` and the KAVEL_REDACT variable, which wins over the file. "mask" and "off"
// are the values; anything else keeps masking on and is reported in `warnings`, as is an
// allow rule that names no known kind or is not 8 hex digits. A missing or damaged file
// gives the defaults.
Policy LoadPolicy(const std::string& configPath, std::vector<std::string>& warnings);

// The per-installation fingerprint key kept in `keyPath` (mode 0600, directory 0700),
// created with 32 random bytes on first use. Two processes creating it at once end up with
// the same key: the file is created exclusively and the loser reads the winner's.
Result<std::string> LoadOrCreateKey(const std::string& keyPath);
// "redact.key" beside config.json.
std::string KeyPathFor(const std::string& configPath);

// One value to mask: bytes [begin, end) of the text given to Find.
struct Hit {
  Kind kind;
  size_t begin;
  size_t end;
  std::string fingerprint;  // 8 lower-case hex digits
};

class Masker {
 public:
  Masker(Policy policy, std::string key) : policy_(std::move(policy)), key_(std::move(key)) {}

  const Policy& policy() const { return policy_; }
  bool enabled() const { return policy_.mask; }

  std::string Fingerprint(Kind k, std::string_view value) const;
  // Appends the values of `text` to mask, in text order, without those the policy allows.
  // With masking off nothing is found.
  void Find(std::string_view text, std::vector<Hit>& out) const;
  // Appends `text` with `hits` (from Find on the same text) replaced to `out`.
  static void Apply(std::string_view text, const std::vector<Hit>& hits, std::string& out);
  // The text with every value to mask replaced; for titles, metadata and printed lines.
  std::string MaskText(std::string_view text, size_t* count = nullptr) const;

 private:
  bool allowed(Kind k, const std::string& fp) const;
  Policy policy_;
  std::string key_;
};

// The masker of this installation: LoadPolicy, and the key of LoadOrCreateKey beside
// config.json (neither read nor created when masking is off).
Result<Masker> LoadMasker(const std::string& configPath, std::vector<std::string>& warnings);

// "[REDACTED:<kind>:<fp>]"
std::string Replacement(Kind k, std::string_view fingerprint);

}  // namespace kavel::secrets
