// Where each agent's sessions live, so that restoring an archive from the server can refuse
// any entry that would land elsewhere (a dot file in home, an ssh key, a shell profile).

#include <fmt/format.h>

#include <algorithm>

#include "agents/agents.h"
#include "agents/builtin.h"
#include "agents/codex_state.h"
#include "agents/custom.h"
#include "agents/opencode_db.h"
#include "agents/scan.h"
#include "platform/glob.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

bool literalSegment(std::string_view seg) {
  return !glob::hasMeta(seg) && !findPlaceholder(seg).has_value();
}

// The fixed part of a custom sessions pattern: its leading directories without wildcards or
// placeholders, or the whole path when nothing in it varies.
// Named as inside an archive: a folder that home_env moves keeps its home_dir names there.
Result<SessionStorage> customStorage(const Custom& c) {
  std::string_view sessions = c.Sessions;
  SessionStorage st;
  if (sessions.starts_with("~/")) {
    st.Base = kBaseHome;
    sessions.remove_prefix(2);
  } else {
    st.Base = kBaseProject;
  }
  std::string cleaned = paths::clean(sessions);
  if (!paths::isLocal(cleaned) || cleaned == ".") {
    return fail(ErrorKind::Invalid, "sessions pattern {} of agent {} leaves its base directory",
                quote(c.Sessions), quote(c.AgentName));
  }
  std::vector<std::string> segs = split(cleaned, '/');
  size_t fixed = 0;
  while (fixed < segs.size() && literalSegment(segs[fixed])) ++fixed;
  if (fixed == segs.size()) {
    // A literal pattern names one file or one directory.
    st.Prefixes = {cleaned, cleaned + "/"};
    return st;
  }
  if (fixed == 0) {
    return fail(ErrorKind::Invalid, "sessions pattern {} of agent {} has no fixed directory",
                quote(c.Sessions), quote(c.AgentName));
  }
  segs.resize(fixed);
  st.Prefixes = {join(segs, "/") + "/"};
  return st;
}

}  // namespace

bool SessionStorage::Admits(std::string_view rel) const {
  std::string_view r = rel;
  if (r.ends_with('/')) r.remove_suffix(1);  // a directory entry
  if (r.empty() || !paths::isLocal(r) || paths::clean(r) != r) return false;
  return std::any_of(Prefixes.begin(), Prefixes.end(), [&](const std::string& p) {
    if (!p.ends_with('/')) return r == p;
    return paths::withinPattern(std::string_view(p).substr(0, p.size() - 1), r);
  });
}

Result<SessionStorage> SessionStorageOf(std::string_view agent, const std::string& home) {
  if (agent == "claude")
    return SessionStorage{std::string(kBaseHome),
                          {".claude/projects/", ".claude/todos/", ".claude/file-history/"}};
  if (agent == "codex") {
    // The thread's row of Codex's state database travels below the database's name, which
    // is read into the database, never written as a file (see CodexThreadEntry).
    return SessionStorage{std::string(kBaseHome),
                          {".codex/sessions/", ".codex/archived_sessions/",
                           fmt::format(".codex/{}/", kCodexStateFile)}};
  }
  if (agent == "gemini") return SessionStorage{std::string(kBaseHome), {".gemini/tmp/"}};
  if (agent == "cursor") {
    return SessionStorage{std::string(kBaseHome),
                          {".cursor/chats/", ".cursor/projects/*/agent-transcripts/"}};
  }
  if (agent == "opencode") {
    std::string storage = paths::join(opencodeDataDir(home), "storage");
    auto rel = paths::rel(home, storage);
    if (!rel || !paths::isLocal(*rel) || *rel == ".") {
      return fail(ErrorKind::Invalid, "opencode storage {} is outside the home directory",
                  quote(storage));
    }
    // The session exports below opencode.db are read into the database, never written as
    // files (see OpencodeExportEntry).
    auto db = paths::rel(home, OpencodeDatabasePath(home));
    return SessionStorage{std::string(kBaseHome), {*rel + "/", *db + "/"}};
  }
  if (agent == "aider") {
    SessionStorage st{std::string(kBaseProject), {}};
    for (auto name : aiderHistoryFiles()) st.Prefixes.emplace_back(name);
    return st;
  }
  if (auto c = DescriptionOf(agent)) return customStorage(*c);
  return fail(ErrorKind::NotFound, "no known session storage for agent {}", quote(agent));
}

}  // namespace kavel::agents
