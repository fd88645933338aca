#include "daemon/daemon.h"

#include <cstdio>

#include "platform/env.h"

namespace kavel::daemon {

namespace {
constexpr Duration kDefaultSkillsDebounce = std::chrono::minutes(2);
}

Logger stdoutLogger() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

bool skillsEnabled() {
  auto v = getEnv("KAVEL_SYNC_SKILLS");
  return !(v && *v == "0");
}

Duration skillsDebounce() {
  auto v = getEnv("KAVEL_SKILLS_DEBOUNCE");
  if (!v) return kDefaultSkillsDebounce;
  auto d = parseDuration(*v);
  if (!d || d->count() < 0) return kDefaultSkillsDebounce;
  return *d;
}

Result<Daemon> New(client::Client& client, std::string home, std::string host, Logger log) {
  auto st = LoadState();
  if (!st) return fail(st.error());
  Daemon d;
  d.client = &client;
  d.home = std::move(home);
  d.host = std::move(host);
  d.state = std::move(*st);
  d.log = std::move(log);
  if (skillsEnabled()) {
    d.skills.emplace();
    d.skills->deb.window = skillsDebounce();
  }
  return d;
}

}  // namespace kavel::daemon
