// Custom agents: agents without a built-in detector, described by the user in agents.json
// (a JSON array of {"name", "sessions", "config"} entries). LoadCustom reads and checks the
// file afresh on every call and turns each valid entry into a Custom detector; problems come
// back as warning texts, never as failures. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "agents/config.h"

namespace kavel::agents {

// The configuration patterns of a custom agent: `User` ones start with "~/", `Project` ones
// are relative to the project directory.
struct CustomConfig {
  std::vector<std::string> User;
  std::vector<std::string> Project;
};

// One accepted entry of agents.json, usable as a Detector.
//
// The sessions pattern is "~/..." (relative to home) or relative to the project, with the
// placeholders {sha256}, {md5}, {munged} and {basename} standing for the project's hashes,
// munged path and last element (each "*" when scanning every project). Each match that is a
// regular file is a session of that file; each matched directory a session of the regular
// files below it. With a config block the entry is also a ConfigDetector whose roots are
// made of those patterns.
class Custom : public Detector, public ConfigDetector {
 public:
  Custom() = default;
  Custom(std::string name, std::string sessions, std::optional<CustomConfig> config = {})
      : AgentName(std::move(name)), Sessions(std::move(sessions)), ConfigSpec(std::move(config)) {}

  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override;
  std::string Name() const override { return AgentName; }
  std::vector<ConfigRoot> Config(const std::string& home,
                                 const std::string& project) const override;

  std::string AgentName;
  std::string Sessions;
  std::optional<CustomConfig> ConfigSpec;
};

struct CustomLoad {
  std::vector<Custom> agents;         // accepted entries in file order
  std::vector<std::string> warnings;  // problems in file order
};

// $KAVEL_AGENTS when set and not empty, else kavel/agents.json under the user's
// configuration directory; empty when there is none.
std::string CustomConfigPath();

// Reads and checks the custom agents file. A missing file gives nothing and no warning.
CustomLoad LoadCustom();

}  // namespace kavel::agents
