// The agents described as data (the built-in table and the same keys in agents.json):
// discovery of each agent's public layout, the homes their environment variables move,
// and the restore side: the project-named folder renamed, the recorded project path
// replaced, the resume index brought up to date.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agents/builtin.h"
#include "agents/custom.h"
#include "agents/placement.h"
#include "agents/scan.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ScopedEnv;
using testing::writeFile;

// The two paths end in the same last component, so a match on "app" alone would wrongly find
// kProject's sessions under kOther.
constexpr std::string_view kProject = "/work/src/app";
constexpr std::string_view kOther = "/elsewhere/app";

// Each record is serialised compactly and ended with a newline, so concatenated calls build a
// JSONL body one record per line.
std::string jsonLine(const nlohmann::json& j) { return j.dump() + "\n"; }

// Kimi session folders in these tests are named by CursorProjectHash of the project path, so this
// gives the folder name for a path.
std::string md5Of(std::string_view p) { return CursorProjectHash(p); }

// The home-moving variables of the described agents, unset so that the machine's own
// settings do not leak in.
class DescribedTest : public testing::HomeFixture {
 protected:
  ScopedEnv pi_{"PI_CODING_AGENT_DIR", std::nullopt};
  ScopedEnv qwen_{"QWEN_RUNTIME_DIR", std::nullopt};
  ScopedEnv kimi_{"KIMI_SHARE_DIR", std::nullopt};
  ScopedEnv copilot_{"COPILOT_HOME", std::nullopt};

  // An empty project asks Detect for every session of the agent rather than one project's; the
  // filter list always holds just the one agent.
  Detection detect(std::string_view agent, std::string_view project) {
    return Detect({std::string(agent)}, home(), std::string(project));
  }
  // A missing file reads as "<missing>", so the comparisons that follow fail with a visible value
  // instead of stopping the test.
  std::string read(const std::string& path) { return fs::readFile(path).value_or("<missing>"); }
};

