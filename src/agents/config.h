// Agent configuration on disk: where an agent keeps skills, sub-agents, slash commands and
// instruction files (configuration roots, one per scope), how a root is cut into units (the
// items skill sync versions one by one), how units are named, and the small glob dialect of
// the roots' include and exclude patterns ("**" spans whole path segments).
//
// Everything here only reads the file system and never fails: problem entries come back as
// warning texts. Functions share no state, so any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavel::agents {

// A unit name has at most this many "/"-separated segments.
inline constexpr int kMaxUnitSegments = 3;

// Scopes of a configuration root.
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";

struct Unit;
struct UnitList;

// One place where an agent keeps configuration of one scope.
struct ConfigRoot {
  std::string Scope;                 // kScopeUser or kScopeProject
  std::string BaseDir;               // absolute; patterns and unit names are relative to it
  std::vector<std::string> Include;  // "/"-separated globs naming the units
  std::vector<std::string> Exclude;  // globs of names to leave out (see Excluded)

  // The units under this root, sorted by name, with warnings for skipped entries.
  UnitList Units() const;

  bool operator==(const ConfigRoot&) const = default;
};

// One item of configuration: a directory (a skill) or a single file (an agent, a command,
// CLAUDE.md).
struct Unit {
  std::string Name;  // path relative to BaseDir, "/"-separated, maybe without ".md"
  std::string Path;  // absolute path of the file or directory
  bool IsFile = false;

  // Path relative to the root's BaseDir (keeps a dropped ".md"), or "" when there is none.
  std::string Rel(const ConfigRoot& root) const;

  bool operator==(const Unit&) const = default;
};

struct UnitList {
  std::vector<Unit> units;            // ascending by name
  std::vector<std::string> warnings;  // in the order they arose
};

// An agent that has configuration. Config with an empty project returns only user-scope
// roots. Roots come without the default excludes (DetectConfigByAgent adds them).
class ConfigDetector {
 public:
  virtual ~ConfigDetector() = default;
  virtual std::vector<ConfigRoot> Config(const std::string& home,
                                         const std::string& project) const = 0;
  virtual std::string Name() const = 0;
};

// The built-in configuration detector of Claude Code ("claude").
const ConfigDetector& claudeConfig();

// Names every root excludes before its own patterns: agent settings, secrets, dot files.
const std::vector<std::string>& DefaultExcludes();

struct ConfigDetection {
  std::vector<ConfigRoot> roots;      // with DefaultExcludes in front of their own
  std::vector<std::string> names;     // names[i] is the agent of roots[i]
  std::vector<std::string> warnings;  // custom agents file problems first
};

// The configuration roots of the agents named in `agents` (trimmed, lower-cased; empty means
// every agent): Claude Code first, then the custom agents in file order. A named agent
// without any root gives the warning "NAME: no config detector for this agent".
ConfigDetection DetectConfigByAgent(const std::vector<std::string>& agents, const std::string& home,
                                    const std::string& project);

// Whether path is a symbolic link whose stored target holds "/.kavel/org/": an org unit linked
// into the user's configuration, never a unit (or a file of one) of the user's own.
bool IsOrgLink(const std::string& path);

// The directory a unit's files are written to: the parent for a single-file unit (exactly
// one file, named like the unit's last segment with or without ".md"), else base/name.
std::string UnitDir(std::string_view base, std::string_view name,
                    const std::vector<std::string>& files);

// 1 to kMaxUnitSegments clean "/"-separated segments, no backslash, no drive letter.
bool ValidUnitName(std::string_view name);

// Whether any pattern leaves the entry out: a pattern without "/" is matched against the base
// name, one with "/" against the relative path (with MatchGlob).
bool Excluded(const std::vector<std::string>& patterns, std::string_view rel,
              std::string_view base);

// Matches a "/"-separated name against a pattern whose segment "**" spans any number of whole
// segments (zero included); other segments match one segment shell-style. A malformed
// segment never matches.
bool MatchGlob(std::string_view pattern, std::string_view name);

// The leading segments of the cleaned pattern that hold no "*", "?" or "[".
std::string GlobPrefix(std::string_view pattern);

}  // namespace kavel::agents
