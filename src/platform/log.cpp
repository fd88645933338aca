#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/timefmt.h"

namespace kavel::log {

namespace {

std::atomic<bool> gTimestamps{false};
std::mutex gMu;

// One write per line, under a lock, so that lines of several threads never interleave.
void writeStderr(const std::string& text) {
  std::lock_guard lock(gMu);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setTimestamps(bool on) { gTimestamps = on; }

void line(std::string_view text) {
  std::string out;
  if (gTimestamps) {
    out = formatLocalDateTime(now());
    out += ' ';
  }
  out.append(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  writeStderr(out);
}

}  // namespace kavel::log

namespace kavel {

void warnf(std::string_view message) {
  std::string out = "warning: ";
  out.append(message);
  out += '\n';
  log::writeStderr(out);
}

}  // namespace kavel