// Checks the order of the described table, that every name in it is also a built-in name, and that
// agents.json cannot reuse one of them.
TEST_F(DescribedTest, TableLoadsWholeAndItsNamesAreBuiltIn) {
  std::vector<std::string> names;
  for (const auto& c : DescribedAgents()) names.push_back(c.AgentName);
  EXPECT_EQ(names, (std::vector<std::string>{"pi", "qwen", "kimi", "copilot", "droid"}));
  const auto& builtin = BuiltinNames();
  for (const auto& n : names) {
    EXPECT_NE(std::find(builtin.begin(), builtin.end(), n), builtin.end()) << n;
  }
  // An entry that is otherwise well formed is still rejected, only because its name is a described
  // agent's; LoadCustom returns no agent and exactly one warning.
  writeFile(agentsFile(), R"([{"name":"qwen","sessions":"~/.q/*"}])");
  auto l = LoadCustom();
  EXPECT_TRUE(l.agents.empty());
  ASSERT_EQ(l.warnings.size(), 1u);
  EXPECT_EQ(l.warnings[0],
            "custom agents: \"qwen\" overrides a built-in agent name; entry skipped");
}

// One session per agent, in the agent's own layout for kProject.
struct Layout {
  // The name passed to Detect as the filter.
  std::string agent;
  // Each pair is a path under the home and the exact bytes written there; index files such as
  // kimi.json are listed here too.
  std::vector<std::pair<std::string, std::string>> files;  // relative to home
  // The SessionID that detection is expected to report.
  std::string id;
  // The Title expected from this layout, taken from the first user text or, for droid, from the
  // recorded title.
  std::string title;
  // How many files the detected session lists; this can differ from files.size(). Kimi writes four
  // files but expects three, because kimi.json is not part of the session. Copilot expects two:
  // events plus a checkpoint.
  size_t sessionFiles;
};

// Each agent keys the project differently. Pi wraps a dashed path in "--", qwen uses
// MungeClaudePath and droid a single-dash form. Kimi uses a hash folder plus a work_dirs entry in
// kimi.json. Copilot uses only the cwd inside session.start. Leading records such as pi's
// model_change or qwen's telemetry line come before the user message that gives the title.
std::vector<Layout> layouts() {
  const std::string p(kProject);
  return {
      {"pi",
       {{".pi/agent/sessions/--work-src-app--/2026-12-01T10-00-00-000Z_0b7f.jsonl",
         jsonLine({{"type", "session"}, {"version", 3}, {"id", "0b7f"}, {"cwd", p}}) +
             jsonLine({{"type", "model_change"}, {"id", "c1"}}) +
             jsonLine({{"type", "message"},
                       {"message",
                        {{"role", "user"},
                         {"content", {{{"type", "text"}, {"text", "fix the flaky test"}}}}}}})}},
       "0b7f",
       "fix the flaky test",
       1},
      {"qwen",
       {{".qwen/projects/" + MungeClaudePath(p) + "/chats/5d1c.jsonl",
         jsonLine(
             {{"sessionId", "5d1c"}, {"type", "system"}, {"cwd", p}, {"subtype", "ui_telemetry"}}) +
             jsonLine({{"sessionId", "5d1c"},
                       {"type", "user"},
                       {"cwd", p},
                       {"message", {{"role", "user"}, {"parts", {{{"text", "add a cache"}}}}}}})}},
       "5d1c",
       "add a cache",
       1},
      {"kimi",
       {{".kimi/sessions/" + md5Of(p) + "/7e9a/context.jsonl",
         jsonLine({{"role", "user"}, {"content", "rename it"}})},
        {".kimi/sessions/" + md5Of(p) + "/7e9a/wire.jsonl",
         jsonLine({{"type", "metadata"}, {"protocol_version", "1.3"}}) +
             jsonLine({{"timestamp", 1.5},
                       {"message",
                        {{"type", "TurnBegin"}, {"payload", {{"user_input", "rename it"}}}}}})},
        {".kimi/sessions/" + md5Of(p) + "/7e9a/subagents/s1/context.jsonl", "{}\n"},
        {".kimi/kimi.json",
         nlohmann::json({{"work_dirs", {{{"path", p}, {"kaos", "local"}}}}}).dump()}},
       "7e9a",
       "rename it",
       3},
      {"copilot",
       {{".copilot/session-state/9c2d/events.jsonl",
         jsonLine({{"type", "session.start"},
                   {"data", {{"sessionId", "9c2d"}, {"context", {{"cwd", p}}}}}}) +
             jsonLine({{"type", "user.message"}, {"data", {{"content", "write docs"}}}})},
        {".copilot/session-state/9c2d/checkpoints/001.json", "{}"}},
       "9c2d",
       "write docs",
       2},
      {"droid",
       {{".factory/sessions/-work-src-app/ab12.jsonl", jsonLine({{"type", "session_start"},
                                                                 {"id", "ab12"},
                                                                 {"title", "review the patch"},
                                                                 {"cwd", p}})}},
       "ab12",
       "review the patch",
       1},
  };
}

// The home is wiped before each agent so that one layout cannot satisfy another agent's detection.
TEST_F(DescribedTest, EachAgentsLayoutIsFoundForItsProjectAndInEveryProjectMode) {
  for (const auto& l : layouts()) {
    SCOPED_TRACE(l.agent);
    ASSERT_TRUE(fs::removeAll(home()));
    for (const auto& [rel, data] : l.files) writeFile(at(rel), data);
    // Both the named project and the empty "all projects" mode must report the same single session
    // with Project set to kProject.
    for (std::string_view project : {kProject, std::string_view()}) {
      auto d = detect(l.agent, project);
      EXPECT_TRUE(d.warnings.empty()) << d.warnings[0];
      ASSERT_EQ(d.sessions.size(), 1u) << project;
      const auto& s = d.sessions[0];
      EXPECT_EQ(s.SessionID, l.id);
      EXPECT_EQ(s.Project, kProject);
      EXPECT_EQ(s.Title, l.title);
      EXPECT_EQ(s.Base, kBaseHome);
      EXPECT_EQ(s.Files.size(), l.sessionFiles);
    }
    // The same layout must yield nothing when a different project is asked for.
    EXPECT_TRUE(detect(l.agent, kOther).sessions.empty());
  }
}

// Only the hash-named folder is written, with no kimi.json entry, so nothing on disk records the
// plain project path.
TEST_F(DescribedTest, KimiFolderWithoutAnIndexEntryHasNoProjectWhenScanningAll) {
  writeFile(at(".kimi/sessions/" + md5Of(kProject) + "/7e9a/context.jsonl"), "{}\n");
  auto all = detect("kimi", "");
  ASSERT_EQ(all.sessions.size(), 1u);
  EXPECT_EQ(all.sessions[0].Project, "");
  // The folder is still the project's when that project is asked for.
  ASSERT_EQ(detect("kimi", kProject).sessions.size(), 1u);
}

// Each described agent's home variable relocates its folder. Detection must then find files there,
// MovableHomeOf must report the new directory, and archive prefixes must still use the usual name.
TEST_F(DescribedTest, HomeVariablesMoveTheAgentsFolder) {
  struct Case {
    const char* var;
    std::string value;  // "~/..." or a path below the test's directory ("@/...")
    std::string agent;
    std::string file;  // relative to the moved folder
  };
  const std::string p(kProject);
  const std::vector<Case> cases{
      {"PI_CODING_AGENT_DIR", "~/cfg/pi", "pi", "sessions/--work-src-app--/x.jsonl"},
      {"PI_CODING_AGENT_DIR", "@/elsewhere/pi", "pi", "sessions/--work-src-app--/x.jsonl"},
      {"KIMI_SHARE_DIR", "~/share/kimi", "kimi", "sessions/" + md5Of(kProject) + "/7e9a/c.jsonl"},
      {"COPILOT_HOME", "@/copilot", "copilot", "session-state/9c2d/events.jsonl"},
      {"QWEN_RUNTIME_DIR", "@/rt", "qwen", "projects/" + MungeClaudePath(p) + "/chats/5d1c.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ASSERT_TRUE(fs::removeAll(home()));
    // "~/" values resolve under the temporary home, while "@/" values resolve under the test
    // directory outside the home.
    std::string dir = c.value.starts_with("~/") ? at(c.value.substr(2))
                                                : paths::join(tmp_.path(), c.value.substr(2));
    // Tilde values are exported literally, so the code under test must expand "~/" itself; "@/"
    // values are exported as absolute paths.
    ScopedEnv env(c.var, c.value.starts_with("~/") ? c.value : dir);
    // Copilot records its cwd under data.context of a session.start event; the other agents here
    // accept a plain session record with a top-level cwd.
    nlohmann::json start =
        c.agent == "copilot"
            ? nlohmann::json{{"type", "session.start"}, {"data", {{"context", {{"cwd", p}}}}}}
            : nlohmann::json{{"type", "session"}, {"cwd", p}};
    writeFile(paths::join(dir, c.file), jsonLine(start));
    auto d = detect(c.agent, kProject);
    ASSERT_EQ(d.sessions.size(), 1u);
    EXPECT_EQ(d.sessions[0].Files, std::vector<std::string>{paths::join(dir, c.file)});
    auto moved = MovableHomeOf(c.agent, home());
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->dir, dir);
    // Inside an archive the files keep the names of the folder's usual place.
    auto storage = SessionStorageOf(c.agent, home());
    ASSERT_TRUE(storage.has_value());
    // Keeps the first path component with its slash, e.g. "sessions/" from
    // "sessions/--work-src-app--/x.jsonl", so the expected prefix is the folder name plus that
    // component.
    std::string under = c.file.substr(0, c.file.find('/') + 1);
    EXPECT_EQ(storage->Prefixes, std::vector<std::string>{moved->name + "/" + under});
  }
  // A relative value names no one place: the usual folder is used.
  ScopedEnv relative("PI_CODING_AGENT_DIR", "rel/pi");
  // With the relative value set, pi falls back to .pi/agent under the home.
  EXPECT_EQ(MovableHomeOf("pi", home())->dir, at(".pi/agent"));
  // An agent without a home variable has no movable home at all.
  EXPECT_FALSE(MovableHomeOf("aider", home()).has_value());
}

// Placement maps archived paths from the recorded project to the local one, and its finish step
// rewrites recorded paths and updates indexes.
TEST_F(DescribedTest, RestoreRenamesTheProjectFolderAndRecordsTheLocalProject) {
  const std::string from(kProject), to(kOther);
  auto p = PlacementOf("qwen", kBaseHome, from, to, home());
  ASSERT_TRUE(p.rename && p.finish);
  EXPECT_TRUE(p.placed);
  const std::string src = ".qwen/projects/" + MungeClaudePath(from) + "/chats/";
  const std::string dst = ".qwen/projects/" + MungeClaudePath(to) + "/chats/";
  // Paths outside the project-named folder come back unchanged.
  EXPECT_EQ(p.rename(".qwen/settings.json"), ".qwen/settings.json");
  // A transcript already here is the user's and keeps its bytes.
  const std::string kept = jsonLine({{"cwd", from}, {"type", "user"}});
  // This file sits at the destination before the renames are asked for; after finish it must still
  // hold its original cwd.
  writeFile(at(dst + "old.jsonl"), kept);
  // The mapping itself is purely by name: both transcripts get the destination folder, whether or
  // not a file already exists there.
  for (std::string name : {"new.jsonl", "old.jsonl"}) {
    EXPECT_EQ(p.rename(src + name), dst + name);
  }
  // The second record's cwd only shares from as a prefix, and the old path appears under another
  // key, so both must survive the rewrite untouched.
  const std::string other = jsonLine({{"cwd", from + "2"}, {"note", from}});
  writeFile(at(dst + "new.jsonl"), jsonLine({{"cwd", from}, {"type", "user"}}) + other);
  ASSERT_TRUE(p.finish().has_value());
  EXPECT_EQ(read(at(dst + "new.jsonl")), jsonLine({{"cwd", to}, {"type", "user"}}) + other);
  EXPECT_EQ(read(at(dst + "old.jsonl")), kept);

  // Kimi CLI: the work directory joins kimi.json once, beside the entries already there.
  writeFile(at(".kimi/kimi.json"),
            R"({"work_dirs":[{"path":"/x","kaos":"local","last_session_id":"s"}],"extra":1})");
  auto k = PlacementOf("kimi", kBaseHome, from, to, home());
  ASSERT_TRUE(k.rename && k.finish);
  EXPECT_EQ(k.rename(".kimi/sessions/" + md5Of(from) + "/7e9a/wire.jsonl"),
            ".kimi/sessions/" + md5Of(to) + "/7e9a/wire.jsonl");
  // Calling finish a second time must not add a second entry; the array stays at two.
  ASSERT_TRUE(k.finish().has_value());
  ASSERT_TRUE(k.finish().has_value());
  auto doc = nlohmann::json::parse(read(at(".kimi/kimi.json")));
  EXPECT_EQ(doc["extra"], 1);
  ASSERT_EQ(doc["work_dirs"].size(), 2u);
  EXPECT_EQ(doc["work_dirs"][1]["path"], to);
  EXPECT_EQ(doc["work_dirs"][1]["kaos"], "local");
  // The new entry carries path and kaos but no last_session_id, unlike the entry already there.
  EXPECT_TRUE(doc["work_dirs"][1]["last_session_id"].is_null());
  // One Kimi cannot read is not replaced.
  writeFile(at(".kimi/kimi.json"), "[1]");
  EXPECT_FALSE(k.finish().has_value());
  EXPECT_EQ(read(at(".kimi/kimi.json")), "[1]");

  // A session of no project, or a restore for no local directory, is not placed.
  EXPECT_FALSE(PlacementOf("pi", kBaseHome, "", to, home()).placed);
  EXPECT_FALSE(PlacementOf("pi", kBaseHome, from, "", home()).placed);
}

// Only a record whose named key equals the old path exactly is changed. Whitespace after the colon
// is tolerated. A longer path sharing the prefix, or the path under another key, is kept. File
// mode and modification time survive, and the directory ends with no extra file.
TEST_F(DescribedTest, RewriteReplacesOnlyTheRecordedProjectAndKeepsTheRest) {
  const std::string f = at("t.jsonl");
  // The last record has no trailing newline, so the rewrite must also keep the missing final
  // newline.
  const std::string body =
      "{\"cwd\":\"/a/p\",\"x\":1}\n{\"cwd\": \"/a/p\"}\n{\"cwd\":\"/a/p2\"}\n{\"dir\":\"/a/p\"}";
  writeFile(f, body);
  // A non-default mode and an old mtime are set first, so that preserving them is actually
  // observable.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  testing::setMtime(f, 1000);
  ASSERT_TRUE(RewriteRecordedProject(f, "cwd", "/a/p", "/b/q").has_value());
  EXPECT_EQ(
      read(f),
      "{\"cwd\":\"/b/q\",\"x\":1}\n{\"cwd\": \"/b/q\"}\n{\"cwd\":\"/a/p2\"}\n{\"dir\":\"/a/p\"}");
  auto info = fs::stat(f);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_EQ(info->modTime, testing::unixTime(1000));
  auto listing = fs::listDir(home());
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->size(), 1u);  // no temporary file left behind

  // A link is not written through.
  testing::symlinkTo(f, at("link.jsonl"));
  EXPECT_FALSE(RewriteRecordedProject(at("link.jsonl"), "cwd", "/b/q", "/c").has_value());
  EXPECT_EQ(read(f).substr(0, 15), "{\"cwd\":\"/b/q\",\"");
}

// A valid agents.json entry gets the same features as the described agents: a moved home, header
// fields for project and id, a {dashed} folder pattern and remapping on restore.
TEST_F(DescribedTest, AgentsFileEntriesUseTheSameLanguage) {
  // Entries b1 to b6 each break exactly one rule, and each must be skipped with its own warning,
  // in file order.
  writeFile(agentsFile(), R"([
    {"name":"tool","sessions":"~/.tool/log/{dashed}/*.jsonl","home_env":"TOOL_HOME",
     "home_dir":"~/.tool","head":{"project":"cwd","id":"sid"},"remap_project":true},
    {"name":"b1","sessions":"~/.b/x","home_env":"B_HOME"},
    {"name":"b2","sessions":"~/.b/x","home_dir":"/abs"},
    {"name":"b3","sessions":"~/.c/x","home_dir":"~/.b"},
    {"name":"b4","sessions":"~/.b/x","remap_project":true},
    {"name":"b5","sessions":"~/.b/x","home_dir":"~/.b","index":"nope"},
    {"name":"b6","sessions":"~/.b/x","home_dir":"~/.b","home_env":"lower"}
  ])");
  auto l = LoadCustom();
  ASSERT_EQ(l.agents.size(), 1u);
  EXPECT_EQ(l.warnings, (std::vector<std::string>{
                            "custom agents: \"b1\": home_env needs a home_dir",
                            "custom agents: \"b2\": home_dir \"/abs\" must be a plain directory "
                            "under ~/",
                            "custom agents: \"b3\": sessions must lie inside home_dir \"~/.b\"",
                            "custom agents: \"b4\": remap_project needs head.project",
                            "custom agents: \"b5\": index \"nope\" is not one kavel knows",
                            "custom agents: \"b6\": home_env \"lower\" is not an environment "
                            "variable name",
                        }));
  // TOOL_HOME relocates ~/.tool, so the session is written under t/log, with {dashed} for
  // /work/src/app becoming "-work-src-app".
  ScopedEnv moved("TOOL_HOME", at("t"));
  writeFile(at("t/log/-work-src-app/s.jsonl"),
            jsonLine({{"sid", "s-1"}, {"cwd", std::string(kProject)}}));
  auto d = detect("tool", "");
  ASSERT_EQ(d.sessions.size(), 1u);
  EXPECT_EQ(d.sessions[0].SessionID, "s-1");
  EXPECT_EQ(d.sessions[0].Project, kProject);
  auto p = PlacementOf("tool", kBaseHome, std::string(kProject), std::string(kOther), home());
  ASSERT_TRUE(p.rename);
  // Archive paths keep the usual .tool location, and only the dashed project folder changes to
  // kOther's form.
  EXPECT_EQ(p.rename(".tool/log/-work-src-app/s.jsonl"), ".tool/log/-elsewhere-app/s.jsonl");
}

}  // namespace
}  // namespace kavel::agents
