// The detector registry and the one entry point that runs it.

#include "agents/agents.h"

#include <algorithm>
#include <set>

#include "agents/builtin.h"
#include "agents/custom.h"
#include "platform/parallel.h"
#include "platform/text.h"

namespace kavel::agents {

std::string LocalSession::Key(std::string_view host) const {
  std::string key;
  KeyInto(host, key);
  return key;
}

void LocalSession::KeyInto(std::string_view host, std::string& out) const {
  out.clear();
  out.reserve(Agent.size() + host.size() + Project.size() + SessionID.size() + 4);
  out.append(Agent).append("|").append(host).append("|");
  out.append(Project.empty() ? std::string_view("-") : std::string_view(Project));
  out.append("|").append(SessionID);
}

const std::vector<const Detector*>& builtinDetectors() {
  static const std::vector<const Detector*> detectors = [] {
    std::vector<const Detector*> out{
        &claudeDetector(), &codexDetector(),    &geminiDetector(),
        &cursorDetector(), &opencodeDetector(), &aiderDetector(),
    };
    // The agents described as data rather than code come after those written in code.
    for (const Custom& c : DescribedAgents()) out.push_back(&c);
    return out;
  }();
  return detectors;
}

const std::vector<std::string>& BuiltinNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Detector* d : builtinDetectors()) out.push_back(d->Name());
    return out;
  }();
  return names;
}

Detection Detect(const std::vector<std::string>& agents, const std::string& home,
                 const std::string& project, const KnownSessions* known,
                 const std::vector<std::string>& linkedDirs) {
  std::set<std::string, std::less<>> filter;
  for (const auto& name : agents) filter.insert(toLower(trimSpace(name)));

  Detection out;
  CustomLoad custom = LoadCustom();
  out.warnings = std::move(custom.warnings);

  std::vector<const Detector*> detectors = builtinDetectors();
  for (const Custom& c : custom.agents) detectors.push_back(&c);

  for (const Detector* d : detectors) {
    std::string name = d->Name();
    if (!filter.empty() && !filter.contains(name)) continue;
    std::vector<std::string> passedOver;
    auto found = known ? d->DetectKnown(home, project, passedOver, *known)
                       : d->DetectWithWarnings(home, project, passedOver);
    for (const auto& w : passedOver) out.warnings.push_back(name + ": " + w);
    if (!found) {
      out.warnings.push_back(name + ": " + found.error().message());
      continue;
    }
    std::move(found->begin(), found->end(), std::back_inserter(out.sessions));
  }
  // The other sessions of this run and the linked projects tell the project directories a
  // hash folder may be named by.
  placeGeminiHashFolders(project, linkedDirs, out.sessions);

  std::sort(out.sessions.begin(), out.sessions.end(),
            [](const LocalSession& a, const LocalSession& b) { return a.ModTime > b.ModTime; });
  return out;
}

Detection DetectProjectBased(const std::string& home, const std::vector<std::string>& dirs) {
  Detection out;
  // The custom agents file was read (and its problems reported) by the full detection.
  std::vector<Custom> custom = LoadCustom().agents;
  std::vector<const Detector*> detectors{&aiderDetector()};
  for (const Custom& c : custom) {
    if (!c.Sessions.starts_with("~/")) detectors.push_back(&c);
  }
  // A few stat calls per directory, over hundreds of directories: on a few threads, each
  // directory's findings in a slot of its own so that they are put together in order.
  std::vector<Detection> perDir(dirs.size());
  parallelFor(
      dirs.size(), defaultParallelism(),
      [&](size_t i) {
        for (const Detector* d : detectors) {
          auto found = d->Detect(home, dirs[i]);
          if (!found) {
            perDir[i].warnings.push_back(d->Name() + ": " + found.error().message());
            continue;
          }
          std::move(found->begin(), found->end(), std::back_inserter(perDir[i].sessions));
        }
      },
      /*minPerThread=*/32);
  for (auto& one : perDir) {
    std::move(one.sessions.begin(), one.sessions.end(), std::back_inserter(out.sessions));
    std::move(one.warnings.begin(), one.warnings.end(), std::back_inserter(out.warnings));
  }
  std::sort(out.sessions.begin(), out.sessions.end(),
            [](const LocalSession& a, const LocalSession& b) { return a.ModTime > b.ModTime; });
  return out;
}

std::vector<std::string> Names() {
  std::vector<std::string> names = BuiltinNames();
  for (const Custom& c : LoadCustom().agents) names.push_back(c.AgentName);
  return names;
}

}  // namespace kavel::agents
