// kavel list and kavel delete: the sessions stored on the server as a table, and their
// removal by id.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/records.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/human_size.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace kavel::cmd {

// Flags are parsed before a client is required, so a bad flag fails even without a saved login;
// any filter left empty is passed on as an empty string.
Status cmdList(const Args& args) {
  FlagSet fs("list");
  std::string agent, project, host, q;
  bool here = false;
  fs.stringVar(&agent, "agent", "", "filter by agent");
  fs.stringVar(&project, "project", "", "filter by exact project path");
  fs.boolVar(&here, "here", false, "filter to sessions for the current directory");
  fs.stringVar(&host, "host", "", "filter by source host");
  fs.stringVar(&q, "q", "", "substring search in title, project and session id");
  if (auto st = fs.parse(args); !st) return st;

  auto c = client::Require();
  if (!c) return fail(c.error());
  // Because this runs after parsing, --here replaces any --project value with the working
  // directory.
  if (here) {
    auto wd = currentDir();
    if (!wd) return fail(wd.error());
    project = *wd;
  }

  auto sessions = c->List(agent, project, host, q);
  if (!sessions) return fail(sessions.error());
  // No stored sessions and filters that match nothing both print this message and succeed.
  if (sessions->empty()) {
    fmt::print("no sessions stored\n");
    return {};
  }

  Table t;
  t.row({"ID", "AGENT", "HOST", "PROJECT", "TITLE", "FILES", "SIZE", "UPDATED"});
  for (const auto& s : *sessions) {
    // Empty project and title cells show as "-", and titles are cut to 60 runes so one long prompt
    // does not widen every row.
    t.row({shortID(s.ID), s.Agent, s.Host, s.Project.empty() ? "-" : s.Project,
           s.Title.empty() ? "-" : truncateRunes(s.Title, 60), std::to_string(s.Files),
           humanSize(s.Size), humanTime(s.UpdatedAt)});
  }
  const std::string out = t.render();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

Status cmdDelete(const Args& args) {
  FlagSet fs("delete");
  fs.setUsage([] { std::fputs("usage: kavel delete <session-id>...\n", stderr); });
  if (auto st = fs.parse(args); !st) return st;
  if (fs.args().empty()) {
    return fs.usageFailure();
  }

  auto c = client::Require();
  if (!c) return fail(c.error());
  // Ids are deleted in argument order, and the first failure stops the loop: ids before it stay
  // deleted and later ones are not tried.
  for (const auto& id : fs.args()) {
    if (auto st = c->Delete(id); !st) return wrapErr(st.error(), "delete {}", id);
    fmt::print("deleted {}\n", id);
    // Each line is flushed at once, so it is already shown if a later delete fails.
    std::fflush(stdout);
  }
  return {};
}

}  // namespace kavel::cmd
