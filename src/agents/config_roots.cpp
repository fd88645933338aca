// The configuration roots of Claude Code and of custom agents, and the search over every
// agent that skill sync starts from.

#include <set>

#include "agents/config.h"
#include "agents/custom.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

class ClaudeConfig : public ConfigDetector {
 public:
  std::vector<ConfigRoot> Config(const std::string& home,
                                 const std::string& project) const override {
    std::vector<ConfigRoot> roots;
    // The user root sits at ~/.claude, so its patterns need no prefix. The project root sits at
    // the project itself, so it covers both .claude/... and a top-level CLAUDE.md.
    roots.push_back(ConfigRoot{std::string(kScopeUser),
                               paths::join(home, ".claude"),
                               {"skills/**", "agents/**", "commands/**", "CLAUDE.md"},
                               {}});
    if (!project.empty()) {
      roots.push_back(ConfigRoot{std::string(kScopeProject),
                                 project,
                                 {".claude/skills/**", ".claude/agents/**", ".claude/commands/**",
                                  ".claude/CLAUDE.md", "CLAUDE.md"},
                                 {}});
    }
    return roots;
  }
  std::string Name() const override { return "claude"; }
};

// The patterns that stay inside their base directory, cleaned; the rest are dropped.
std::vector<std::string> confinedPatterns(const std::vector<std::string>& patterns,
                                          std::string_view strip) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    if (!strip.empty() && !p.starts_with(strip)) continue;
    std::string c = paths::clean(std::string_view(p).substr(strip.size()));
    // Cleaned patterns that are empty, name the base itself, are absolute or home-relative, or
    // climb out with ".." are dropped here without any warning.
    if (c.empty() || c == "." || c == ".." || c.starts_with('/') || c.starts_with('~') ||
        c.starts_with("../") || c.find("/../") != std::string::npos) {
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

const ConfigDetector& claudeConfig() {
  // A function-local static is built once, on first call; C++ makes that initialisation
  // thread-safe.
  static const ClaudeConfig detector;
  return detector;
}

const std::vector<std::string>& DefaultExcludes() {
  // None of these holds "/", so Excluded tests each against an entry's last segment at any depth.
  // ".*" alone already covers every dot file.
  static const std::vector<std::string> patterns = {"settings*.json", ".mcp.json", "*.env", ".env*",
                                                    ".*"};
  return patterns;
}

std::vector<ConfigRoot> Custom::Config(const std::string& home, const std::string& project) const {
  std::vector<ConfigRoot> roots;
  // A custom entry without a config object has no roots. If it was named in the filter, it gets
  // the no-detector warning.
  if (!ConfigSpec) return roots;
  auto user = confinedPatterns(ConfigSpec->User, "~/");
  // A list whose every pattern was dropped gives no root at all, not an empty one.
  if (!user.empty()) roots.push_back(ConfigRoot{std::string(kScopeUser), home, user, {}});
  if (!project.empty()) {
    auto proj = confinedPatterns(ConfigSpec->Project, "");
    if (!proj.empty()) roots.push_back(ConfigRoot{std::string(kScopeProject), project, proj, {}});
  }
  return roots;
}

ConfigDetection DetectConfigByAgent(const std::vector<std::string>& agents, const std::string& home,
                                    const std::string& project) {
  ConfigDetection out;
  std::set<std::string> filter;
  // Normalising makes " Claude " select "claude"; repeated names collapse in the set.
  for (const auto& a : agents) filter.insert(toLower(trimSpace(a)));

  CustomLoad custom = LoadCustom();
  out.warnings = std::move(custom.warnings);

  // These pointers point into custom.agents, which lives and stays unchanged until this function
  // returns.
  std::vector<const ConfigDetector*> detectors = {&claudeConfig()};
  for (const auto& c : custom.agents) detectors.push_back(&c);

  std::set<std::string> produced;
  for (const auto* d : detectors) {
    std::string name = d->Name();
    if (!filter.empty() && !filter.contains(name)) continue;
    for (auto& root : d->Config(home, project)) {
      // Defaults go first. Since any single match excludes an entry, the order does not change
      // which entries are left out.
      std::vector<std::string> exclude = DefaultExcludes();
      exclude.insert(exclude.end(), root.Exclude.begin(), root.Exclude.end());
      root.Exclude = std::move(exclude);
      out.roots.push_back(std::move(root));
      out.names.push_back(name);
      produced.insert(name);
    }
  }
  // The set is sorted, so these warnings come alphabetically, after the custom file's warnings. A
  // known agent that yields no roots, such as one with only project patterns and no project, gets
  // the same warning.
  for (const auto& name : filter) {
    if (!produced.contains(name)) {
      out.warnings.push_back(name + ": no config detector for this agent");
    }
  }
  return out;
}

}  // namespace kavel::agents
