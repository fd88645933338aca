// The Gemini CLI and Cursor CLI detectors: project directories named by a hash of the path.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::writeFile;

// Fixture that lays out project folders under .gemini/tmp in the fixture's home and runs the
// Gemini detector; a failed detection fails the test but still yields an empty list, so the checks
// after it keep running.
class GeminiTest : public testing::HomeFixture {
 protected:
  // Maps a project folder name to its place in the default Gemini home, e.g. dir("short") is
  // home/.gemini/tmp/short.
  std::string dir(std::string_view name) { return at(fmt::format(".gemini/tmp/{}", name)); }
  // An empty project asks for every project folder; a path asks only for the folder that belongs
  // to it.
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = geminiDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
  // The title the detector gives a project directory holding logs.json with this content.
  std::string titleOf(std::string_view logs) {
    // Every call writes into the same hash folder for "/t", so each call replaces the previous
    // logs.json; "?" stands out in a failed comparison when no session came back.
    std::string d = dir(GeminiProjectHash("/t"));
    writeFile(d + "/logs.json", logs);
    auto got = detect("/t");
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? "?" : got[0].Title;
  }
};

TEST_F(GeminiTest, OneSessionPerProjectDirectory) {
  // The folder name is the hash of the exact project path, and the session ID is its first 12
  // characters.
  std::string hash = GeminiProjectHash("/home/u/app");
  writeFile(dir(hash) + "/logs.json",
            R"([{"type":"user","message":"first"},{"type":"model","message":"x"},)"
            R"({"type":"user","message":"second"}])");
  // A chat file is listed among the session's files; Files puts chats/c1.json before logs.json.
  writeFile(dir(hash) + "/chats/c1.json", "{}");
  testing::setMtime(dir(hash) + "/chats/c1.json", 7000);
  // A folder whose name is no hash still counts in all-projects mode, with its whole name as the
  // ID.
  writeFile(dir("short") + "/f", "");
  // Neither a folder holding only subfolders nor a plain file lying directly in tmp becomes a
  // session.
  testing::makeDir(dir("onlydirs/a/b"));
  writeFile(dir("onlydirs") + "/../loose-file", "");

  // Only the hash folder of this path matches. The title is the latest user message, "second";
  // model messages do not count.
  auto got = detect("/home/u/app");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Agent, "gemini");
  EXPECT_EQ(got[0].SessionID, hash.substr(0, 12));
  EXPECT_EQ(got[0].Project, "/home/u/app");
  EXPECT_EQ(got[0].Base, "home");
  EXPECT_EQ(got[0].Title, "second");
  EXPECT_EQ(got[0].Files,
            (std::vector<std::string>{dir(hash) + "/chats/c1.json", dir(hash) + "/logs.json"}));

  // Every hash directory in all-projects mode, without a project; an empty one is none.
  auto all = detect("");
  // Both sessions appear, but onlydirs does not, because it holds no files.
  EXPECT_EQ(ids(all), (std::vector<std::string>{hash.substr(0, 12), "short"}));
  for (const auto& s : all) EXPECT_EQ(s.Project, "");

  // Upper-case hex and a trailing slash name other directories.
  EXPECT_TRUE(detect("/home/u/app/").empty());
  std::string upper = GeminiProjectHash("/home/u/other");
  // Upper-casing the hex digits gives a folder name that the lower-case hash of the same path does
  // not match.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  writeFile(dir(upper) + "/f", "");
  EXPECT_TRUE(detect("/home/u/other").empty());
}

