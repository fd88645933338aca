// Custom agents from agents.json: loading and checking the file, and the Custom detector
// that expands an entry's sessions pattern.

#include "agents/custom.h"

#include <algorithm>
#include <array>
#include <set>

#include "agents/scan.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/glob.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kHomePrefix = "~/";

// A message for a file that is valid JSON but not the shape agents.json has.
struct ShapeError {
  std::string message;
};

std::vector<std::string> stringList(const nlohmann::json& parent, const char* key, size_t entry) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return {};
  if (!it->is_array()) {
    throw ShapeError{fmt::format("entry {}: config.{} must be a list of texts", entry, key)};
  }
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) {
      throw ShapeError{fmt::format("entry {}: config.{} must be a list of texts", entry, key)};
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string textMember(const nlohmann::json& entry, const char* key, size_t index) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) throw ShapeError{fmt::format("entry {}: {} must be a text", index, key)};
  return it->get<std::string>();
}

// The entries of agents.json as written, before any check of their values.
std::vector<Custom> decodeEntries(const nlohmann::json& doc) {
  std::vector<Custom> entries;
  if (doc.is_null()) return entries;
  if (!doc.is_array()) throw ShapeError{"expected a list of agent entries"};
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    Custom c;
    if (e.is_null()) {
      entries.push_back(std::move(c));
      continue;
    }
    if (!e.is_object()) throw ShapeError{fmt::format("entry {} must be an object", i)};
    c.AgentName = textMember(e, "name", i);
    c.Sessions = textMember(e, "sessions", i);
    auto config = e.find("config");
    if (config != e.end() && !config->is_null()) {
      if (!config->is_object())
        throw ShapeError{fmt::format("entry {}: config must be an object", i)};
      c.ConfigSpec =
          CustomConfig{stringList(*config, "user", i), stringList(*config, "project", i)};
    }
    entries.push_back(std::move(c));
  }
  return entries;
}

// The problem with an entry's configuration patterns, or empty when there is none.
std::string badConfigPatterns(const CustomConfig& config) {
  for (const auto& p : config.User) {
    if (!p.starts_with(kHomePrefix))
      return fmt::format("user pattern {} must start with ~/", quote(p));
  }
  for (const auto& p : config.Project) {
    if (p.starts_with('/') || p.starts_with('~')) {
      return fmt::format("project pattern {} must be project-relative", quote(p));
    }
  }
  for (const auto* list : {&config.User, &config.Project}) {
    for (const auto& p : *list) {
      if (("/" + p + "/").find("/../") != std::string::npos) {
        return fmt::format("pattern {} must not contain ..", quote(p));
      }
    }
  }
  return {};
}

bool isBuiltinName(std::string_view name) {
  const auto& names = BuiltinNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The text with glob meta characters escaped, so that a directory or project name holding
// "[" or "*" is matched as itself.
std::string globLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string placeholderValue(Placeholder kind, const std::string& project) {
  switch (kind) {
    case Placeholder::Sha256:
      return GeminiProjectHash(project);
    case Placeholder::Md5:
      return CursorProjectHash(project);
    case Placeholder::Munged:
      return MungeClaudePath(project);
    case Placeholder::Basename:
      return globLiteral(paths::base(project));
  }
  return {};
}

// Replaces every placeholder with the project's value, or "*" when there is no project.
std::string fillPlaceholders(std::string_view pattern, const std::string& project) {
  std::string out;
  size_t at = 0;
  while (auto m = findPlaceholder(pattern, at)) {
    out.append(pattern.substr(at, m->pos - at));
    out.append(project.empty() ? std::string("*") : placeholderValue(m->kind, project));
    at = m->pos + m->len;
  }
  out.append(pattern.substr(at));
  return out;
}

// Everything from the last "." of the path's last element on.
size_t extensionStart(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t elem = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos || dot < elem ? path.size() : dot;
}

}  // namespace

// The id of the session at relative path `rel`: the matched name, or, when the pattern's
// directories vary, the whole relative path munged into one name so that sessions from
// different directories keep apart.
std::string sessionID(std::string_view sessions, std::string_view rel, bool isDir) {
  size_t lastSlash = sessions.rfind('/');
  std::string_view dirPart =
      lastSlash == std::string_view::npos ? std::string_view() : sessions.substr(0, lastSlash);
  if (dirPart.find_first_of("*?[{") == std::string_view::npos) {
    std::string name = paths::base(rel);
    if (!isDir) name.resize(extensionStart(name));
    return name;
  }
  std::string_view r = rel;
  if (!isDir) r = r.substr(0, extensionStart(r));
  std::string munged = MungeClaudePath(r);
  size_t first = munged.find_first_not_of('-');
  if (first == std::string::npos) return {};
  size_t last = munged.find_last_not_of('-');
  return munged.substr(first, last - first + 1);
}

