/*
 * Brings server sessions back onto this machine. Daemon::reconcile asks toReconcile for the listed
 * sessions of one project that came from another host and are not yet marked restored, then
 * restores each one through Daemon::restore. A restore chooses its destination by the session's
 * base (home or project directory) and builds a Placement that renames the agent's folders named
 * after the project path. It then downloads the archive and unpacks it through unpackSession,
 * confined to the agent's storage, where opencode entries go into the local database instead of
 * onto disk. After the unpack, the placement's finish step records Gemini named folders, and
 * reconcile marks the session in the state.
 */
#include "daemon/restore.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/opencode_db.h"
#include "daemon/passes.h"
#include "gitrepo/gitrepo.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::daemon {

std::string shortID(std::string_view id) { return truncateRunes(id, 8); }

std::optional<RenameFunc> remapHome(const std::string& localDir, const api::Session& s) {
  // Other agents get their renames from placementOf; without both paths there is no folder to map.
  if (s.Agent != "claude" || s.Project.empty() || localDir.empty()) return std::nullopt;
  const std::string from = agents::MungeClaudePath(s.Project);
  const std::string to = agents::MungeClaudePath(localDir);
  // Equal munged names already point at the same folder here, so entries keep their names.
  if (from == to) return std::nullopt;
  // The trailing slash keeps a sibling folder out: with from "-a", the entry
  // ".claude/projects/-ab/x" does not match and stays as it is.
  const std::string fromPrefix = ".claude/projects/" + from + "/";
  const std::string toPrefix = ".claude/projects/" + to + "/";
  return RenameFunc([fromPrefix, toPrefix](const std::string& name) {
    if (name.starts_with(fromPrefix)) return toPrefix + name.substr(fromPrefix.size());
    return name;
  });
}