// The title is the latest user message that yields one: a "<cmd>" message, null entries and
// non-string messages are passed over. A non-object element, a top-level object, cut-off JSON or
// an empty list all give an empty title.
TEST_F(GeminiTest, TitleIsTheLatestPromptThatMakesOne) {
  struct Case {
    std::string logs, title;
  } cases[] = {
      {R"([{"type":"user","message":"a"},{"type":"user","message":"<cmd>"}])", "a"},
      {R"([{"type":"user","message":"a"},null,{"type":"user","message":7}])", "a"},
      {R"([{"type":"user","message":"a"},"text"])", ""},  // not a list of objects
      {R"({"type":"user","message":"a"})", ""},
      {R"([{"type":"user","message":"a"},)", ""},  // cut short
      {"[]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(titleOf(c.logs), c.title) << c.logs;
}

TEST_F(GeminiTest, LogsLargerThanTheLimitGiveNoTitle) {
  // head plus (kLineBufferMax - head.size() - 1) spaces plus "]" adds up to exactly kLineBufferMax
  // bytes, and a file of that size is still read.
  std::string head = R"([{"type":"user","message":"big"})";
  std::string logs = head;
  logs.reserve(kLineBufferMax + 2);
  logs.append(kLineBufferMax - head.size() - 1, ' ');
  logs.append("]");
  ASSERT_EQ(logs.size(), kLineBufferMax);
  EXPECT_EQ(titleOf(logs), "big");
  // The extra space keeps the JSON valid but makes it kLineBufferMax + 1 bytes, so the empty title
  // comes from the size alone.
  logs.insert(logs.size() - 1, " ");
  EXPECT_EQ(titleOf(logs), "");
}

// A FIFO named logs.json must not block the detector: the session gets no title, and Files lists
// only the regular chat file.
TEST_F(GeminiTest, PipeAsLogsGivesNoTitleAndNoHang) {
  std::string d = dir(GeminiProjectHash("/t"));
  writeFile(d + "/chat.json", "{}");
  ASSERT_EQ(::mkfifo((d + "/logs.json").c_str(), 0644), 0);
  auto got = detect("/t");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "");
  EXPECT_EQ(got[0].Files, std::vector<std::string>{d + "/chat.json"});
}

TEST_F(GeminiTest, NamedProjectFolders) {
  // A current project folder: named, its project path recorded beside the chats.
  std::string app = dir("app");
  // The recorded path ends in a newline, yet the session's project is the path without it.
  writeFile(app + "/.project_root", "/home/u/app\n");
  // The first user message holds only a session_context block and the second is a model reply; the
  // expected title "add a cache" comes from this chat even though a later-dated .jsonl chat lies
  // beside it.
  writeFile(app + "/chats/session-2025-06-01T10-00-aaaa.json",
            R"({"sessionId":"a","messages":[)"
            R"({"type":"user","content":[{"text":"<session_context>tree</session_context>"}]},)"
            R"({"type":"gemini","content":"hi"},{"type":"user","content":"add a cache"}]})");
  writeFile(app + "/chats/session-2025-06-02T10-00-bbbb.jsonl",
            R"({"sessionId":"b","projectHash":"x"})"
            "\n"
            R"({"type":"user","content":[{"text":"later chat"}]})"
            "\n");
  // A newer chat format only, in a folder of another project.
  std::string tool = dir("tool-1");
  // Written without a trailing newline; the project is still read.
  writeFile(tool + "/.project_root", "/srv/tool");
  // A chat whose only user message sits inside a "$set" record still gives the title "batch
  // prompt".
  writeFile(tool + "/chats/session-2025-06-03T10-00-cccc.jsonl",
            R"({"sessionId":"c"})"
            "\n"
            R"({"$set":{"messages":[{"type":"user","content":"batch prompt"}]}})"
            "\n");
  // A hash folder that records its path is confirmed by the digest; a false record is not.
  std::string hashed = dir(GeminiProjectHash("/home/u/lib"));
  // The recorded path hashes to the folder's own name, so the project is accepted and the old
  // logs.json supplies the title.
  writeFile(hashed + "/.project_root", "/home/u/lib");
  writeFile(hashed + "/logs.json", R"([{"type":"user","message":"old log"}])");
  std::string liar = dir(GeminiProjectHash("/home/u/x"));
  // This folder's name is the hash of /home/u/x, but it records /home/u/y; the record is refused,
  // so the project stays empty.
  writeFile(liar + "/.project_root", "/home/u/y");

  auto all = detect("");
  // Four sessions: app, tool-1 and the two hash folders.
  ASSERT_EQ(all.size(), 4u);
  // Keyed by session ID, so the checks do not depend on the order of sessions.
  std::map<std::string, std::pair<std::string, std::string>> got;  // id -> project, title
  for (const auto& s : all) got[s.SessionID] = {s.Project, s.Title};
  EXPECT_EQ(got["app"], std::make_pair(std::string("/home/u/app"), std::string("add a cache")));
  EXPECT_EQ(got["tool-1"], std::make_pair(std::string("/srv/tool"), std::string("batch prompt")));
  EXPECT_EQ(got[GeminiProjectHash("/home/u/lib").substr(0, 12)],
            std::make_pair(std::string("/home/u/lib"), std::string("old log")));
  EXPECT_EQ(got[GeminiProjectHash("/home/u/x").substr(0, 12)].first, "");

  auto one = detect("/home/u/app");
  ASSERT_EQ(ids(one), std::vector<std::string>{"app"});
  // The project record is listed first, then the two chat files.
  EXPECT_EQ(one[0].Files.size(), 3u);
  EXPECT_EQ(one[0].Files[0], app + "/.project_root");
  // Asking for the path the false record names finds nothing.
  EXPECT_TRUE(detect("/home/u/y").empty());
}

TEST_F(GeminiTest, UnlistableTopDirectoryIsAnError) {
  // A regular file where the tmp directory should be cannot be listed, so Detect returns an error
  // rather than an empty list.
  writeFile(at(".gemini/tmp"), "");
  EXPECT_FALSE(geminiDetector().Detect(home(), "").has_value());
}

// Fixture running the Cursor detector, with the same error handling as GeminiTest::detect.
class CursorTest : public testing::HomeFixture {
 protected:
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = cursorDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
};

TEST_F(CursorTest, OneSessionPerChatDirectory) {
  // Chats of one project live under the hash of its path; each subfolder that holds files is one
  // session.
  std::string p = at(".cursor/chats/" + CursorProjectHash("/home/u/app"));
  writeFile(p + "/chat-1/store.db", "1");
  writeFile(p + "/chat-1/sub/meta.json", "{}");
  writeFile(p + "/chat-2/store.db", "2");
  // A chat folder that holds only an empty subfolder gives no session.
  testing::makeDir(p + "/chat-empty/sub");
  writeFile(p + "/loose.json", "");  // not part of any session
  // A symlink to chat-2 adds no session of its own.
  testing::symlinkTo(p + "/chat-2", p + "/chat-link");
  // A chat under another project's hash shows up only in all-projects mode.
  writeFile(at(".cursor/chats/otherhash/chat-9/f"), "");

  auto got = detect("/home/u/app");
  ASSERT_EQ(ids(got), (std::vector<std::string>{"chat-1", "chat-2"}));
  // Files include files in nested subfolders, listed in path order.
  EXPECT_EQ(got[0].Files,
            (std::vector<std::string>{p + "/chat-1/store.db", p + "/chat-1/sub/meta.json"}));
  EXPECT_EQ(got[1].Files, std::vector<std::string>{p + "/chat-2/store.db"});
  EXPECT_EQ(got[0].Agent, "cursor");
  EXPECT_EQ(got[0].Project, "/home/u/app");
  EXPECT_EQ(got[0].Title, "");
  EXPECT_EQ(got[0].Base, "home");

  auto all = detect("");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"chat-1", "chat-2", "chat-9"}));
  // Sessions found in all-projects mode carry no project.
  for (const auto& s : all) EXPECT_EQ(s.Project, "");
}

