#include "sessionsync/restore.h"

#include "agents/agents.h"
#include "agents/opencode_db.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::sessionsync {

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

// A Codex CLI session whose home CODEX_HOME moves away from home/.codex here: the archive
// names its files below ".codex/", and they go to the same places below the moved home. The
// destination becomes that home, every name loses its ".codex/" and the storage its prefix
// with it; a name outside ".codex/" is made one that climbs out, which the unpack refuses.
void moveToCodexHome(const api::Session& s, const std::string& home, std::string& dest,
                     archive::RenameFn& rename, archive::Confinement& confinement) {
  if (s.Agent != "codex" || s.Base != agents::kBaseHome || home.empty() || dest != home) return;
  const std::string codexHome = agents::CodexHome(home);
  if (codexHome == paths::join(home, std::string(agents::kCodexHomeName))) return;
  const std::string prefix = std::string(agents::kCodexHomeName) + "/";
  dest = codexHome;
  rename = [prefix, inner = std::move(rename)](const std::string& name) -> std::string {
    std::string n = inner ? inner(name) : name;
    if (n.empty()) return n;
    if (!n.starts_with(prefix)) return "../" + n;
    return n.substr(prefix.size());
  };
  for (auto& p : confinement.prefixes) {
    if (p.starts_with(prefix)) p.erase(0, prefix.size());
  }
}

}  // namespace

Result<archive::Unpacked> unpackSession(client::Body& body, const api::Session& s,
                                        const std::string& dest, const std::string& home,
                                        bool force, const archive::RenameFn& rename,
                                        const std::string& localProject,
                                        const archive::Budget& budget) {
  auto confinement = confinementOf(s, home);
  if (!confinement) return fail(confinement.error());
  std::string into = dest;
  archive::RenameFn renameAs = rename;
  moveToCodexHome(s, home, into, renameAs, *confinement);
  archive::UnpackOptions opts;
  opts.force = force;
  opts.rename = std::move(renameAs);
  opts.confinement = std::move(*confinement);
  opts.handler = opencodeRows(s, into, home, localProject, force);
  opts.budget = budget;
  auto source =
      archive::Source::callback([&body](char* buf, size_t cap) { return body.read(buf, cap); });
  auto unpacked = archive::UnpackRemap(source, into, opts);
  if (!unpacked && unpacked.error().is(ErrorKind::TooLarge)) {
    return wrapErr(unpacked.error(), "refusing to restore {} session {}", s.Agent, s.SessionID);
  }
  return unpacked;
}

}  // namespace kavel::sessionsync