Result<std::vector<LocalSession>> Custom::Detect(const std::string& home,
                                                 const std::string& project) const {
  std::vector<LocalSession> sessions;
  std::string_view base;
  std::string baseDir;
  std::string_view rest;
  if (std::string_view(Sessions).starts_with(kHomePrefix)) {
    base = kBaseHome;
    baseDir = home;
    rest = std::string_view(Sessions).substr(kHomePrefix.size());
  } else {
    if (project.empty()) return sessions;
    base = kBaseProject;
    baseDir = project;
    rest = Sessions;
  }

  std::string sessionProject = project;
  std::string filled(rest);
  if (findPlaceholder(rest)) {
    filled = fillPlaceholders(rest, project);
  } else if (base == kBaseHome) {
    // A fixed place under home holds the sessions of no particular project.
    sessionProject.clear();
  }

  std::string pattern = paths::join(globLiteral(baseDir), filled);
  auto matches = glob::expand(pattern);
  if (!matches) {
    return wrapErr(matches.error(), "invalid sessions pattern {}", quote(Sessions));
  }

  for (const auto& match : *matches) {
    auto rel = paths::rel(baseDir, match);
    if (!rel || paths::isAbs(*rel) || *rel == ".." || rel->starts_with("../")) continue;
    auto info = fs::stat(match);
    if (!info) continue;
    LocalSession s;
    bool isDir = info->type == fs::FileType::Directory;
    if (isDir) {
      s.Files = regularFilesUnder(match);
    } else if (info->type == fs::FileType::Regular) {
      s.Files.push_back(match);
    }
    if (s.Files.empty()) continue;
    s.SessionID = sessionID(Sessions, *rel, isDir);
    // A name like ".hidden" leaves nothing to tell the session by.
    if (s.SessionID.empty()) continue;
    s.Agent = AgentName;
    s.Project = sessionProject;
    s.Base = base;
    s.BaseDir = baseDir;
    s.ModTime = isDir ? newestMtime(s.Files) : info->modTime;
    sessions.push_back(std::move(s));
  }
  return sessions;
}

std::string CustomConfigPath() {
  std::string path = envOr("KAVEL_AGENTS", "");
  if (!path.empty()) return path;
  auto dir = userConfigDir();
  if (!dir) return {};
  return paths::join({*dir, "kavel", "agents.json"});
}

CustomLoad LoadCustom() {
  CustomLoad out;
  std::string path = CustomConfigPath();
  if (path.empty()) return out;
  auto data = fs::readFile(path);
  if (!data) {
    if (!data.error().is(ErrorKind::NotFound)) {
      out.warnings.push_back("custom agents: " + data.error().message());
    }
    return out;
  }

  std::vector<Custom> entries;
  try {
    if (!validUTF8(*data)) *data = replaceInvalidUTF8(*data);
    entries = decodeEntries(nlohmann::json::parse(*data));
  } catch (const ShapeError& e) {
    out.warnings.push_back(fmt::format("custom agents: parse {}: {}", path, e.message));
    return out;
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; people read the rest.
    std::string_view what = e.what();
    if (size_t tag = what.find("] "); what.starts_with("[json.") && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    out.warnings.push_back(fmt::format("custom agents: parse {}: {}", path, what));
    return out;
  }

  std::set<std::string, std::less<>> accepted;
  for (size_t i = 0; i < entries.size(); ++i) {
    Custom& c = entries[i];
    const std::string name = quote(c.AgentName);
    std::string problem;
    if (!validAgentName(c.AgentName)) {
      out.warnings.push_back(fmt::format(
          "custom agents: entry {}: name {} must be lowercase letters, digits and dashes", i,
          name));
    } else if (c.ConfigSpec && !(problem = badConfigPatterns(*c.ConfigSpec)).empty()) {
      out.warnings.push_back(fmt::format("custom agents: {}: config: {}", name, problem));
    } else if (isBuiltinName(c.AgentName)) {
      out.warnings.push_back(
          fmt::format("custom agents: {} overrides a built-in agent name; entry skipped", name));
    } else if (accepted.contains(c.AgentName)) {
      out.warnings.push_back(fmt::format("custom agents: duplicate name {}; entry skipped", name));
    } else if (c.Sessions.empty()) {
      out.warnings.push_back(fmt::format("custom agents: {}: sessions pattern is required", name));
    } else if (c.Sessions.starts_with('/')) {
      out.warnings.push_back(fmt::format(
          "custom agents: {}: sessions must start with ~/ or be a project-relative path", name));
    } else {
      accepted.insert(c.AgentName);
      out.agents.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace kavel::agents
