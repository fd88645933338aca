#include "daemon/run.h"

#include <condition_variable>
#include <mutex>

#include "platform/log.h"
#include "platform/timefmt.h"

namespace kavel::daemon {

Logger timestampLogger() {
  return [](std::string_view line) {
    std::string out = formatLocalDateTime(now());
    out += ' ';
    out.append(line);
    log::line(out);
  };
}

void runLoop(std::stop_token cancel, Duration interval, const std::function<void()>& pass,
             const Logger& log) {
  using Clock = std::chrono::steady_clock;
  if (interval <= Duration::zero()) interval = kDefaultInterval;

  std::mutex mu;
  std::condition_variable_any cv;
  const auto start = Clock::now();
  auto nextTick = start + interval;

  pass();
  while (!cancel.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // Wakes early only for cancellation: nothing else ever notifies cv.
      cv.wait_until(lock, cancel, nextTick, [] { return false; });
    }
    if (cancel.stop_requested()) break;
    // The tick is taken now; ticks up to this moment other than this one are dropped, so
    // the next one is the first clock tick after it.
    const auto taken = Clock::now();
    const auto ticks = (taken - start) / interval + 1;
    nextTick = start + ticks * interval;
    pass();
  }
  if (log) log("kavel daemon stopping");
}

void Daemon::Run(std::stop_token cancel, Duration interval) {
  if (interval <= Duration::zero()) interval = kDefaultInterval;
  std::string skillsText = "off";
  if (skills) skillsText = "debounce " + formatDuration(skills->deb.window);
  logf("kavel daemon started (interval {}, host {}, skills {})", formatDuration(interval), host,
       skillsText);
  runLoop(
      cancel, interval, [this] { SyncOnce(); }, log);
  keepListing(true);
}

}  // namespace kavel::daemon
