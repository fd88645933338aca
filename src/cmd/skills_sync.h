// push --skills and pull --skills: publish and fetch configuration units instead of
// sessions. The push and pull commands parse their flags and hand over here; all per-unit
// work is the syncer's. Output goes to standard output, failures and warnings to standard
// error; per-unit failures are counted and end the command with one summary error.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"
#include "platform/error.h"

namespace kavel::cmd {

struct SkillsFlags {
  std::string agents;   // comma-separated; empty: every agent
  std::string scopes;   // comma-separated
  std::string project;  // empty: the working directory when a project scope is asked for
  std::string name;     // empty: every unit
  int64_t version = 0;  // pull only; 0: the newest
  bool force = false;
  bool dryRun = false;
};

// `client` may be null for a dry run, which never contacts the server.
Status pushSkills(client::Client* client, const SkillsFlags& f);
Status pullSkills(client::Client& client, const SkillsFlags& f);

}  // namespace kavel::cmd
