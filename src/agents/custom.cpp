// Custom agents from agents.json: loading and checking the file, and the Custom detector
// that expands an entry's sessions pattern.

#include "agents/custom.h"

#include <algorithm>
#include <array>
#include <set>

#include "agents/builtin.h"
#include "agents/described_agents.h"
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

bool flagMember(const nlohmann::json& entry, const char* key, size_t index) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return false;
  if (!it->is_boolean())
    throw ShapeError{fmt::format("entry {}: {} must be true or false", index, key)};
  return it->get<bool>();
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
    c.HomeEnv = textMember(e, "home_env", i);
    c.HomeDir = textMember(e, "home_dir", i);
    c.Index = textMember(e, "index", i);
    c.IdByName = flagMember(e, "id_by_name", i);
    c.RemapProject = flagMember(e, "remap_project", i);
    if (auto head = e.find("head"); head != e.end() && !head->is_null()) {
      if (!head->is_object()) throw ShapeError{fmt::format("entry {}: head must be an object", i)};
      c.Head.File = textMember(*head, "file", i);
      c.Head.ProjectKey = textMember(*head, "project", i);
      c.Head.IdKey = textMember(*head, "id", i);
      c.Head.TitleKey = textMember(*head, "title", i);
      if (auto when = head->find("title_when"); when != head->end() && !when->is_null()) {
        if (!when->is_object()) {
          throw ShapeError{fmt::format("entry {}: head.title_when must be an object", i)};
        }
        for (const auto& [key, value] : when->items()) {
          if (!value.is_string()) {
            throw ShapeError{fmt::format("entry {}: head.title_when values must be texts", i)};
          }
          c.Head.TitleWhen.emplace_back(key, value.get<std::string>());
        }
      }
    }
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