namespace {

constexpr std::string_view kGeminiTmp = ".gemini/tmp/";

// Only lowercase hex counts, so a folder of the right length with capitals is treated as a named
// folder, not a digest.
bool isHexDigest(std::string_view name, size_t len) {
  if (name.size() != len) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Renames entries below `from` to the same names below `to` (both end in "/").
RenameFunc prefixRename(std::vector<std::pair<std::string, std::string>> pairs) {
  // Pairs are tried in the order given and the first match wins; an entry that matches none keeps
  // its name.
  return [pairs = std::move(pairs)](const std::string& name) {
    for (const auto& [from, to] : pairs) {
      if (name.starts_with(from)) return to + name.substr(from.size());
    }
    return name;
  };
}

// The projects.json of Gemini CLI: {"projects": {"<path>": "<folder name>"}}.
std::string geminiRegistry(const std::string& home) {
  return paths::join({home, ".gemini", "projects.json"});
}

nlohmann::json readGeminiRegistry(const std::string& home) {
  // A registry that is missing or unreadable, that readFileLimited refuses past 16 MiB (16 << 20
  // bytes), or that is not a JSON object reads as empty, so every project counts as unregistered.
  auto data = fs::readFileLimited(geminiRegistry(home), 16 << 20);
  if (!data) return nlohmann::json::object();
  // With exceptions off, parse returns a discarded value on malformed input instead of throwing.
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
  return doc;
}

// The named folder under which a Gemini CLI project directory from another machine lands
// here for the project at localDir: the one this machine's registry names for localDir,
// else the folder's own name unless another project owns it, else the first free name with
// "-1", "-2", ... appended (as Gemini CLI itself numbers them).
std::string geminiFolderFor(const std::string& home, const std::string& localDir,
                            const std::string& folder) {
  nlohmann::json reg = readGeminiRegistry(home);
  if (auto p = reg.find("projects"); p != reg.end() && p->is_object()) {
    if (auto it = p->find(localDir); it != p->end() && it->is_string()) {
      std::string known = it->get<std::string>();
      // A registered name is used only when it is a single path component; one containing '/' or
      // equal to "." or ".." falls through to the search below.
      if (!known.empty() && known.find('/') == std::string::npos && known != "." && known != "..") {
        return known;
      }
    }
  }
  // Stops at the first name with no recorded owner or owned by localDir; e.g. if "proj" belongs to
  // another project and "proj-1" is free, "proj-1" is chosen.
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? folder : fmt::format("{}-{}", folder, n);
    std::string owner = agents::GeminiProjectRoot(paths::join({home, kGeminiTmp, name}));
    if (owner.empty() || owner == localDir) return name;
  }
}

// Records that the named folder belongs to localDir: its .project_root and the registry.
Status recordGeminiFolder(const std::string& home, const std::string& localDir,
                          const std::string& name) {
  const std::string dir = paths::join({home, kGeminiTmp, name});
  const std::string marker = paths::join(dir, ".project_root");
  // The marker is written only into a folder that exists and only when absent, so an existing
  // .project_root is never overwritten.
  if (fs::isDir(dir) && !fs::exists(marker)) {
    if (auto st = fs::writeFileAtomic(marker, localDir, 0600); !st) {
      return wrapErr(st.error(), "record the gemini project folder");
    }
  }
  nlohmann::json reg = readGeminiRegistry(home);
  auto& projects = reg["projects"];
  if (!projects.is_object()) projects = nlohmann::json::object();
  // An existing entry for localDir is kept as it is, so the registry file is rewritten only when a
  // new entry is added.
  if (projects.contains(localDir)) return {};
  projects[localDir] = name;
  if (auto st = fs::writeFileAtomic(geminiRegistry(home), reg.dump(2), 0600); !st) {
    return wrapErr(st.error(), "update the gemini project registry");
  }
  return {};
}

Placement geminiPlacement(const std::string& home, const std::string& localDir,
                          const api::Session& s) {
  // The source project's digest folder maps to this project's digest folder; every other folder
  // under .gemini/tmp/ is handled by name below.
  const std::string fromHash = agents::GeminiProjectHash(s.Project);
  const std::string toHash = agents::GeminiProjectHash(localDir);
  // Named folders seen in the archive and the names they land under here.
  auto named = std::make_shared<std::map<std::string, std::string>>();
  // The map sits behind a shared_ptr because both lambdas copy their captures; finish must see
  // every folder that rename resolved.
  Placement p;
  p.rename = [=](const std::string& name) -> std::string {
    if (!name.starts_with(kGeminiTmp)) return name;
    size_t slash = name.find('/', kGeminiTmp.size());
    // An entry directly under .gemini/tmp/ with no folder of its own keeps its name.
    if (slash == std::string::npos) return name;
    std::string folder = name.substr(kGeminiTmp.size(), slash - kGeminiTmp.size());
    std::string rest = name.substr(slash);
    if (folder == fromHash) return std::string(kGeminiTmp) + toHash + rest;
    // A different 64-hex-digit folder is some other project's digest and is written unchanged.
    if (isHexDigest(folder, 64)) return name;
    // The source machine's project path: replaced by the local one once unpacked.
    if (rest == "/.project_root") return "";
    auto [it, added] = named->try_emplace(folder);
    // The name is computed once per folder: e.g. ".gemini/tmp/proj/a" and ".gemini/tmp/proj/b"
    // both land under the one name picked for "proj", and the registry is read once.
    if (added) it->second = geminiFolderFor(home, localDir, folder);
    return std::string(kGeminiTmp) + it->second + rest;
  };
  p.placed = true;
  // Runs after the unpack, so the named folders exist and can take their markers; it stops at the
  // first failure.
  p.finish = [=]() -> Status {
    for (const auto& [from, to] : *named) {
      if (auto st = recordGeminiFolder(home, localDir, to); !st) return st;
    }
    return {};
  };
  return p;
}

}  // namespace

