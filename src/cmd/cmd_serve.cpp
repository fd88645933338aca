// kavel serve: opens the data directory, makes sure an admin token exists and serves the
// HTTP API until the process is killed.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "cmd/commands.h"
#include "platform/duration.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "server/http/server.h"
#include "server/search_service.h"
#include "server/server.h"
#include "server/store/disk_store.h"
#include "server/store/tokens.h"

namespace kavel::cmd {
namespace {

// An admin token shorter than this can be guessed; it is accepted, with a warning.
constexpr size_t kMinAdminTokenLength = 16;

// Shown once, on standard output, when the first start creates the admin token.
void printFirstStartBanner(const std::string& token) {
  std::string rule;
  for (int i = 0; i < 72; ++i) rule += "─";
  std::string text;
  text += "\n";
  text += "┌" + rule + "┐\n";
  text += "│ First start: admin token created (shown once, store it somewhere safe) │\n";
  text += "└" + rule + "┘\n";
  text += "\n";
  text += "  " + token + "\n";
  text += "\n";
  text += "Connect a client with:\n";
  text += "\n";
  text += "  kavel login http://<this-host>:8580 --token " + token + "\n";
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Deadlines and the worker cap of the HTTP layer, from KAVEL_HTTP_* variables when set. The
// defaults suit a team server; the variables let tests reach the deadlines in seconds.
Result<server::HttpServerOptions> httpOptions(int64_t maxConnections, int64_t maxUploads) {
  server::HttpServerOptions o;
  o.maxConnections = static_cast<int>(std::clamp<int64_t>(maxConnections, 1, 1 << 20));
  o.maxUploads = static_cast<int>(std::clamp<int64_t>(maxUploads, 0, 1 << 20));
  struct Knob {
    const char* name;
    std::chrono::milliseconds* value;
  };
  for (Knob k : {Knob{"KAVEL_HTTP_HEADER_TIMEOUT", &o.headerTimeout},
                 Knob{"KAVEL_HTTP_IDLE_TIMEOUT", &o.idleTimeout},
                 Knob{"KAVEL_HTTP_BODY_TIMEOUT", &o.bodyTimeout},
                 Knob{"KAVEL_HTTP_WRITE_TIMEOUT", &o.writeTimeout}}) {
    std::string text = envOr(k.name, "");
    if (text.empty()) continue;
    auto d = parseDuration(text);
    if (!d || d->count() <= 0)
      return fail(ErrorKind::Invalid, "{}: invalid duration {}", k.name, quote(text));
    *k.value = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  if (std::string text = envOr("KAVEL_HTTP_WORKERS", ""); !text.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
      return fail(ErrorKind::Invalid, "KAVEL_HTTP_WORKERS: invalid count {}", quote(text));
    }
    o.maxWorkers = n;
  }
  return o;
}

}  // namespace

Status cmdServe(const Args& args) {
  std::string listen, dataDir;
  int64_t maxUploadMB = 0, maxConnections = 0, maxUploads = 0;
  FlagSet fs("serve");
  fs.stringVar(&listen, "listen", envOr("KAVEL_LISTEN", ":8580"), "address to listen on");
  fs.stringVar(&dataDir, "data", envOr("KAVEL_DATA", "./kavel-data"), "data directory");
  fs.intVar(&maxUploadMB, "max-upload-mb", 200, "max session archive size in MB");
  fs.intVar(&maxConnections, "max-connections", 1024,
            "max open client connections (idle ones are closed first to make room)");
  fs.intVar(&maxUploads, "max-uploads", 0,
            "max uploads in flight, past which new ones get 503 (0: as many as the "
            "connections, within the open-files limit)");
  if (auto st = fs.parse(args); !st) return st;
  auto options = httpOptions(maxConnections, maxUploads);
  if (!options) return fail(options.error());

  if (auto st = kavel::fs::makeDirs(dataDir, 0700); !st) return st;
  auto store = server::OpenStore(dataDir);
  if (!store) return wrapErr(store.error(), "open store");
  auto tokens = server::OpenTokens(dataDir);
  if (!tokens) return wrapErr(tokens.error(), "open tokens");

  server::Config cfg;
  // A limit too large to count in bytes is as good as none.
  constexpr int64_t kMaxMB = std::numeric_limits<int64_t>::max() >> 20;
  cfg.MaxUploadBytes =
      maxUploadMB > kMaxMB ? std::numeric_limits<int64_t>::max() : maxUploadMB * (int64_t{1} << 20);
  cfg.MaxBlobBytes = 0;
  // Kept list bodies are unnamed files on the data directory's file system, whose page cache
  // sendfile serves at half the CPU of in-memory files.
  cfg.ScratchDir = dataDir;
  // The search index is derived data in D/search, built in the background; KAVEL_SEARCH=off
  // leaves it out (and /v1/search answers 503).
  std::unique_ptr<server::SearchService> search;
  if (envOr("KAVEL_SEARCH", "on") != "off") {
    search =
        std::make_unique<server::SearchService>(**store, dataDir + "/search", (*store)->Tenants());
    cfg.Search = search.get();
  }
  auto handler = server::New(**store, **tokens, tokens->get(), cfg);
  server::HttpServer http(handler->router(), *options);
  // The address is bound before anything is announced, so that no token banner or "serving
  // on" line ever speaks for a server that could not start.
  if (auto st = http.listen(listen); !st) return st;
  // What listings need beyond the loaded records is made from here on, beside the requests.
  (*store)->PrepareListings();

  if (std::string envToken = envOr("KAVEL_ADMIN_TOKEN", ""); !envToken.empty()) {
    if (auto r = (*tokens)->Register(envToken, "env-admin", true); !r) return fail(r.error());
    log::line("admin token from KAVEL_ADMIN_TOKEN registered");
    if (runeCount(envToken) < kMinAdminTokenLength) {
      log::printf("warning: KAVEL_ADMIN_TOKEN is shorter than {} characters and can be guessed",
                  kMinAdminTokenLength);
    }
  } else if ((*tokens)->Empty()) {
    auto created = (*tokens)->Create("admin", true);
    if (!created) return fail(created.error());
    printFirstStartBanner(created->Token);
  }

  log::printf("kavel {} serving on {} (data: {})", KAVEL_VERSION, listen, dataDir);
  return http.serve();
}

}  // namespace kavel::cmd
