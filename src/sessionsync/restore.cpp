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

}  // namespace

Result<archive::Unpacked> unpackSession(client::Body& body, const api::Session& s,
                                        const std::string& dest, const std::string& home,
                                        bool force, const archive::RenameFn& rename,
                                        const std::string& localProject,
                                        const archive::Budget& budget) {
  auto confinement = confinementOf(s, home);
  if (!confinement) return fail(confinement.error());
  archive::UnpackOptions opts;
  opts.force = force;
  opts.rename = rename;
  opts.confinement = std::move(*confinement);
  opts.handler = opencodeRows(s, dest, home, localProject, force);
  opts.budget = budget;
  auto source =
      archive::Source::callback([&body](char* buf, size_t cap) { return body.read(buf, cap); });
  auto unpacked = archive::UnpackRemap(source, dest, opts);
  if (!unpacked && unpacked.error().is(ErrorKind::TooLarge)) {
    return wrapErr(unpacked.error(), "refusing to restore {} session {}", s.Agent, s.SessionID);
  }
  return unpacked;
}

}  // namespace kavel::sessionsync
