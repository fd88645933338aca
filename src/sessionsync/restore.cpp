#include "sessionsync/restore.h"

#include <memory>
#include <set>

#include "agents/agents.h"
#include "agents/codex_state.h"
#include "agents/opencode_db.h"
#include "agents/placement.h"
#include "platform/fs.h"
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

// What a Codex CLI restore learns while unpacking, to register its threads afterwards: the
// rollouts it met (names relative to the destination) and the thread's row, if the archive
// carries one.
struct CodexThreads {
  std::set<std::string> rollouts;
  std::optional<agents::CodexThreadRecord> record;
};

// The longest thread record accepted: a name and a title.
constexpr size_t kMaxThreadRecord = 1 << 20;

// For a home-based Codex session unpacked below `root` (Codex's home relative to the
// destination, "" when it is the destination itself): notes every rollout name that goes by, and
// takes the thread's row entry instead of writing it. Only the entry named for the session itself
// is accepted.
std::shared_ptr<CodexThreads> watchCodex(const api::Session& s, const std::string& root,
                                         archive::UnpackOptions& opts) {
  auto seen = std::make_shared<CodexThreads>();
  opts.rename = [seen, root, inner = std::move(opts.rename)](const std::string& name) {
    std::string n = inner ? inner(name) : name;
    std::string_view rel = n;
    if (!rel.starts_with(root)) return n;
    rel.remove_prefix(root.size());
    if ((rel.starts_with("sessions/") || rel.starts_with("archived_sessions/")) &&
        (rel.ends_with(".jsonl") || rel.ends_with(".jsonl.zst"))) {
      seen->rollouts.insert(paths::clean(n));
    }
    return n;
  };
  const std::string prefix = fmt::format("{}{}", root, agents::kCodexStateFile);
  const std::string expected = fmt::format("{}/{}.json", prefix, s.SessionID);
  opts.handler = archive::EntryHandler{
      prefix,
      [seen, expected, id = s.SessionID](const std::string& name,
                                         const archive::Source& content) -> Result<bool> {
        if (name != expected) {
          return fail(ErrorKind::Invalid, "archive entry {} is not the thread record of session {}",
                      quote(name), id);
        }
        std::string text;
        char buf[16384];
        for (;;) {
          auto n = content.read(buf, sizeof buf);
          if (!n) return fail(n.error());
          if (*n == 0) break;
          if (text.size() + *n > kMaxThreadRecord) {
            return fail(ErrorKind::Invalid, "archive entry {} is too large for a thread record",
                        quote(name));
          }
          text.append(buf, *n);
        }
        auto record = agents::DecodeCodexThread(text, id);
        if (!record) return wrapErr(record.error(), "archive entry {}", quote(name));
        seen->record = std::move(*record);
        return true;
      }};
  return seen;
}

// Registers every restored rollout's thread in Codex's state database. A database that is
// missing or of an unknown schema is said once and stops the registrations (they would all
// meet the same); a lock held too long or a failed write is the restore's error.
Status registerCodexThreads(const CodexThreads& seen, const api::Session& s,
                            const std::string& into, const std::string& home,
                            const std::string& localProject, bool force, const NoteFn& note) {
  for (const std::string& name : seen.rollouts) {
    // While Codex appends to a compressed rollout again both copies exist: the plain one
    // stands for the thread.
    if (name.ends_with(".zst") && seen.rollouts.contains(name.substr(0, name.size() - 4))) {
      continue;
    }
    agents::CodexRegistration r;
    r.rolloutPath = paths::join(into, name);
    if (!fs::isRegular(r.rolloutPath)) continue;
    r.archived = name.find("archived_sessions/") != std::string::npos;
    r.from = s.Project;
    r.to = localProject;
    r.record = seen.record;
    r.thread = s.SessionID;
    r.force = force;
    auto done = agents::RegisterCodexThread(home, r);
    if (!done) return fail(done.error());
    using Outcome = agents::CodexRegistered::Outcome;
    if (done->outcome == Outcome::NoDatabase || done->outcome == Outcome::UnknownSchema) {
      if (note) {
        note(fmt::format("{}: {}", done->outcome == Outcome::NoDatabase ? "note" : "warning",
                         done->note));
      }
      break;
    }
  }
  return {};
}

}  // namespace

Result<archive::Unpacked> unpackSession(client::Body& body, const api::Session& s,
                                        const std::string& dest, const std::string& home,
                                        bool force, const archive::RenameFn& rename,
                                        const std::string& localProject,
                                        const archive::Budget& budget, const NoteFn& note) {
  auto confinement = confinementOf(s, home);
  if (!confinement) return fail(confinement.error());
  std::string into = dest;
  archive::RenameFn renameAs = rename;
  std::vector<archive::Mount> mounts;
  if (s.Base == agents::kBaseHome && !home.empty() && dest == home) {
    // The archive names the agent's home at its default place; this machine may keep it
    // elsewhere.
    auto root = agents::RestoreRootOf(s.Agent, home, confinement->prefixes);
    if (!root) {
      return wrapErr(root.error(), "refusing to restore {} session {}", s.Agent, s.SessionID);
    }
    into = root->dir;
    confinement->prefixes = std::move(root->prefixes);
    for (auto& m : root->mounts)
      mounts.push_back(archive::Mount{std::move(m.name), std::move(m.dir)});
    if (root->rename) {
      renameAs = [placed = rename, moved = std::move(root->rename)](const std::string& name) {
        std::string n = placed ? placed(name) : name;
        return n.empty() ? n : moved(n);
      };
    }
  }
  archive::UnpackOptions opts;
  opts.force = force;
  opts.rename = std::move(renameAs);
  opts.confinement = std::move(*confinement);
  opts.mounts = std::move(mounts);
  opts.handler = opencodeRows(s, into, home, localProject, force);
  std::shared_ptr<CodexThreads> codex;
  if (s.Agent == "codex" && s.Base == agents::kBaseHome && !home.empty()) {
    // Codex's home as the unpack names it: below the destination, or the destination itself.
    auto codexHome = paths::rel(into, agents::CodexHome(home));
    if (codexHome && paths::isLocal(*codexHome)) {
      codex = watchCodex(s, *codexHome == "." ? "" : *codexHome + "/", opts);
    }
  }
  opts.budget = budget;
  auto source =
      archive::Source::callback([&body](char* buf, size_t cap) { return body.read(buf, cap); });
  auto unpacked = archive::UnpackRemap(source, into, opts);
  if (!unpacked && unpacked.error().is(ErrorKind::TooLarge)) {
    return wrapErr(unpacked.error(), "refusing to restore {} session {}", s.Agent, s.SessionID);
  }
  if (unpacked && codex) {
    if (auto st = registerCodexThreads(*codex, s, into, home, localProject, force, note); !st) {
      return fail(st.error());
    }
  }
  return unpacked;
}

}  // namespace kavel::sessionsync