bool envName(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The problem with the parts of a description beyond its sessions pattern, or empty.
std::string badDescription(const Custom& c) {
  if (!c.HomeEnv.empty() && c.HomeDir.empty()) return "home_env needs a home_dir";
  if (!c.HomeEnv.empty() && !envName(c.HomeEnv)) {
    return fmt::format("home_env {} is not an environment variable name", quote(c.HomeEnv));
  }
  if (!c.HomeDir.empty()) {
    std::string dir = c.HomeDir;
    if (!dir.starts_with(kHomePrefix) || dir.size() == kHomePrefix.size() ||
        paths::clean(dir.substr(kHomePrefix.size())) != dir.substr(kHomePrefix.size()) ||
        !paths::isLocal(dir.substr(kHomePrefix.size())) || glob::hasMeta(dir) ||
        findPlaceholder(dir)) {
      return fmt::format("home_dir {} must be a plain directory under ~/", quote(c.HomeDir));
    }
    if (!c.Sessions.starts_with(dir + "/")) {
      return fmt::format("sessions must lie inside home_dir {}", quote(c.HomeDir));
    }
  }
  for (const auto* key : {&c.Head.File, &c.Head.ProjectKey, &c.Head.IdKey, &c.Head.TitleKey}) {
    if (key->find("..") != std::string::npos || key->starts_with('/')) {
      return fmt::format("head member {} is not a plain name", quote(*key));
    }
  }
  if (c.RemapProject && c.Head.ProjectKey.empty()) return "remap_project needs head.project";
  if (!c.Index.empty() && c.Index != kKimiWorkDirs) {
    return fmt::format("index {} is not one kavel knows", quote(c.Index));
  }
  if (!c.Index.empty() && c.HomeDir.empty()) return "index needs a home_dir";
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
    case Placeholder::Dashed:
      return globLiteral(DashedPath(project));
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
  std::string munged = flattenPath(r);
  size_t first = munged.find_first_not_of('-');
  if (first == std::string::npos) return {};
  size_t last = munged.find_last_not_of('-');
  return munged.substr(first, last - first + 1);
}

namespace {

// The member at a dotted path ("data.context.cwd"), or nullptr.
const nlohmann::json* memberAt(const nlohmann::json& object, std::string_view dotted) {
  const nlohmann::json* at = &object;
  size_t from = 0;
  for (;;) {
    size_t dot = dotted.find('.', from);
    std::string_view key =
        dotted.substr(from, dot == std::string_view::npos ? dotted.npos : dot - from);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    from = dot + 1;
  }
}

std::string textAt(const nlohmann::json& object, std::string_view dotted) {
  const nlohmann::json* v = memberAt(object, dotted);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

struct HeadFacts {
  std::string project;
  std::string id;
  std::string title;
};

// What the first lines of one transcript say, as far as the description asks.
HeadFacts readHead(const TranscriptHead& head, const std::string& path) {
  HeadFacts f;
  const bool wantProject = !head.ProjectKey.empty();
  const bool wantID = !head.IdKey.empty();
  const bool wantTitle = !head.TitleKey.empty();
  // Best effort: facts a transcript that cannot be read would give stay empty.
  (void)scanJSONLines(path, kHeadLines, [&](const nlohmann::json& rec) {
    if (wantProject && f.project.empty()) f.project = textAt(rec, head.ProjectKey);
    if (wantID && f.id.empty()) f.id = textAt(rec, head.IdKey);
    if (wantTitle && f.title.empty()) {
      bool holds = std::all_of(head.TitleWhen.begin(), head.TitleWhen.end(),
                               [&](const auto& w) { return textAt(rec, w.first) == w.second; });
      if (holds) f.title = contentTitle(memberAt(rec, head.TitleKey));
    }
    return (wantProject && f.project.empty()) || (wantID && f.id.empty()) ||
           (wantTitle && f.title.empty());
  });
  if (!paths::isAbs(f.project)) {
    f.project.clear();
  } else {
    f.project = paths::clean(f.project);
  }
  return f;
}

// The last element of a match, without a file's extension.
std::string matchedName(std::string_view rel, bool isDir) {
  std::string name = paths::base(rel);
  if (!isDir) name.resize(extensionStart(name));
  return name;
}

}  // namespace

std::string Custom::HomeDirIn(const std::string& home) const {
  if (HomeDir.empty()) return {};
  const std::string fallback = HomeDir.substr(kHomePrefix.size());
  if (!HomeEnv.empty()) {
    // The agents expand a leading "~" themselves; a relative value would mean the agent's
    // working directory, which differs between a shell and the daemon.
    std::string moved = envOr(HomeEnv.c_str(), "");
    if (moved == "~") {
      moved = home;
    } else if (moved.starts_with(kHomePrefix)) {
      moved = paths::join(home, moved.substr(kHomePrefix.size()));
    }
    if (paths::isAbs(moved)) return paths::clean(moved);
  }
  return paths::join(home, fallback);
}

Result<std::vector<LocalSession>> Custom::Detect(const std::string& home,
                                                 const std::string& project) const {
  std::vector<LocalSession> sessions;
  std::string_view pattern = Sessions;
  std::string_view base;
  std::string baseDir;
  std::string_view rest;
  if (pattern.starts_with(kHomePrefix)) {
    base = kBaseHome;
    baseDir = home;
    rest = pattern.substr(kHomePrefix.size());
  } else {
    if (project.empty()) return sessions;
    base = kBaseProject;
    baseDir = project;
    rest = pattern;
  }
  // The directory the pattern is searched from, and the name of a match relative to the
  // base directory as it would be were the agent's folder not moved.
  std::string searchRoot = baseDir;
  std::string namePrefix;
  if (!HomeDir.empty()) {
    searchRoot = HomeDirIn(home);
    namePrefix = HomeDir.substr(kHomePrefix.size()) + "/";
    rest = rest.substr(namePrefix.size());
  }

  std::string sessionProject = project;
  std::string filled(rest);
  const bool namedByProject = findPlaceholder(rest).has_value();
  if (namedByProject) {
    filled = fillPlaceholders(rest, project);
  } else if (base == kBaseHome) {
    // A fixed place under home holds the sessions of no particular project.
    sessionProject.clear();
  }

  auto matches = glob::expand(paths::join(globLiteral(searchRoot), filled));
  if (!matches) {
    return wrapErr(matches.error(), "invalid sessions pattern {}", quote(Sessions));
  }

  const bool readsHead = !Head.ProjectKey.empty() || !Head.IdKey.empty() || !Head.TitleKey.empty();
  // Folders named after a project that the agent's index lists, for telling the project of
  // a folder when every project is scanned.
  std::optional<std::vector<std::pair<std::string, std::string>>> indexed;

  for (const auto& match : *matches) {
    auto within = paths::rel(searchRoot, match);
    if (!within || paths::isAbs(*within) || *within == ".." || within->starts_with("../")) continue;
    const std::string rel = namePrefix + *within;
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
    s.SessionID =
        IdByName || !Head.IdKey.empty() ? matchedName(rel, isDir) : sessionID(Sessions, rel, isDir);
    s.Project = sessionProject;
    if (readsHead) {
      std::string headPath = !isDir              ? match
                             : Head.File.empty() ? ""
                                                 : paths::join(match, Head.File);
      HeadFacts facts = headPath.empty() ? HeadFacts{} : readHead(Head, headPath);
      if (plainName(facts.id)) s.SessionID = facts.id;
      s.Title = facts.title;
      if (!Head.ProjectKey.empty() && !(namedByProject && !project.empty())) {
        // Where the folder is not named after the project asked for, the transcript tells.
        if (!project.empty() && facts.project != project) continue;
        s.Project = facts.project;
      }
    }
    if (namedByProject && s.Project.empty() && !Index.empty()) {
      if (!indexed) {
        indexed.emplace();
        for (auto& p : IndexProjects(Index, searchRoot)) {
          std::string folder = paths::join(globLiteral(searchRoot), fillPlaceholders(rest, p));
          indexed->emplace_back(std::move(folder), std::move(p));
        }
      }
      for (const auto& [folder, p] : *indexed) {
        if (glob::match(folder, match).value_or(false)) {
          s.Project = p;
          break;
        }
      }
    }
    // A name like ".hidden" leaves nothing to tell the session by.
    if (s.SessionID.empty()) continue;
    s.Agent = AgentName;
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

const std::vector<Custom>& DescribedAgents() {
  static const std::vector<Custom> agents = [] {
    // The table is part of the program: an entry that does not read or check is a fault
    // of the build, which the agents module's tests catch.
    std::vector<Custom> out;
    for (Custom& c : decodeEntries(nlohmann::json::parse(kDescribedAgents))) {
      if (validAgentName(c.AgentName) && badDescription(c).empty()) out.push_back(std::move(c));
    }
    return out;
  }();
  return agents;
}

std::optional<Custom> DescriptionOf(std::string_view agent) {
  for (const Custom& c : DescribedAgents()) {
    if (c.AgentName == agent) return c;
  }
  // The agents written in code: no custom entry may take their names.
  if (isBuiltinName(agent)) return std::nullopt;
  for (Custom& c : LoadCustom().agents) {
    if (c.AgentName == agent) return std::move(c);
  }
  return std::nullopt;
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
    } else if (!(problem = badDescription(c)).empty()) {
      out.warnings.push_back(fmt::format("custom agents: {}: {}", name, problem));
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
