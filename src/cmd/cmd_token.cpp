// kavel token create|list|revoke: manages the server's access tokens (admin tokens only).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client/client.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "platform/flags.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace kavel::cmd {

namespace {

const char* const kTokenUsage = "usage: kavel token create|list|revoke ...\n";

// Flushes stdout first so that anything already printed appears before the usage line on stderr.
// The empty Usage error makes main exit with status 2 without printing a second message.
Status usageExit(const char* line) {
  std::fflush(stdout);
  std::fputs(line, stderr);
  return fail(ErrorKind::Usage, "");
}

Status tokenList(client::Client& c) {
  auto tokens = c.TokenList();
  if (!tokens) return fail(tokens.error());
  Table t;
  t.row({"ID", "NAME", "ADMIN", "CREATED"});
  for (const auto& tok : *tokens) {
    // CREATED is shown in local time to the minute.
    t.row({tok.ID, tok.Name, tok.Admin ? "true" : "false", formatLocalMinute(tok.CreatedAt)});
  }
  std::string out = t.render();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

Status tokenCreate(client::Client& c, const Args& args) {
  FlagSet fs("token create");
  bool admin = false;
  fs.boolVar(&admin, "admin", false, "grant admin rights (token management)");
  fs.setUsage([&fs] {
    std::fputs("usage: kavel token create <name> [--admin]\n", stderr);
    fs.printDefaults();
  });
  // args[0] is the word "create", so flag parsing starts after it.
  if (auto st = fs.parse(std::span(args).subspan(1)); !st) return st;
  if (fs.args().size() != 1) {
    return fs.usageFailure();
  }
  const std::string& name = fs.args().front();
  auto created = c.TokenCreate(name, admin);
  if (!created) return fail(created.error());
  std::printf("token %s created (id %s). The secret is shown once:\n\n  %s\n\n",
              quote(name).c_str(), created->Info.ID.c_str(), created->Token.c_str());
  return {};
}

Status tokenRevoke(client::Client& c, const Args& args) {
  // args[0] is the word "revoke"; exactly one token id must follow it.
  if (args.size() != 2) return usageExit("usage: kavel token revoke <token-id>\n");
  if (auto st = c.TokenRevoke(args[1]); !st) return st;
  std::printf("token %s revoked\n", args[1].c_str());
  return {};
}

}  // namespace

Status cmdToken(const Args& args) {
  if (args.empty()) return usageExit(kTokenUsage);
  FlagSet fs("token");
  fs.setUsage([] { std::fputs(kTokenUsage, stderr); });
  // -h is answered before a client is required, so help works even when client::Require would
  // fail.
  if (auto st = fs.helpOnly(args); !st) return st;
  auto c = client::Require();
  if (!c) return fail(c.error());
  const std::string& sub = args.front();
  if (sub == "list") return tokenList(*c);
  if (sub == "create") return tokenCreate(*c, args);
  if (sub == "revoke") return tokenRevoke(*c, args);
  return fail(ErrorKind::Invalid, "unknown token subcommand {} (want create, list or revoke)",
              quote(sub));
}

}  // namespace kavel::cmd
