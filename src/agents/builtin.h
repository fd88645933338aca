// The built-in detectors, one per supported agent, in registry order. They hold no state,
// so each is one shared constant object. Internal to the agents module.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"

namespace kavel::agents {

const Detector& claudeDetector();
const Detector& codexDetector();
const Detector& geminiDetector();
const Detector& cursorDetector();
const Detector& opencodeDetector();
const Detector& aiderDetector();

// Gives each Gemini CLI session of a legacy folder named by the SHA-256 of its project path
// that records no path (no `.project_root`) the known project directory whose hash is the
// folder's name. Known are `project` (the project asked for, may be empty), `linkedDirs` and
// the projects of `sessions`, the sessions of one detection run.
void placeGeminiHashFolders(const std::string& project, const std::vector<std::string>& linkedDirs,
                            std::vector<LocalSession>& sessions);

// All of the above, in registry order.
const std::vector<const Detector*>& builtinDetectors();

// opencode's data directory: $XDG_DATA_HOME/opencode when set and not empty, else
// home/.local/share/opencode.
std::string opencodeDataDir(const std::string& home);

// Whether an agent's id is one plain path element (not empty, ".", ".." and without "/" or
// NUL), so that it can name a file or directory without reaching anywhere else.
bool plainName(std::string_view id);

// The names of aider's two history files inside a project, in the order they are archived.
const std::array<std::string_view, 2>& aiderHistoryFiles();

}  // namespace kavel::agents
