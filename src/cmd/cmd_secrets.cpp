// kavel secrets: what a push would mask in the local sessions. Lists where each value is
// (agent, session, file, line), its kind and its fingerprint, never the value itself.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/project_dir.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/table.h"
#include "platform/text.h"
#include "secrets/files.h"
#include "secrets/mask.h"

namespace kavel::cmd {

namespace {

// One finding for output; a file that yields several values gives several rows.
struct Row {
  std::string agent, session, file;
  uint64_t line = 0;  // 0: a file kavel cannot mask, which a push holds back
  std::string kind, fingerprint;
};

// The export of a session kept in an agent's database, in a temporary file removed again.
class ExportFile {
 public:
  // Only removes a file that write got as far as creating, so an object never written removes
  // nothing.
  ~ExportFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // mkostemp fills in the XXXXXX of tmpl in place, and path_ is set before the export so the
  // destructor removes the file even when the export fails. The file is always closed; an export
  // error is returned ahead of a close error.
  Status write(const agents::LocalSession& s) {
    std::string tmpl = paths::join(tempDir(), "kavel-secrets-XXXXXX");
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(sysError("create temporary file", tmpl, errno));
    path_ = tmpl;
    fs::File out(fd, tmpl);
    auto written = agents::ExportDatabaseSession(
        s, [&](std::string_view chunk) { return out.writeAll(chunk.data(), chunk.size()); });
    auto closed = out.close();
    if (!written) return written;
    return closed;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Appends a row for every value the masker finds in the session. A database session is scanned
// through a temporary export and shown under its first file's path; a file session has each of its
// files scanned, shown relative to BaseDir when that works.
Status scanSession(const agents::LocalSession& s, const secrets::Masker& masker,
                   std::vector<Row>& rows) {
  auto visitFile = [&](const std::string& path, const std::string& shown) -> Status {
    auto scan = secrets::ScanFile(
        path, masker, [&](uint64_t line, const secrets::Hit& h, std::string_view) {
          rows.push_back(Row{s.Agent, s.SessionID, shown, line,
                             std::string(secrets::KindName(h.kind)), h.fingerprint});
        });
    if (!scan) return fail(scan.error());
    if (scan->binary) {
      for (size_t i = rows.size() - scan->hits; i < rows.size(); ++i) rows[i].line = 0;
    }
    return {};
  };
  // A database session is exported once and scanned once; its file list is not walked.
  if (!s.Database.empty()) {
    ExportFile exported;
    if (auto st = exported.write(s); !st) return st;
    auto rel = paths::rel(s.BaseDir, s.Files.at(0));
    return visitFile(exported.path(), rel ? *rel : s.Files.at(0));
  }
  for (const auto& f : s.Files) {
    auto rel = paths::rel(s.BaseDir, f);
    if (auto st = visitFile(f, rel ? *rel : f); !st) {
      if (st.error().is(ErrorKind::NotFound)) continue;  // gone since detection
      return st;
    }
  }
  return {};
}

}  // namespace

Status cmdSecrets(const Args& args) {
  FlagSet fs("secrets");
  std::string agentList, project;
  bool allProjects = false, asJson = false;
  fs.stringVar(&agentList, "agent", "", "comma-separated agents to scan (default: all)");
  fs.stringVar(&project, "project", "", "project directory (default: current directory)");
  fs.boolVar(&allProjects, "all-projects", false, "scan sessions from every project");
  fs.boolVar(&asJson, "json", false, "print the findings as a JSON array");
  if (auto st = fs.parse(args); !st) return st;

  auto home = homeDir();
  if (!home) return fail(home.error());
  auto scanned = scanProject(project, allProjects);
  if (!scanned) return fail(scanned.error());
  project = *scanned;
  std::vector<std::string> filter;
  if (!agentList.empty()) filter = split(agentList, ',');

  auto cfg = client::configPath();
  if (!cfg) return fail(cfg.error());
  std::vector<std::string> warnings;
  secrets::Policy policy = secrets::LoadPolicy(*cfg, warnings);
  for (const auto& w : warnings) warnf(w);
  // Whether masking was off is taken before it is forced on, for the warning after the scan.
  const bool off = !policy.mask;
  policy.mask = true;  // list what masking would find, also while it is off
  // The fingerprints come from a key kept beside the config file, created when missing, so the
  // same value gets the same fingerprint across runs.
  auto key = secrets::LoadOrCreateKey(secrets::KeyPathFor(*cfg));
  if (!key) return wrapErr(key.error(), "fingerprint key");
  const secrets::Masker masker(std::move(policy), std::move(*key));

  agents::Detection found = agents::Detect(filter, *home, project, nullptr, client::LinkedDirs());
  for (const auto& w : found.warnings) warnf(w);

  std::vector<Row> rows;
  size_t sessions = 0;
  // A session that fails is warned about and skipped; rows it added before the failure stay in the
  // output.
  for (const auto& s : found.sessions) {
    size_t before = rows.size();
    if (auto st = scanSession(s, masker, rows); !st) {
      warnf(fmt::format("{} {}: {}", s.Agent, s.SessionID, st.error().message()));
    }
    // Counts only sessions with at least one finding, for the closing total.
    if (rows.size() > before) ++sessions;
  }
  if (off) {
    warnf(
        "masking is off (KAVEL_REDACT or \"redact\" in config.json): a push sends these values "
        "as they are");
  }

  std::string out;
  if (asJson) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
      nlohmann::ordered_json j;
      j["agent"] = r.agent;
      j["session_id"] = r.session;
      j["file"] = r.file;
      j["line"] = r.line;
      j["kind"] = r.kind;
      j["fingerprint"] = r.fingerprint;
      j["held_back"] = r.line == 0;
      arr.push_back(std::move(j));
    }
    // Invalid UTF-8 in a name is replaced instead of making dump throw.
    out = arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else if (rows.empty()) {
    // The count here is every detected session, since none gave a finding.
    out = fmt::format("no secrets found in {} sessions\n", found.sessions.size());
  } else {
    Table table;
    table.row({"AGENT", "SESSION", "FILE", "LINE", "KIND", "FINGERPRINT"});
    for (const auto& r : rows) {
      table.row({r.agent, truncateRunes(r.session, 12), r.file,
                 r.line == 0 ? "held back" : std::to_string(r.line), r.kind, r.fingerprint});
    }
    out = table.render();
    out += fmt::format("{} {} in {} {} would be masked\n", rows.size(),
                       rows.size() == 1 ? "value" : "values", sessions,
                       sessions == 1 ? "session" : "sessions");
  }
  // A short write or a failed flush is reported as an I/O error with the errno text.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail(ErrorKind::IO, "write: {}", errnoText(errno));
  }
  return {};
}

}  // namespace kavel::cmd