Placement placementOf(const std::string& localDir, const api::Session& s, const std::string& home) {
  // Project-based sessions are written into localDir itself, so only home-based ones need a
  // rename.
  if (s.Base != agents::kBaseHome) return {};
  // remapHome gives none when both paths already munge to the same folder, and the entries then
  // land unchanged.
  if (s.Agent == "claude") return {remapHome(localDir, s), nullptr, true};
  // Any other agent gets an unplaced placement with no rename, which makes restore log a verbatim
  // restore unless rows went into a database.
  if (s.Agent != "gemini" && s.Agent != "cursor") return {};
  if (s.Project.empty() || localDir.empty()) return {};
  // Same project path on both machines: the folders already carry the right names.
  if (s.Project == localDir) return {std::nullopt, nullptr, true};
  if (s.Agent == "gemini") return geminiPlacement(home, localDir, s);
  if (s.Agent == "cursor") {
    // The chats folder is keyed by the project hash; the projects folder pair is added only when
    // the two flattened names differ.
    std::vector<std::pair<std::string, std::string>> pairs = {
        {".cursor/chats/" + agents::CursorProjectHash(s.Project) + "/",
         ".cursor/chats/" + agents::CursorProjectHash(localDir) + "/"}};
    std::string from = agents::CursorProjectsName(s.Project);
    std::string to = agents::CursorProjectsName(localDir);
    if (from != to)
      pairs.emplace_back(".cursor/projects/" + from + "/", ".cursor/projects/" + to + "/");
    return {prefixRename(std::move(pairs)), nullptr, true};
  }
  return {};
}

Result<archive::Confinement> confinementOf(const api::Session& s, const std::string& home) {
  auto storage = agents::SessionStorageOf(s.Agent, home);
  if (!storage) return wrapErr(storage.error(), "refusing to restore a {} session", s.Agent);
  // A session whose recorded base disagrees with where this agent keeps its sessions is refused
  // before anything is unpacked.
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
  // Returns none, so entries are unpacked as files, unless this is a home-based opencode session,
  // there is a home directory and the database lies below dest.
  if (s.Agent != "opencode" || s.Base != agents::kBaseHome || home.empty()) return std::nullopt;
  const std::string database = agents::OpencodeDatabasePath(home);
  auto prefix = paths::rel(dest, database);
  // The prefix is the database path relative to dest; a path that leaves dest means the entries
  // cannot be below it.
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
                                        const std::string& localProject,
                                        const archive::Budget& budget) {
  // An unknown agent or a base mismatch returns here, before any byte of the body is read.
  auto confinement = confinementOf(s, home);
  if (!confinement) return fail(confinement.error());
  archive::UnpackOptions opts;
  opts.force = force;
  if (rename) opts.rename = *rename;
  opts.confinement = std::move(*confinement);
  opts.handler = opencodeRows(s, dest, home, localProject, force);
  opts.budget = budget;
  auto source =
      archive::Source::callback([&body](char* buf, size_t cap) { return body.read(buf, cap); });
  auto unpacked = archive::UnpackRemap(source, dest, opts);
  // Only a too-large refusal gets the agent and session id added; other errors pass through as the
  // unpacker gave them.
  if (!unpacked && unpacked.error().is(ErrorKind::TooLarge)) {
    return wrapErr(unpacked.error(), "refusing to restore {} session {}", s.Agent, s.SessionID);
  }
  return unpacked;
}

