#include "client/config.h"

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::client {

namespace {

using ojson = nlohmann::ordered_json;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string dumpIndented(const ojson& j) {
  // Invalid UTF-8 in a typed value is written as U+FFFD rather than failing the save.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Creates the file's directory (0700) and rewrites the file in place (0600 when created).
Result<std::string> writeSettingsFile(Result<std::string> path, std::string_view data) {
  if (!path) return fail(path.error());
  if (auto st = fs::makeDirs(paths::dir(*path), kDirMode); !st) return fail(st.error());
  if (auto st = fs::writeFile(*path, data, kFileMode); !st) return fail(st.error());
  return *path;
}

// config.json holds the token: it is written whole under a temporary name and renamed into
// place, so a crash never leaves it half-written, and it is 0600 every time, even when an
// earlier file had a wider mode.
Result<std::string> writeSecretFile(Result<std::string> path, std::string_view data) {
  if (!path) return fail(path.error());
  if (auto st = fs::makeDirs(paths::dir(*path), kDirMode); !st) return fail(st.error());
  if (auto st = fs::writeFileAtomic(*path, data, kFileMode); !st) return fail(st.error());
  return *path;
}

}  // namespace

Result<std::string> configPath() {
  if (auto explicitPath = envOr("KAVEL_CONFIG", ""); !explicitPath.empty()) return explicitPath;
  // A relative XDG_CONFIG_HOME would make the file's place depend on the working directory;
  // refuse it rather than quietly using another directory.
  if (auto xdg = envOr("XDG_CONFIG_HOME", ""); !xdg.empty() && !paths::isAbs(xdg)) {
    return fail(ErrorKind::Invalid, "path in $XDG_CONFIG_HOME is relative");
  }
  auto dir = userConfigDir();
  if (!dir) return fail(dir.error());
  return paths::join({*dir, "kavel", "config.json"});
}

Result<std::string> linksPath() {
  auto cfg = configPath();
  if (!cfg) return fail(cfg.error());
  return paths::join(paths::dir(*cfg), "links.json");
}

std::string encodeConfig(const Config& c) {
  ojson j = ojson::object();
  j["server"] = c.Server;
  j["token"] = c.Token;
  return dumpIndented(j);
}

std::string encodeLinks(const std::vector<Link>& links) {
  ojson arr = ojson::array();
  for (const auto& l : links) {
    ojson j = ojson::object();
    j["dir"] = l.Dir;
    j["project_id"] = l.ProjectID;
    arr.push_back(std::move(j));
  }
  return dumpIndented(arr);
}

Config LoadConfig() {
  Config c;
  if (auto path = configPath()) {
    if (auto data = fs::readFile(*path)) {
      // A damaged file is not reported: it leaves whatever fields could be read, and the
      // user meets the "not logged in" message unless the environment fills the gaps.
      auto j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
      if (j.is_object()) {
        if (auto it = j.find("server"); it != j.end() && it->is_string()) {
          c.Server = it->get<std::string>();
        }
        if (auto it = j.find("token"); it != j.end() && it->is_string()) {
          c.Token = it->get<std::string>();
        }
      }
    }
  }
  if (auto s = envOr("KAVEL_SERVER", ""); !s.empty()) c.Server = s;
  if (auto t = envOr("KAVEL_TOKEN", ""); !t.empty()) c.Token = t;
  return c;
}

Result<std::string> SaveConfig(const std::string& server, const std::string& token) {
  auto path = configPath();
  if (!path) return fail(path.error());
  // The file holds other settings too (masking, allow rules): a login replaces the server
  // and the token and keeps the rest, so logging in again never turns a setting back.
  std::string text = encodeConfig(Config{server, token});
  if (auto old = fs::readFileLimited(*path, 1 << 20)) {
    auto prev = ojson::parse(*old, nullptr, /*allow_exceptions=*/false);
    if (!prev.is_discarded() && prev.is_object()) {
      ojson j = ojson::parse(text);
      for (auto it = prev.begin(); it != prev.end(); ++it) {
        if (it.key() != "server" && it.key() != "token") j[it.key()] = it.value();
      }
      text = dumpIndented(j);
    }
  }
  return writeSecretFile(*path, text);
}

Result<std::vector<Link>> LoadLinks() {
  auto path = linksPath();
  if (!path) return fail(path.error());
  auto data = fs::readFile(*path);
  if (!data) {
    if (data.error().is(ErrorKind::NotFound)) return std::vector<Link>{};
    return fail(data.error());
  }
  auto j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(ErrorKind::Invalid, "decode {}: invalid JSON", *path);
  std::vector<Link> links;
  if (j.is_null()) return links;
  if (!j.is_array()) return fail(ErrorKind::Invalid, "decode {}: expected a JSON array", *path);
  links.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    const auto& item = j[i];
    if (item.is_null()) {
      links.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      return fail(ErrorKind::Invalid, "decode {}: link {} is not an object", *path, i);
    }
    Link l;
    for (auto [key, field] : {std::pair{"dir", &l.Dir}, std::pair{"project_id", &l.ProjectID}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return fail(ErrorKind::Invalid, "decode {}: link {}: \"{}\" is not a string", *path, i,
                    key);
      }
      *field = it->get<std::string>();
    }
    links.push_back(std::move(l));
  }
  return links;
}

std::vector<std::string> LinkedDirs() {
  std::vector<std::string> dirs;
  if (auto links = LoadLinks()) {
    for (auto& l : *links) {
      if (!l.Dir.empty()) dirs.push_back(std::move(l.Dir));
    }
  }
  return dirs;
}

Result<std::string> SaveLinks(const std::vector<Link>& links) {
  return writeSettingsFile(linksPath(), encodeLinks(links));
}

Result<Client> Require() {
  Config c = LoadConfig();
  if (c.Server.empty() || c.Token.empty()) return fail(ErrorKind::Other, "{}", kNotLoggedIn);
  return Client(c.Server, c.Token);
}

}  // namespace kavel::client
