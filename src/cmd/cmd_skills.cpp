// kavel skills list|history|diff|rollback|delete: inspect and manage configuration units on
// the server, one agent and one scope at a time. Only diff reads local files; nothing here
// writes them.
#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "bundle/bundle.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/project_dir.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/text.h"
#include "skillsync/skillsync.h"

namespace kavel::cmd {
namespace {

// Printed by the usage callback, followed by the flag defaults. It is shown for -h, for an empty
// command line and for a sub-command word that none of the branches in cmdSkills takes.
constexpr const char* kSkillsUsage =
    "usage: kavel skills list [--scope S] [--agent A]\n"
    "       kavel skills history NAME [--scope S] [--agent A]\n"
    "       kavel skills diff NAME [N]       compare local files with server version N (default "
    "HEAD)\n"
    "       kavel skills rollback NAME N     publish version N again as a new version\n"
    "       kavel skills delete NAME         delete a unit and its history from the server\n"
    "NAME is a unit such as skills/deploy, agents/reviewer, commands/fix-tests or CLAUDE.md.\n";

// "2025-03-07 14:05:09" in local time.
std::string localSecond(Time t) {
  // floor rounds toward negative infinity, so a time half a second before the epoch maps to -1,
  // the second that contains it, where a plain cast would give 0.
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  // If the local conversion fails, the fields come from UTC instead, so the output is always
  // filled but then carries no sign that it is not local time.
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  // struct tm counts years from 1900 and months from 0, hence the offsets: tm_year 125 and tm_mon
  // 2 print as 2025-03.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Accepts the whole string as a base-10 integer or nothing: "", "3x" and " 3" give nullopt, as
// does a value that overflows int64_t. "-2" parses, so callers check the range themselves.
std::optional<int64_t> parseInt(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Built once by cmdSkills and handed to the one sub-command it picks. flags points at cmdSkills'
// local FlagSet, so a context must not outlive that call.
struct SkillsContext {
  std::string word;  // the sub-command as typed
  std::vector<std::string> positional;
  skillsync::Target target;  // agent, scope, project; Root only for diff
  std::unique_ptr<skillsync::Remote> remote;
  const FlagSet* flags = nullptr;

  std::string label(std::string_view name) const { return target.Label(name); }
  skillsync::BundleKey key(std::string_view name) const { return target.Key(name); }
};

// The unit is always the first positional argument. The error names the sub-command as typed, for
// example "usage: kavel skills history NAME" when no name is given.
Result<std::string> unitName(const SkillsContext& ctx) {
  if (ctx.positional.empty())
    return fail(ErrorKind::Invalid, "usage: kavel skills {} NAME", ctx.word);
  const std::string& name = ctx.positional[0];
  if (!agents::ValidUnitName(name)) {
    return fail(ErrorKind::Invalid, "invalid unit name {}", quote(name));
  }
  return name;
}

// Filters only by the flags the user actually set. An unset --agent or --scope passes an empty
// string instead of its default "claude" or "user". The project filter travels only with an
// explicit --scope, and a name filter applies only when exactly one positional argument is given.
Status skillsList(SkillsContext& ctx) {
  const FlagSet& fs = *ctx.flags;
  std::string agent = fs.isSet("agent") ? ctx.target.Agent : "";
  std::string scope, project;
  if (fs.isSet("scope")) {
    scope = ctx.target.Scope;
    project = ctx.target.Project;
  }
  std::string name = ctx.positional.size() == 1 ? ctx.positional[0] : "";
  auto list = ctx.remote->ListBundles(scope, agent, project, name);
  if (!list) return fail(list.error());
  if (list->empty()) {
    fmt::print("no units on the server\n");
    return {};
  }
  // Header widths match the row padding below; VER is 4 wide because each row prints "v" followed
  // by a 3-wide number.
  fmt::print("{} {} {} {} {} {} {}\n", padRight("AGENT", 8), padRight("SCOPE", 8),
             padRight("NAME", 28), padRight("VER", 4), padRight("FILES", 6),
             padRight("UPDATED", 19), "PROJECT");
  for (const auto& b : *list) {
    fmt::print("{} {} {} v{:<3} {:<6} {} {}\n", padRight(b.Agent, 8), padRight(b.Scope, 8),
               padRight(b.Name, 28), b.Version, b.Files.size(),
               padRight(localSecond(b.Created), 19), b.Project);
    // The skills of a unit are listed indented beneath it, named by their path when they have no
    // name.
    for (const auto& sk : b.Skills) {
      fmt::print("    {} {}\n", padRight(sk.Name.empty() ? sk.Path : sk.Name, 24), sk.Description);
    }
  }
  return {};
}

Status skillsHistory(SkillsContext& ctx) {
  auto name = unitName(ctx);
  if (!name) return fail(name.error());
  auto hist = ctx.remote->BundleHistory(ctx.key(*name));
  if (!hist) return fail(hist.error());
  for (const auto& b : *hist) {
    fmt::print("v{:<4} parent v{:<4} {} {} {} {} files\n", b.Version, b.Parent,
               padRight(localSecond(b.Created), 19), padRight(b.Author, 12), padRight(b.Host, 12),
               b.Files.size());
  }
  return {};
}

// With no N the version stays 0, which GetBundle treats as the head (rollback relies on the same
// value). An explicit "0" therefore also means head, and negative numbers pass through to the
// server unchecked.
Status skillsDiff(SkillsContext& ctx, const std::string& home) {
  auto name = unitName(ctx);
  if (!name) return fail(name.error());
  int64_t version = 0;
  if (ctx.positional.size() == 2) {
    auto v = parseInt(ctx.positional[1]);
    if (!v) return fail(ErrorKind::Invalid, "version must be a number");
    version = *v;
  }
  auto server = ctx.remote->GetBundle(ctx.key(*name), version);
  if (!server) return fail(server.error());

  // Only the first local config root found for the agent, scope and project is compared.
  auto targets =
      skillsync::Targets(ctx.target.Agent, ctx.target.Scope, home, ctx.target.Project).targets;
  if (targets.empty()) {
    return fail(ErrorKind::NotFound, "no local config root for {}/{}", ctx.target.Agent,
                ctx.target.Scope);
  }
  const auto& root = targets.front().Root;
  api::Bundle local;
  // If no local unit has this name, local stays an empty bundle, so every server file is listed as
  // "server only".
  for (const auto& u : root.Units().units) {
    if (u.Name != *name) continue;
    // bundle::Build reports files it skipped; the diff does not need them, so they are dropped.
    std::vector<std::string> ignored;
    auto built = bundle::Build(u, root, &ignored);
    if (!built) return fail(built.error());
    local = std::move(built->bundle);
    break;
  }
  auto changes = bundle::Diff(local, *server);
  if (changes.Empty()) {
    fmt::print("{}: local files match server v{}\n", *name, server->Version);
    return {};
  }
  fmt::print("{}: local vs server v{}:\n", *name, server->Version);
  for (const auto& p : changes.Added) fmt::print("  + {}  (local only)\n", p);
  for (const auto& p : changes.Changed) fmt::print("  ~ {}  (differs)\n", p);
  for (const auto& p : changes.Removed) fmt::print("  - {}  (server only)\n", p);
  return {};
}

// Rolls back by publishing rather than rewriting history. The files of version N are stored as a
// new version whose parent is the current head. For example, with the head at v7, "rollback NAME
// 3" stores v3's files with parent 7 and prints the number the server assigns.
Status skillsRollback(SkillsContext& ctx) {
  auto name = unitName(ctx);
  if (!name) return fail(name.error());
  if (ctx.positional.size() != 2) {
    return fail(ErrorKind::Invalid, "usage: kavel skills rollback NAME N");
  }
  auto n = parseInt(ctx.positional[1]);
  // 0 is rejected because GetBundle reads version 0 as the head, which would republish the head
  // itself.
  if (!n || *n < 1) return fail(ErrorKind::Invalid, "version must be a positive number");
  const auto key = ctx.key(*name);
  // N is fetched before the head, so a version that does not exist fails before anything else is
  // asked for.
  auto old = ctx.remote->GetBundle(key, *n);
  if (!old) return fail(old.error());
  auto head = ctx.remote->GetBundle(key, 0);
  if (!head) return fail(head.error());
  api::Bundle b;
  b.Scope = key.Scope;
  b.Agent = key.Agent;
  b.Project = key.Project;
  b.Name = key.Name;
  b.Parent = head->Version;
  b.Host = skillsync::Hostname();
  b.Files = old->Files;
  auto stored = ctx.remote->PutBundle(key, b, false);
  if (!stored) return fail(stored.error());
  fmt::print("{}: published v{} as v{}; run `kavel pull --skills --scope {}` to apply it locally\n",
             *name, *n, stored->Version, key.Scope);
  return {};
}

Status skillsDelete(SkillsContext& ctx) {
  auto name = unitName(ctx);
  if (!name) return fail(name.error());
  if (auto st = ctx.remote->DeleteBundle(ctx.key(*name)); !st) return st;
  fmt::print("deleted {}\n", ctx.label(*name));
  return {};
}

}  // namespace

// The sub-command word must come first; flags and positional arguments may follow in any order.
Status cmdSkills(const Args& args) {
  FlagSet fs("skills");
  std::string agent, scope, project;
  fs.stringVar(&agent, "agent", "claude", "agent whose units to inspect");
  fs.stringVar(&scope, "scope", "user", "unit scope: user, project or org");
  fs.stringVar(&project, "project", "",
               "project directory for --scope project (default: current directory)");
  fs.setUsage([&fs] {
    std::fputs(kSkillsUsage, stderr);
    fs.printDefaults();
  });
  if (args.empty()) {
    return fs.usageFailure();
  }
  // Help is checked before the first word is taken as the sub-command; otherwise "-h" would be
  // stored as the word and end in a usage failure.
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    fs.usage();
    return fail(ErrorKind::Help, "");
  }

  SkillsContext ctx;
  ctx.word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (auto st = fs.parse(rest); !st) return st;
  // Each parse stops at the first non-flag argument. That argument is moved to positional and the
  // remainder is parsed again, so flags may be mixed in: "diff skills/deploy --agent codex 3"
  // gives positional [skills/deploy, 3] with agent codex.
  while (!fs.args().empty()) {
    std::vector<std::string> left = fs.args();
    ctx.positional.push_back(left.front());
    left.erase(left.begin());
    if (auto st = fs.parse(left); !st) return st;
  }
  ctx.flags = &fs;

  auto c = client::Require();
  if (!c) return fail(c.error());

  // Only the project scope keys a unit by directory; for other scopes the project is cleared even
  // when --project was given, so user and org keys carry none.
  if (scope == "project") {
    auto resolved = resolveProject(project);
    if (!resolved) return fail(resolved.error());
    project = std::move(*resolved);
  } else {
    project.clear();
  }
  // Root is left empty here; skillsDiff finds its own local roots.
  ctx.target = skillsync::Target{agent, scope, project, {}};
  ctx.remote = skillsync::ClientRemote(*c);

  const std::string& w = ctx.word;
  if (w == "list" || w == "ls") return skillsList(ctx);
  if (w == "history") return skillsHistory(ctx);
  // The home directory is looked up only for diff, the one sub-command that reads local files.
  if (w == "diff") {
    auto home = homeDir();
    if (!home) return fail(home.error());
    return skillsDiff(ctx, *home);
  }
  if (w == "rollback") return skillsRollback(ctx);
  if (w == "delete" || w == "rm") return skillsDelete(ctx);
  return fs.usageFailure();
}

}  // namespace kavel::cmd
