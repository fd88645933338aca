// Sync targets: the configuration roots of the selected agents and scopes.

#include <set>

#include "agents/custom.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "skillsync/skillsync.h"

namespace kavel::skillsync {

std::string Target::Label(std::string_view name) const {
  std::string l = fmt::format("{}/{}/{}", Agent, Scope, name);
  if (!Project.empty()) l += fmt::format(" ({})", Project);
  return l;
}

BundleKey Target::Key(std::string_view name) const {
  return BundleKey{Scope, Agent, Project, std::string(name)};
}

std::string Target::Dir(std::string_view name, const std::vector<std::string>& files) const {
  return agents::UnitDir(Root.BaseDir, name, files);
}

std::string OrgDir(const std::string& home, std::string_view agent) {
  return paths::join({home, ".kavel", "org", agent});
}

std::string Hostname() { return hostName(); }

TargetList Targets(std::string_view agents, std::string_view scopes, const std::string& home,
                   const std::string& project) {
  std::vector<std::string> agentList;
  if (!agents.empty()) agentList = split(agents, ',');
  std::set<std::string> wanted;
  for (const auto& s : split(scopes, ',')) wanted.insert(trimSpace(s));

  TargetList out;
  auto found = agents::DetectConfigByAgent(agentList, home, project);
  out.warnings = std::move(found.warnings);
  std::set<std::string> withOrg;
  for (size_t i = 0; i < found.roots.size(); ++i) {
    const auto& root = found.roots[i];
    const std::string& agent = found.names[i];
    if (wanted.contains(std::string(kScopeOrg)) && root.Scope == agents::kScopeUser &&
        withOrg.insert(agent).second) {
      agents::ConfigRoot org{std::string(kScopeOrg), OrgDir(home, agent), root.Include,
                             root.Exclude};
      out.targets.push_back(Target{agent, std::string(kScopeOrg), "", std::move(org)});
    }
    if (wanted.contains(root.Scope)) {
      out.targets.push_back(
          Target{agent, root.Scope, root.Scope == agents::kScopeProject ? project : "", root});
    }
  }
  return out;
}

std::optional<agents::ConfigRoot> UserConfigRoot(const std::string& home, std::string_view agent) {
  auto userRoot = [&](const agents::ConfigDetector& d) -> std::optional<agents::ConfigRoot> {
    for (auto& r : d.Config(home, "")) {
      if (r.Scope == agents::kScopeUser) return r;
    }
    return std::nullopt;
  };
  if (agents::claudeConfig().Name() == agent) return userRoot(agents::claudeConfig());
  for (const auto& c : agents::LoadCustom().agents) {
    if (c.Name() == agent) return userRoot(c);
  }
  return std::nullopt;
}

}  // namespace kavel::skillsync
