// kavel daemon: keeps this machine in sync until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <stop_token>
#include <thread>

#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/redaction.h"
#include "daemon/daemon.h"
#include "daemon/run.h"
#include "platform/env.h"
#include "platform/flags.h"

namespace kavel::cmd {

namespace {

// Turns the first SIGINT or SIGTERM into a stop request. The signals are blocked in every
// thread (threads started later inherit the mask) and taken by one watcher thread, so a
// signal never interrupts a pass half-way: the pass ends and the loop sees the request.
class SignalWatch {
 public:
  explicit SignalWatch(std::stop_source src) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, src]() mutable {
      const timespec poll{0, 200 * 1000 * 1000};
      while (!done_) {
        if (sigtimedwait(&set_, nullptr, &poll) > 0) {
          src.request_stop();
          return;
        }
      }
    });
  }
  // Stops watching. The signals stay blocked: one that arrives while the process is
  // finishing must not turn a clean exit into a death by signal.
  ~SignalWatch() {
    done_ = true;
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

Duration intervalFromEnv() {
  auto text = getEnv("KAVEL_SYNC_INTERVAL");
  if (!text || text->empty()) return daemon::kDefaultInterval;
  auto d = parseDuration(*text);
  return d ? *d : daemon::kDefaultInterval;
}

}  // namespace

Status cmdDaemon(const Args& args) {
  FlagSet fs("daemon");
  Duration interval{0};
  fs.durationVar(&interval, "interval", Duration{0},
                 "sync interval (default 30s or $KAVEL_SYNC_INTERVAL)");
  if (auto st = fs.parse(args); !st) return st;

  auto c = client::Require();
  if (!c) return fail(c.error());
  auto home = homeDir();
  if (!home) return fail(home.error());
  const std::string host = resolveHost();
  if (interval <= Duration::zero()) interval = intervalFromEnv();
  auto masker = sessionMasker();
  if (!masker) return wrapErr(masker.error(), "load the credential masker");

  // The signals are blocked before any helper thread starts (the state's maps are built on
  // one from here on, while the first pass scans the disk): a thread started earlier would
  // take a SIGTERM with its default action and end the process instead of the loop. The
  // daemon goes, waiting for its threads, before the watch lets go.
  std::stop_source stop;
  SignalWatch watch(stop);
  auto d =
      daemon::New(*c, *home, host, daemon::timestampLogger(), daemon::StateLoading::Background);
  if (!d) return fail(d.error());
  d->masker = *masker;
  d->Run(stop.get_token(), interval);
  return {};
}

}  // namespace kavel::cmd
