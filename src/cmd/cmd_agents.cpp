// kavel agents (also "detect"): the sessions that agent discovery finds on this machine.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "agents/codex_state.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/project_dir.h"
#include "cmd/redaction.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace kavel::cmd {

namespace {

std::string orDash(std::string s) { return s.empty() ? "-" : s; }

}  // namespace

Status cmdAgents(const Args& args) {
  FlagSet fs("agents");
  std::string agentList, project;
  bool allProjects = false;
  fs.stringVar(&agentList, "agent", "", "comma-separated agents to scan (default: all)");
  fs.stringVar(&project, "project", "", "project directory (default: current directory)");
  fs.boolVar(&allProjects, "all-projects", false, "scan sessions from every project");
  if (auto st = fs.parse(args); !st) return st;

  auto home = homeDir();
  if (!home) return fail(home.error());

  auto scanned = scanProject(project, allProjects);
  if (!scanned) return fail(scanned.error());
  project = *scanned;

  std::vector<std::string> filter;
  if (!agentList.empty()) filter = split(agentList, ',');

  agents::Detection found = agents::Detect(filter, *home, project, nullptr, client::LinkedDirs());
  for (const auto& w : found.warnings) warnf(w);
  // Codex lists its threads from its own database: when Codex's sessions are here but that
  // database is of a version kavel cannot write to, restores here will not show in
  // `codex resume`, which the user learns now rather than after a restore.
  if (std::any_of(found.sessions.begin(), found.sessions.end(),
                  [](const agents::LocalSession& s) { return s.Agent == "codex"; })) {
    if (std::string notice = agents::CodexStateNotice(*home); !notice.empty()) {
      warnf("codex: " + notice);
    }
  }

  if (found.sessions.empty()) {
    std::printf("no sessions found (agents scanned: %s)\n", join(agents::Names(), ", ").c_str());
    return {};
  }

  // A title is the start of a prompt, which may begin with a pasted key.
  const secrets::Masker& masker = displayMasker();

  Table table;
  table.row({"AGENT", "SESSION", "PROJECT", "TITLE", "FILES", "MODIFIED"});
  const Time reference = now();
  for (const auto& s : found.sessions) {
    table.row({s.Agent, truncateRunes(s.SessionID, 12), orDash(s.Project),
               orDash(truncateRunes(masker.MaskText(s.Title), 60)), std::to_string(s.Files.size()),
               humanTime(s.ModTime, reference)});
  }
  std::string out = table.render();
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail(ErrorKind::IO, "write table: {}", errnoText(errno));
  }
  return {};
}

}  // namespace kavel::cmd
