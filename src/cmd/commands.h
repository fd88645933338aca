// The command functions of the kavel executable, one per command word. Each receives the
// arguments after the command word and returns an error value; no command ends the process.
// main prints a returned error once as "error: MESSAGE" and exits 1, except the two kinds a
// command returns after printing its usage itself: Usage (a command line it cannot take,
// exit 2) and Help (-h, exit 0).
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace kavel::cmd {

using Args = std::vector<std::string>;

Status cmdServe(const Args& args);
Status cmdLogin(const Args& args);
Status cmdToken(const Args& args);
Status cmdPush(const Args& args);
Status cmdPull(const Args& args);
Status cmdList(const Args& args);
Status cmdSearch(const Args& args);
Status cmdDelete(const Args& args);
Status cmdAgents(const Args& args);
Status cmdSecrets(const Args& args);
Status cmdSkills(const Args& args);
Status cmdLink(const Args& args);
Status cmdUnlink(const Args& args);
Status cmdLinks(const Args& args);
Status cmdDaemon(const Args& args);
Status cmdStart(const Args& args);
Status cmdStop(const Args& args);
Status cmdRestart(const Args& args);
Status cmdStatus(const Args& args);
Status cmdShow(const Args& args);
Status cmdRecover(const Args& args);

}  // namespace kavel::cmd
