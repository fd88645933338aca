// kavel serve: opens the data directory, makes sure an admin token exists and serves the
// HTTP API until the process is killed.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "cmd/commands.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "server/http/server.h"
#include "server/server.h"
#include "server/store/disk_store.h"
#include "server/store/tokens.h"

namespace kavel::cmd {
namespace {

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

}  // namespace

Status cmdServe(const Args& args) {
  std::string listen, dataDir;
  int64_t maxUploadMB = 0;
  FlagSet fs("serve");
  fs.stringVar(&listen, "listen", envOr("KAVEL_LISTEN", ":8580"), "address to listen on");
  fs.stringVar(&dataDir, "data", envOr("KAVEL_DATA", "./kavel-data"), "data directory");
  fs.intVar(&maxUploadMB, "max-upload-mb", 200, "max session archive size in MB");
  fs.parse(args);

  if (auto st = kavel::fs::makeDirs(dataDir, 0700); !st) return st;
  auto store = server::OpenStore(dataDir);
  if (!store) return wrapErr(store.error(), "open store");
  auto tokens = server::OpenTokens(dataDir);
  if (!tokens) return wrapErr(tokens.error(), "open tokens");

  if (std::string envToken = envOr("KAVEL_ADMIN_TOKEN", ""); !envToken.empty()) {
    if (auto r = (*tokens)->Register(envToken, "env-admin", true); !r) return fail(r.error());
    log::line("admin token from KAVEL_ADMIN_TOKEN registered");
  } else if ((*tokens)->Empty()) {
    auto created = (*tokens)->Create("admin", true);
    if (!created) return fail(created.error());
    printFirstStartBanner(created->Token);
  }

  server::Config cfg;
  // A limit too large to count in bytes is as good as none.
  constexpr int64_t kMaxMB = std::numeric_limits<int64_t>::max() >> 20;
  cfg.MaxUploadBytes =
      maxUploadMB > kMaxMB ? std::numeric_limits<int64_t>::max() : maxUploadMB * (int64_t{1} << 20);
  cfg.MaxBlobBytes = 0;
  auto handler = server::New(**store, **tokens, tokens->get(), cfg);

  server::HttpServerOptions options;
  options.headerTimeout = std::chrono::seconds(10);
  server::HttpServer http(handler->router(), options);

  log::printf("kavel {} serving on {} (data: {})", KAVEL_VERSION, listen, dataDir);
  if (auto st = http.listen(listen); !st) return st;
  return http.serve();
}

}  // namespace kavel::cmd
