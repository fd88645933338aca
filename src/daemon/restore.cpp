#include "daemon/restore.h"

#include "agents/agents.h"
#include "agents/opencode_db.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::daemon {

std::string shortID(std::string_view id) { return truncateRunes(id, 8); }

std::optional<RenameFunc> remapHome(const std::string& localDir, const api::Session& s) {
  if (s.Agent != "claude" || s.Project.empty() || localDir.empty()) return std::nullopt;
  const std::string from = agents::MungeClaudePath(s.Project);
  const std::string to = agents::MungeClaudePath(localDir);
  if (from == to) return std::nullopt;
  const std::string fromPrefix = ".claude/projects/" + from + "/";
  const std::string toPrefix = ".claude/projects/" + to + "/";
  return RenameFunc([fromPrefix, toPrefix](const std::string& name) {
    if (name.starts_with(fromPrefix)) return toPrefix + name.substr(fromPrefix.size());
    return name;
  });
}

Result<archive::Confinement> confinementOf(const api::Session& s, const std::string& home) {
  auto storage = agents::SessionStorageOf(s.Agent, home);
  if (!storage) return wrapErr(storage.error(), "refusing to restore a {} session", s.Agent);
  if (storage->Base != s.Base) {
    return fail(ErrorKind::Invalid,
                "refusing to restore a {} session: its sessions are kept under the {} "
                "directory, not the {} directory",
                s.Agent, storage->Base, s.Base);
  }
  return archive::Confinement{s.Agent, std::move(storage->Prefixes)};
}

namespace {

// For an opencode session restored under home: the entries below opencode.db are the
// session's rows, which go into the local database rather than onto the disk. Only the
// one entry named for the session itself is accepted.
std::optional<archive::EntryHandler> opencodeRows(const api::Session& s, const std::string& dest,
                                                  const std::string& home,
                                                  const std::string& localProject, bool force) {
  if (s.Agent != "opencode" || s.Base != agents::kBaseHome || home.empty()) return std::nullopt;
  const std::string database = agents::OpencodeDatabasePath(home);
  auto prefix = paths::rel(dest, database);
  if (!prefix || !paths::isLocal(*prefix)) return std::nullopt;
  auto expected = paths::rel(dest, agents::OpencodeExportEntry(home, s.SessionID));
  agents::ImportOptions opts;
  opts.sessionID = s.SessionID;
  opts.from = s.Project;
  opts.to = localProject;
  opts.force = force;
  return archive::EntryHandler{
      *prefix,
      [database, opts, expected = expected.value_or("")](
          const std::string& name, const archive::Source& content) -> Result<bool> {
        if (name != expected) {
          return fail(ErrorKind::Invalid, "archive entry {} is not the export of session {}",
                      quote(name), opts.sessionID);
        }
        return agents::ImportOpencodeSession(
            database, [&content](char* buf, size_t cap) { return content.read(buf, cap); }, opts);
      }};
}

}  // namespace

Result<archive::Unpacked> unpackSession(client::Body& body, const api::Session& s,
                                        const std::string& dest, const std::string& home,
                                        bool force, const std::optional<RenameFunc>& rename,
                                        const std::string& localProject) {
  auto confinement = confinementOf(s, home);
  if (!confinement) return fail(confinement.error());
  archive::UnpackOptions opts;
  opts.force = force;
  if (rename) opts.rename = *rename;
  opts.confinement = std::move(*confinement);
  opts.handler = opencodeRows(s, dest, home, localProject, force);
  auto source =
      archive::Source::callback([&body](char* buf, size_t cap) { return body.read(buf, cap); });
  return archive::UnpackRemap(source, dest, opts);
}

Result<int> Daemon::restore(const std::string& localDir, const api::Session& s) {
  std::string dest;
  std::optional<RenameFunc> rename;
  if (s.Base == agents::kBaseHome) {
    // Without a home directory there is nowhere a home-based session may go; the session
    // stays unmarked and a later run with a home directory restores it.
    if (home.empty()) {
      return fail(ErrorKind::Invalid, "no home directory to restore a home-based session into");
    }
    dest = home;
    rename = remapHome(localDir, s);
  } else if (s.Base == agents::kBaseProject) {
    dest = localDir;
  } else {
    return fail(ErrorKind::Invalid, "unknown archive base {}", quote(s.Base));
  }

  auto body = client->Download(s.ID);
  if (!body) return fail(body.error());
  auto unpacked = unpackSession(*body, s, dest, home, /*force=*/false, rename, localDir);
  if (!unpacked) return fail(unpacked.error());
  // Rows restored into a database have their paths moved to the local project; files are
  // written as they were archived.
  if (s.Base == agents::kBaseHome && !rename && s.Agent != "claude" && unpacked->handled == 0) {
    logf("restoring {} session {} verbatim (no cross-machine path remap)", s.Agent, shortID(s.ID));
  }
  if (!unpacked->skipped.empty()) {
    logf("restore {}: {} files already present, left unchanged", shortID(s.ID),
         unpacked->skipped.size());
  }
  return unpacked->written;
}

int Daemon::reconcile(const std::string& dir, const std::string& projectID,
                      const std::vector<api::Session>& sessions) {
  int restored = 0;
  for (const auto& s : sessions) {
    if (s.ProjectID != projectID || s.Host == host) continue;
    if (auto it = state.Restored.find(s.ID); it != state.Restored.end() && it->second) continue;
    auto written = restore(dir, s);
    if (!written) {
      logf("reconcile {}: {}: {}", projectID, shortID(s.ID), written.error().message());
      continue;
    }
    state.Restored[s.ID] = true;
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
  auto d = New(c, home, host, std::move(log));
  if (!d) return fail(d.error());
  auto sessions = c.List("", "", "", "");
  if (!sessions) return fail(sessions.error());
  int n = d->reconcile(dir, projectID, *sessions);
  if (auto st = d->state.Save(); !st) return fail(st.error());
  return n;
}

}  // namespace kavel::daemon
