// Entry point: looks up the command word, runs its command function and turns the returned
// error into "error: MESSAGE" and exit status 1, or a usage error into 2 and help into 0 (the
// command has printed its usage for both). The only place the exit status is decided.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "cmd/usage.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

using kavel::cmd::Args;
using Command = kavel::Status (*)(const Args&);

const std::map<std::string_view, Command>& commands() {
  namespace c = kavel::cmd;
  static const std::map<std::string_view, Command> table = {
      {"serve", c::cmdServe},     {"login", c::cmdLogin},   {"token", c::cmdToken},
      {"push", c::cmdPush},       {"pull", c::cmdPull},     {"list", c::cmdList},
      {"ls", c::cmdList},         {"delete", c::cmdDelete}, {"rm", c::cmdDelete},
      {"link", c::cmdLink},       {"unlink", c::cmdUnlink}, {"links", c::cmdLinks},
      {"daemon", c::cmdDaemon},   {"start", c::cmdStart},   {"stop", c::cmdStop},
      {"restart", c::cmdRestart}, {"status", c::cmdStatus}, {"skills", c::cmdSkills},
      {"agents", c::cmdAgents},   {"detect", c::cmdAgents}, {"secrets", c::cmdSecrets},
      {"show", c::cmdShow},       {"search", c::cmdSearch}, {"recover", c::cmdRecover},
  };
  return table;
}

void printUsage() {
  std::fwrite(kavel::cmd::kUsage.data(), 1, kavel::cmd::kUsage.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kavel::log::setTimestamps(false);
  if (argc < 2) {
    printUsage();
    return 2;
  }
  const std::string word = argv[1];
  if (word == "help" || word == "-h" || word == "--help") {
    printUsage();
    return 0;
  }
  if (word == "version" || word == "-v" || word == "--version") {
    std::fputs("kavel " KAVEL_VERSION "\n", stdout);
    return 0;
  }
  auto it = commands().find(word);
  if (it == commands().end()) {
    std::fprintf(stderr, "unknown command %s\n\n", kavel::quote(word).c_str());
    printUsage();
    return 2;
  }
  Args args(argv + 2, argv + argc);
  if (auto st = it->second(args); !st) {
    // The command printed its usage already: -h is no failure, a bad command line exits 2.
    if (st.error().is(kavel::ErrorKind::Help)) return 0;
    if (st.error().is(kavel::ErrorKind::Usage)) return 2;
    std::fflush(stdout);
    kavel::log::printf("error: {}", st.error().message());
    return 1;
  }
  return 0;
}
