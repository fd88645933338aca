// kavel login: verifies a server URL and token, saves them and starts background sync.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client/client.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "platform/flags.h"
#include "platform/text.h"
#include "service/service.h"

namespace kavel::cmd {

namespace {

// Whether the text starts with a URL scheme that is http or https (in any letter case) and
// holds nothing a URL may not (control characters, spaces).
bool isHTTPURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = toLower(s.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

// The terminal settings to put back when the prompt is interrupted with echo off.
struct termios gSavedTermios;
volatile sig_atomic_t gEchoOff = 0;

void restoreEchoAndDie(int sig) {
  if (gEchoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTermios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads one line from standard input, with the terminal's echo switched off while it is
// typed when standard input is a terminal. Input that ends before a line break is an error.
Result<std::string> readSecretLine() {
  const bool tty = isatty(STDIN_FILENO) == 1;
  struct sigaction old[2];
  if (tty && tcgetattr(STDIN_FILENO, &gSavedTermios) == 0) {
    struct sigaction sa {};
    sa.sa_handler = restoreEchoAndDie;
    sigaction(SIGINT, &sa, &old[0]);
    sigaction(SIGTERM, &sa, &old[1]);
    struct termios quiet = gSavedTermios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) gEchoOff = 1;
  }
  std::string line;
  bool complete = false;
  int err = 0;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    line += c;
  }
  if (gEchoOff) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTermios);
    gEchoOff = 0;
    sigaction(SIGINT, &old[0], nullptr);
    sigaction(SIGTERM, &old[1], nullptr);
  }
  if (err != 0) return fail(ErrorKind::IO, "read token: {}", errnoText(err));
  if (!complete) return fail(ErrorKind::IO, "read token: EOF");
  return line;
}

}  // namespace

Status cmdLogin(const Args& args) {
  FlagSet fs("login");
  std::string token;
  bool noDaemon = false;
  fs.stringVar(&token, "token", "", "access token (prompted for if omitted)");
  fs.boolVar(&noDaemon, "no-daemon", false, "don't start background auto-sync");
  fs.setUsage([&fs] {
    std::fputs("usage: kavel login <server-url> [--token TOKEN]\n", stderr);
    fs.printDefaults();
  });
  auto usageExit = [&fs] { return fs.usageFailure(); };

  if (auto st = fs.parse(args); !st) return st;
  if (fs.args().empty()) return usageExit();
  std::string server = fs.args().front();
  while (!server.empty() && server.back() == '/') server.pop_back();
  // Flags may also follow the URL.
  const std::vector<std::string> after(fs.args().begin() + 1, fs.args().end());
  if (auto st = fs.parse(after); !st) return st;
  if (!fs.args().empty()) return usageExit();

  if (!isHTTPURL(server)) {
    return fail(ErrorKind::Invalid, "server must be an http(s) URL, got {}", quote(server));
  }

  if (token.empty()) {
    std::fflush(stdout);
    std::fputs("Token: ", stderr);
    std::fflush(stderr);
    auto line = readSecretLine();
    if (!line) return fail(line.error());
    token = trimSpace(*line);
  }
  if (token.empty()) return fail(ErrorKind::Invalid, "no token provided");

  client::Client c(server, token);
  auto who = c.GetWhoami();
  if (!who) return wrapErr(who.error(), "could not verify token against {}", server);

  auto path = client::SaveConfig(server, token);
  if (!path) return fail(path.error());
  std::printf("logged in to %s as %s (%s); saved to %s\n", server.c_str(), quote(who->Name).c_str(),
              who->Admin ? "admin token" : "token", path->c_str());
  std::fflush(stdout);

  if (noDaemon) return {};
  if (auto st = service::Install(); st) {
    std::puts("background auto-sync started \u2014 your sessions now sync automatically");
  } else {
    std::fflush(stdout);
    std::fprintf(stderr, "warning: could not start background sync: %s\n",
                 st.error().message().c_str());
    std::fputs("retry with `kavel start`, or run `kavel daemon` in the foreground\n", stderr);
  }
  return {};
}

}  // namespace kavel::cmd
