// The daemon's loop: one sync pass at once, then one per interval until cancelled, never
// two passes at a time. Daemon::Run (daemon.h) is runLoop with Daemon::SyncOnce as its pass.
// runLoop blocks its calling thread; only `cancel` may be triggered from another thread.
#pragma once

#include <functional>
#include <stop_token>

#include "daemon/daemon.h"
#include "platform/duration.h"

namespace kavel::daemon {

inline constexpr Duration kDefaultInterval = std::chrono::seconds(30);

// A logger writing to standard error, each line prefixed with the local date and time
// ("2025/03/07 14:05:09 "), for `kavel daemon`.
Logger timestampLogger();

// Runs `pass` at once and then on every tick of a clock that ticks every `interval` (30s when
// it is zero or less). A tick that falls while a pass runs starts the next pass as soon as it
// ends; further ticks missed meanwhile are dropped. When `cancel` fires, a running pass is
// finished first; then "kavel daemon stopping" is logged and runLoop returns.
void runLoop(std::stop_token cancel, Duration interval, const std::function<void()>& pass,
             const Logger& log);

}  // namespace kavel::daemon
