/*
 * Tests the "cursor" decoder on chat databases that storeDB builds with SQLite and that are packed
 * as store.db under a chat directory. JSON blobs become messages. Binary blobs, broken JSON and a
 * damaged database give no message and no error. When an agent-transcripts JSON-lines file exists
 * for the same chat id, its messages are returned instead of the database's.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/sqlite.h"

namespace kavel::transcript {
namespace {

using testing::decodeSeen;
using testing::Seen;

// A chat database as Cursor CLI writes it: a meta row and content-addressed blobs, some of
// them JSON messages, others binary tree nodes.
std::string storeDB(const std::vector<std::string>& blobs) {
  fs::TempDir dir;
  std::string path = paths::join(dir.path(), "store.db");
  // The file is written empty first so that it exists before Open is called in ReadWrite mode.
  EXPECT_TRUE(fs::writeFile(path, "", 0644).has_value());
  auto db = sqlite::Database::Open(path, sqlite::Mode::ReadWrite, std::chrono::seconds(1));
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
                       "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);"
                       "INSERT INTO meta VALUES ('0', '7b7d');")
                  .has_value());
  int n = 0;
  for (const auto& b : blobs) {
    auto st = db->prepare("INSERT INTO blobs VALUES (?1, ?2)");
    EXPECT_TRUE(st.has_value());
    // Each id is a letter picked by (n * 7) % 26 followed by n, giving a0, h1, o2, v3, c4, f5. The
    // tool result's id c4 therefore sorts before the user message's o2, while the expected list
    // follows insertion order, not id order.
    EXPECT_TRUE(st->bind(1, std::string(1, char('a' + (n * 7) % 26)) + std::to_string(n)));
    EXPECT_TRUE(st->bind(2, sqlite::Blob{b}));
    EXPECT_TRUE(st->step().has_value());
    ++n;
  }
  db = std::unexpected(Error());  // closes the database before its bytes are read
  return *fs::readFile(path);
}

TEST(CursorDecoder, DatabaseMessages) {
  // The user blob's <user_info> part is dropped, and the <user_query> tags and their newlines are
  // stripped. The reasoning part gives nothing. The assistant's text and tool-call parts become
  // two messages, with the args re-serialized without spaces.
  std::string db = storeDB({
      R"({"role":"system","content":"You are a coding agent."})",
      std::string("\x0a\x20\x01\x02\x03\x00\xff", 7),
      R"({"role":"user","content":[{"type":"text","text":"<user_info>os</user_info>\n<user_query>\nrename fooBar\n</user_query>"}]})",
      R"({"role":"assistant","content":[{"type":"reasoning","text":"x"},{"type":"text","text":"Searching."},{"type":"tool-call","toolCallId":"t1","toolName":"grep","args":{"pattern":"fooBar"}}]})",
      R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"t1","toolName":"grep","result":"a.ts:3"}]})",
      "{not json",
  });
  const std::string chat = ".cursor/chats/0123abcd/c1/";
  EXPECT_EQ(decodeSeen("cursor", {{chat + "store.db", db}}),
            (std::vector<Seen>{
                {"system", "", "You are a coding agent."},
                {"user", "", "rename fooBar"},
                {"assistant", "", "Searching."},
                {"assistant", "grep", R"({"pattern":"fooBar"})"},
                {"tool", "grep", "a.ts:3"},
            }));
  // A damaged database gives nothing rather than an error.
  EXPECT_TRUE(decodeSeen("cursor", {{chat + "store.db", db.substr(0, 600) + std::string(400, 'x')}})
                  .empty());
}

TEST(CursorDecoder, TranscriptWinsOverTheDatabase) {
  std::string db = storeDB({R"({"role":"user","content":"from the database"})"});
  std::string transcript =
      R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>\nfirst\n</user_query>"}]}})"
      "\n"
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"On it."},{"type":"tool_use","id":"u1","name":"Shell","input":{"command":"ls"}}]}})"
      "\n"
      R"({"role":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u1","content":[{"type":"text","text":"a.txt"}]}]}})"
      "\n";
  // The transcript at agent-transcripts/c1/c1.jsonl shares the chat id c1 with the database, and
  // "from the database" does not appear in the result. The tool_result finds its tool name Shell
  // through tool_use_id u1.
  EXPECT_EQ(decodeSeen("cursor",
                       {{".cursor/chats/0123abcd/c1/store.db", db},
                        {".cursor/projects/home-u-app/agent-transcripts/c1/c1.jsonl", transcript}}),
            (std::vector<Seen>{
                {"user", "", "first"},
                {"assistant", "", "On it."},
                {"assistant", "Shell", R"({"command":"ls"})"},
                {"tool", "Shell", "a.txt"},
            }));
}

}  // namespace
}  // namespace kavel::transcript
