/*
 * Brings another machine's sessions of one project onto this one, and supplies the plain stdout
 * logger. ReconcileOnce loads the sync state, lists the server's sessions, hands them to a
 * Restorer and saves the state. reconcile narrows the list through toReconcile, skips archives
 * remembered as refused, and calls restore for each session left. restore picks the destination by
 * the session's base, then downloads and unpacks the archive. Both the state's Restored map and
 * the optional refused map are changed only in reconcile.
 */
#include "sessionsync/reconcile.h"

#include <cstdio>
#include <optional>

#include "agents/agents.h"
#include "agents/placement.h"
#include "client/client.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/identity_cache.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sessionsync/restore.h"

namespace kavel::sessionsync {

Logger stdoutLogger() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // The flush after every line shows each message at once, even when stdout is a pipe or a file.
    std::fflush(stdout);
  };
}

Result<int> Restorer::restore(const std::string& localDir, const api::Session& s) {
  std::string dest;
  agents::Placement placement;
  if (s.Base == agents::kBaseHome) {
    // Without a home directory there is nowhere a home-based session may go; the session
    // stays unmarked and a later run with a home directory restores it.
    if (home.empty()) {
      return fail(ErrorKind::Invalid, "no home directory to restore a home-based session into");
    }
    dest = home;
    // The placement carries the rename and finish step for home-based sessions; project-based
    // sessions keep a default-constructed placement.
    placement = agents::PlacementOf(s.Agent, s.Base, s.Project, localDir, home);
  } else if (s.Base == agents::kBaseProject) {
    // A record may name no project (any token holder writes records): an empty directory
    // would mean the working directory of whoever restores.
    if (localDir.empty() || !paths::isAbs(localDir)) {
      return fail(ErrorKind::Invalid,
                  "no project directory to restore a project-based {} session into", s.Agent);
    }
    dest = localDir;
  } else {
    return fail(ErrorKind::Invalid, "unknown archive base {}", quote(s.Base));
  }

  auto body = client->Download(s.ID);
  if (!body) return fail(body.error());
  // With force false, files already present are left as they are and listed in skipped rather than
  // overwritten.
  auto unpacked = unpackSession(*body, s, dest, home, /*force=*/false, placement.rename, localDir,
                                budget, [this](std::string_view line) { logf("{}", line); });
  if (!unpacked) return fail(unpacked.error());
  // finish runs only after a successful unpack; if it fails, restore fails, the session stays
  // unmarked and the next reconcile tries it again.
  if (placement.finish) {
    if (auto st = placement.finish(); !st) return fail(st.error());
  }
  // Rows restored into a database have their paths moved to the local project; files are
  // written as they were archived, renamed where a rename is known.
  if (s.Base == agents::kBaseHome && !placement.placed && unpacked->handled == 0) {
    logf("restoring {} session {} verbatim (no cross-machine path remap)", s.Agent, shortID(s.ID));
  }
  if (!unpacked->skipped.empty()) {
    logf("restore {}: {} files already present, left unchanged", shortID(s.ID),
         unpacked->skipped.size());
  }
  return unpacked->written;
}

std::vector<const api::Session*> Restorer::toReconcile(
    const std::string& dir, const std::string& projectID,
    const std::vector<api::Session>& sessions) const {
  std::vector<const api::Session*> out;
  std::optional<std::string> localRepo;  // asked of git only when a session has a repo
  for (const auto& s : sessions) {
    if (s.ProjectID != projectID || s.Host == host) continue;
    if (auto it = state->Restored.find(s.ID); it != state->Restored.end() && it->second) continue;
    if (!s.Repo.empty()) {
      if (!localRepo) {
        // The local repository is asked for at most once per call, and only when some session
        // names a repo.
        localRepo = identities ? identities->lookup(dir).Repo : gitrepo::Identity(dir).Repo;
      }
      // An empty local repo accepts every session of the project; only a different, non-empty repo
      // excludes one.
      if (!localRepo->empty() && *localRepo != s.Repo) continue;
    }
    out.push_back(&s);
  }
  return out;
}

int Restorer::reconcile(const std::string& dir, const std::string& projectID,
                        const std::vector<api::Session>& sessions) {
  int restored = 0;
  const auto now = std::chrono::steady_clock::now();
  for (const api::Session* sp : toReconcile(dir, projectID, sessions)) {
    const api::Session& s = *sp;
    if (refused) {
      auto it = refused->find(s.ID);
      // Example: an archive refused 30 minutes ago whose SHA256 is unchanged is skipped; once the
      // digest changes or an hour has passed, it is downloaded again.
      if (it != refused->end() && it->second.sha256 == s.SHA256 &&
          now - it->second.at < kRefusedRestoreRetry) {
        continue;
      }
    }
    auto written = restore(dir, s);
    if (!written) {
      logf("reconcile {}: {}: {}", projectID, shortID(s.ID), written.error().message());
      // Only TooLarge failures are remembered; any other error is retried on the next reconcile.
      if (refused && written.error().is(ErrorKind::TooLarge)) {
        (*refused)[s.ID] = Refusal{s.SHA256, now};
      }
      continue;
    }
    // A success drops the refusal, so the map keeps only sessions that are still refused.
    if (refused) refused->erase(s.ID);
    state->Restored[s.ID] = true;
    state->markChanged();
    // A session whose files were all present already is still marked restored, but it is not
    // counted or logged.
    if (*written > 0) {
      logf("restored {} {} ({}) into {}", s.Agent, shortID(s.SessionID),
           s.Title.empty() ? projectID : s.Title, dir);
      ++restored;
    }
  }
  return restored;
}

Result<int> ReconcileOnce(client::Client& c, const std::string& home, const std::string& host,
                          const std::string& dir, const std::string& projectID, Logger log) {
  auto state = LoadState();
  if (!state) return fail(state.error());
  auto sessions = c.List("", "", "", "");
  if (!sessions) return fail(sessions.error());
  Restorer r;
  r.client = &c;
  r.home = home;
  r.host = host;
  r.state = &*state;
  r.log = std::move(log);
  int n = r.reconcile(dir, projectID, *sessions);
  // The state is saved even after some failures, because only successes were marked; if the save
  // fails, the count is discarded.
  if (auto st = state->Save(); !st) return fail(st.error());
  return n;
}

}  // namespace kavel::sessionsync