Result<int> Daemon::restore(const std::string& localDir, const api::Session& s) {
  std::string dest;
  Placement placement;
  if (s.Base == agents::kBaseHome) {
    // Without a home directory there is nowhere a home-based session may go; the session
    // stays unmarked and a later run with a home directory restores it.
    if (home.empty()) {
      return fail(ErrorKind::Invalid, "no home directory to restore a home-based session into");
    }
    dest = home;
    placement = placementOf(localDir, s, home);
  } else if (s.Base == agents::kBaseProject) {
    dest = localDir;
  } else {
    return fail(ErrorKind::Invalid, "unknown archive base {}", quote(s.Base));
  }

  // The download starts only once a destination is known, so a session with an unknown base costs
  // no transfer.
  auto body = client->Download(s.ID);
  if (!body) return fail(body.error());
  // force is false, so files already present here stay and are counted in skipped.
  auto unpacked = unpackSession(*body, s, dest, home, /*force=*/false, placement.rename, localDir,
                                restoreBudget);
  if (!unpacked) return fail(unpacked.error());
  // finish runs only after a successful unpack; if it fails, the restore fails and the session
  // stays unmarked for a later pass.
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
  // A result of 0 means every file was already present; reconcile then marks the session without
  // counting it.
  return unpacked->written;
}

std::vector<const api::Session*> Daemon::toReconcile(const std::string& dir,
                                                     const std::string& projectID,
                                                     const std::vector<api::Session>& sessions) {
  std::vector<const api::Session*> out;
  std::optional<std::string> localRepo;  // asked of git only when a session has a repo
  for (const auto& s : sessions) {
    // Sessions of other projects and this host's own pushes are never restored.
    if (s.ProjectID != projectID || s.Host == host) continue;
    // Only an entry marked true skips the session; an entry present but false is tried again.
    if (auto it = state.Restored.find(s.ID); it != state.Restored.end() && it->second) continue;
    if (!s.Repo.empty()) {
      // Git is asked at most once per call, and only if some session names a repo: through the
      // pass's identity cache when there is one, else directly.
      if (!localRepo) {
        localRepo = passes ? passes->identities.lookup(dir).Repo : gitrepo::Identity(dir).Repo;
      }
      // A directory without a repo identity accepts sessions of any repo; with local repo A, a
      // session of repo B is skipped.
      if (!localRepo->empty() && *localRepo != s.Repo) continue;
    }
    // The pointers refer into sessions and stay valid only while that vector lives unchanged.
    out.push_back(&s);
  }
  return out;
}

int Daemon::reconcile(const std::string& dir, const std::string& projectID,
                      const std::vector<api::Session>& sessions) {
  takeState();
  int restored = 0;
  // One time serves both the retry window check and the time recorded for new refusals.
  const auto now = std::chrono::steady_clock::now();
  for (const api::Session* sp : toReconcile(dir, projectID, sessions)) {
    const api::Session& s = *sp;
    if (passes) {
      auto it = passes->refused.find(s.ID);
      // A refused archive is skipped while its SHA-256 is unchanged and the retry interval has not
      // passed; a new archive is tried at once.
      if (it != passes->refused.end() && it->second.sha256 == s.SHA256 &&
          now - it->second.at < kRefusedRestoreRetry) {
        continue;
      }
    }
    auto written = restore(dir, s);
    // A failed restore is logged and left unmarked, so a later pass tries it again.
    if (!written) {
      logf("reconcile {}: {}: {}", projectID, shortID(s.ID), written.error().message());
      // Only too-large refusals are remembered, with the archive's digest and time, so the same
      // archive is not downloaded on every pass.
      if (passes && written.error().is(ErrorKind::TooLarge)) {
        passes->refused[s.ID] = PassMemory::Refusal{s.SHA256, now};
      }
      continue;
    }
    // Success forgets any earlier refusal.
    if (passes) passes->refused.erase(s.ID);
    // Marked even when nothing was written, so an archive whose files were all present is not
    // downloaded again.
    state.Restored[s.ID] = true;
    state.markChanged();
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
  // Lists with empty arguments; toReconcile then picks by project id, host, restore mark and repo.
  auto sessions = c.List("", "", "", "");
  if (!sessions) return fail(sessions.error());
  int n = d->reconcile(dir, projectID, *sessions);
  // Saved even when nothing was restored; a single session's restore error is only logged and does
  // not fail the call.
  if (auto st = d->state.Save(); !st) return fail(st.error());
  return n;
}

}  // namespace kavel::daemon