// A chat database as current Cursor CLI versions write it: a meta row "0" holding
// hex-encoded JSON.
void writeStoreDB(const std::string& path, const std::string& metaJSON) {
  // Creates the parent folder, then a SQLite database with a meta table and a blobs table, and
  // stores the JSON under key '0' with each byte as two lower-case hex digits, e.g. '{' becomes
  // "7b".
  testing::makeDir(paths::dir(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string hex;
  for (unsigned char c : metaJSON) hex += fmt::format("{:02x}", c);
  std::string sql =
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);"
      "INSERT INTO meta VALUES ('0', '" +
      hex + "');";
  // sqlite3_exec runs the CREATE and INSERT statements one after another within a single call.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(CursorTest, ChatDatabaseAndTranscriptAreOneSession) {
  // The project must exist: its flattened folder name is turned back into a path on disk.
  const std::string project = paths::join(tmp_.path(), "src/my.app");
  testing::makeDir(project);
  // The chat databases sit under the hash of the project, the transcripts under its flattened name
  // in .cursor/projects.
  const std::string chats = at(".cursor/chats/" + CursorProjectHash(project));
  const std::string folder = at(".cursor/projects/" + CursorProjectsName(project));
  // A name stored in the chat database becomes the title.
  writeStoreDB(chats + "/c1/store.db",
               R"({"agentId":"c1","name":"Refactor the parser","createdAt":1})");
  std::string t1 = folder + "/agent-transcripts/c1/c1.jsonl";
  writeFile(
      t1,
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>\nfirst\n</user_query>"}]}})"
      "\n");
  // No name in the database: the first query of the transcript.
  writeStoreDB(chats + "/c2/store.db", R"({"agentId":"c2"})");
  std::string t2 = folder + "/agent-transcripts/c2/c2.jsonl";
  writeFile(
      t2,
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>\nwhy is it slow\n</user_query>"}]}})"
      "\n");
  // A transcript whose chat folder is gone.
  std::string t3 = folder + "/agent-transcripts/c3/c3.jsonl";
  // A transcript with no chat folder is still a session, and the transcript is its only file.
  writeFile(
      t3,
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>orphan</user_query>"}]}})"
      "\n");

  // Asking for the project and asking in all-projects mode give the same sessions, each with the
  // project path filled in.
  for (const std::string& asked : {project, std::string()}) {
    auto got = detect(asked);
    ASSERT_EQ(ids(got), (std::vector<std::string>{"c1", "c2", "c3"})) << asked;
    EXPECT_EQ(got[0].Title, "Refactor the parser");
    EXPECT_EQ(got[0].Files, (std::vector<std::string>{chats + "/c1/store.db", t1}));
    EXPECT_EQ(got[1].Title, "why is it slow");
    EXPECT_EQ(got[2].Title, "orphan");
    EXPECT_EQ(got[2].Files, std::vector<std::string>{t3});
    for (const auto& s : got) EXPECT_EQ(s.Project, project) << s.SessionID;
  }
  // Reading the databases wrote nothing beside them.
  EXPECT_FALSE(fs::exists(chats + "/c1/store.db-wal"));
  EXPECT_FALSE(fs::exists(chats + "/c1/store.db-shm"));
  // A project with neither a chat folder nor a transcript folder yields nothing.
  EXPECT_TRUE(detect("/elsewhere").empty());
}

TEST_F(CursorTest, UnlistableTopDirectoryIsAnError) {
  // A missing chats folder gives an empty list, while a regular file in its place is an error.
  EXPECT_TRUE(detect("").empty());
  writeFile(at(".cursor/chats"), "");
  EXPECT_FALSE(cursorDetector().Detect(home(), "").has_value());
}

}  // namespace
}  // namespace kavel::agents
