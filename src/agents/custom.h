// Custom agents: agents without a built-in detector, described by the user in agents.json
// (a JSON array of {"name", "sessions", "config"} entries). LoadCustom reads and checks the
// file afresh on every call and turns each valid entry into a Custom detector; problems come
// back as warning texts, never as failures. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "agents/config.h"

namespace kavel::agents {

// The resume index of Kimi CLI: its kimi.json lists the work directories whose session
// folders it looks into.
inline constexpr std::string_view kKimiWorkDirs = "kimi-work-dirs";

// The configuration patterns of a custom agent: `User` ones start with "~/", `Project` ones
// are relative to the project directory.
struct CustomConfig {
  std::vector<std::string> User;
  std::vector<std::string> Project;
};

// What an agent's transcripts say about their session, read from the first lines of one
// JSON-lines file per session. Members are named by dotted paths ("data.context.cwd").
struct TranscriptHead {
  // For a session that is a directory: the file inside it to read; a file match is read
  // itself.
  std::string File;
  std::string ProjectKey;  // the session's working directory
  std::string IdKey;       // the agent's own session id
  std::string TitleKey;    // a prompt: a text, or a list of parts with "text"
  // Which record holds the title: each dotted path must name a text equal to the value.
  std::vector<std::pair<std::string, std::string>> TitleWhen;
};

// One accepted entry of agents.json, usable as a Detector. The built-in agents that keep
// plain files are entries of the same kind, compiled in (DescribedAgents).
//
// The sessions pattern is "~/..." (relative to home) or relative to the project, with the
// placeholders {sha256}, {md5}, {munged}, {dashed} and {basename} standing for the
// project's hashes, munged path, path with separators as dashes and last element (each "*"
// when scanning every project). Each match that is a regular file is a session of that
// file; each matched directory a session of the regular files below it. With a config block
// the entry is also a ConfigDetector whose roots are made of those patterns.
//
// Optional parts of a description:
//  - home_env / home_dir: an environment variable that moves the agent's folder home_dir
//    ("~/..."), a prefix of the sessions pattern, elsewhere;
//  - the transcript head (TranscriptHead): where the session's project, id and title are
//    recorded, so that sessions are told apart by project even when scanning every project;
//  - id_by_name: the session id is the matched name (without a file's extension);
//  - remap_project: on restore into a project at another path, the recorded project path is
//    replaced by the local one in the head file, where the agent compares it on resume;
//  - index: the name of a resume index the agent keeps beside its sessions (a project list
//    it consults before it looks into a project's folder), read on discovery and brought up
//    to date on restore.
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

  // The agent's folder on this machine: home_dir under home, or where home_env points
  // (an absolute path, or one starting "~/"); empty without a home_dir. Inside an archive
  // the folder's files are always named below home_dir, wherever it is on either machine.
  std::string HomeDirIn(const std::string& home) const;

  std::string AgentName;
  std::string Sessions;
  std::optional<CustomConfig> ConfigSpec;
  std::string HomeEnv;
  std::string HomeDir;
  TranscriptHead Head;
  bool IdByName = false;
  bool RemapProject = false;
  std::string Index;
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

// The built-in agents that are descriptions rather than code, in registry order.
const std::vector<Custom>& DescribedAgents();

// The description of `agent` among the built-in descriptions and the custom agents file,
// or none.
std::optional<Custom> DescriptionOf(std::string_view agent);

// The projects a resume index names (see Custom), for matching folders named after a
// project; `root` is the agent's folder. Nothing for an unknown index or a missing file.
std::vector<std::string> IndexProjects(std::string_view index, const std::string& root);
// Adds the project to the resume index so that the agent lists its restored sessions.
// Nothing for an unknown index; a project already listed is left as it is.
Status IndexRegister(std::string_view index, const std::string& root, const std::string& project);

}  // namespace kavel::agents
