// kavel link | unlink | links: ties local directories to project ids so that the sessions
// other machines push for a project are restored here.
#include <cstdio>
#include <vector>

#include "client/client.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/project_dir.h"
#include "gitrepo/gitrepo.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sessionsync/logger.h"
#include "sessionsync/reconcile.h"

namespace kavel::cmd {

Status cmdLink(const Args& args) {
  FlagSet fs("link");
  fs.setUsage([] {
    std::fputs(
        "usage: kavel link [project-id]\n"
        "  Links the current directory (default id: repo name) and pulls its sessions.\n",
        stderr);
  });
  if (auto st = fs.parse(args); !st) return st;

  auto dir = currentDir();
  if (!dir) return fail(dir.error());
  std::string projectID = fs.args().empty() ? gitrepo::Identity(*dir).ProjectID : fs.args().front();
  if (projectID.empty()) {
    return fail(ErrorKind::Invalid,
                "could not determine a project id for {}; pass one: kavel link <id>", *dir);
  }

  auto links = client::LoadLinks();
  if (!links) return fail(links.error());
  bool found = false;
  for (auto& l : *links) {
    if (l.Dir == *dir) {
      l.ProjectID = projectID;
      found = true;
    }
  }
  if (!found) links->push_back({*dir, projectID});
  if (auto saved = client::SaveLinks(*links); !saved) return fail(saved.error());
  std::printf("linked %s -> %s\n", dir->c_str(), projectID.c_str());
  std::fflush(stdout);

  // The link is saved first, so that it survives a missing login or an unreachable server:
  // the daemon restores the project's sessions once it can.
  auto c = client::Require();
  if (!c) return fail(c.error());
  // Without a home directory, project-based sessions can still be restored; home-based
  // ones fail one by one and stay unmarked for a later run.
  auto home = homeDir();
  auto n = sessionsync::ReconcileOnce(*c, home.value_or(""), resolveHost(), *dir, projectID,
                                      sessionsync::stdoutLogger());
  if (!n) return fail(n.error());
  if (*n > 0) {
    std::printf("pulled %d session(s)\n", *n);
  } else {
    std::puts("no new sessions to pull (they'll sync as they appear)");
  }
  return {};
}

Status cmdUnlink(const Args& args) {
  FlagSet fs("unlink");
  fs.setUsage([] {
    std::fputs("usage: kavel unlink\n  Removes the link of the current directory.\n", stderr);
  });
  if (auto st = fs.helpOnly(args); !st) return st;
  auto dir = currentDir();
  if (!dir) return fail(dir.error());
  auto links = client::LoadLinks();
  if (!links) return fail(links.error());
  std::vector<client::Link> kept;
  for (const auto& l : *links) {
    if (l.Dir != *dir) kept.push_back(l);
  }
  if (kept.size() == links->size()) {
    std::printf("no link for %s\n", dir->c_str());
    return {};
  }
  if (auto saved = client::SaveLinks(kept); !saved) return fail(saved.error());
  std::printf("unlinked %s\n", dir->c_str());
  return {};
}

Status cmdLinks(const Args& args) {
  FlagSet fs("links");
  fs.setUsage([] { std::fputs("usage: kavel links\n  Lists the linked projects.\n", stderr); });
  if (auto st = fs.helpOnly(args); !st) return st;
  auto links = client::LoadLinks();
  if (!links) return fail(links.error());
  if (links->empty()) {
    std::puts("no linked projects");
    return {};
  }
  for (const auto& l : *links) {
    std::printf("%s %s\n", padRight(l.ProjectID, 30).c_str(), l.Dir.c_str());
  }
  return {};
}

}  // namespace kavel::cmd
