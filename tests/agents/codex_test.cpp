// The Codex CLI detector over small .codex/sessions trees.
#include <gtest/gtest.h>
#include <zstd.h>

#include "agents/builtin.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::writeFile;

// Compresses text at level 3 into a buffer sized by ZSTD_compressBound, the most the compressor
// can need for that input, then shrinks it to the n bytes actually written; an error marks the
// test failed through EXPECT_FALSE.
std::string zstdOf(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A rollout whose first two user items are instruction wrappers (an AGENTS.md block and a
// user_instructions tag), so a test can show that the title is taken from the third user item,
// "speed up the parser", and not from either wrapper.
constexpr std::string_view kRollout =
    R"({"type":"session_meta","payload":{"id":"Z","cwd":"/p"}})"
    "\n"
    R"({"type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /p\n\n<INSTRUCTIONS>be brief</INSTRUCTIONS>"}]}})"
    "\n"
    R"({"type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"<user_instructions>x</user_instructions>"}]}})"
    "\n"
    R"({"type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"speed up the parser"}]}})"
    "\n";

// file() places a relative name under the temporary home's .codex/sessions; detect() runs the
// Codex detector for that home and a project, records a failed detection, and returns an empty
// list then so later size checks fail instead of dereferencing an error.
class CodexTest : public testing::HomeFixture {
 protected:
  std::string file(std::string_view rel) { return at(fmt::format(".codex/sessions/{}", rel)); }
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = codexDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
};

// Enough rollouts that their heads are read on several threads: each session still gets its
// own file's id, project and title, in the order of the walk.
TEST_F(CodexTest, ManyRolloutsEachKeepTheirOwnHead) {
  // 150 rollouts, each with a 2000-byte instructions string so its meta line is far from tiny; the
  // expected list is built in loop order, which is also the walk order because the ids and day
  // folders are zero-padded.
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) {
    std::string id = fmt::format("id{:03d}", i);
    std::string body = fmt::format(
        R"({{"type":"session_meta","payload":{{"id":"{}","cwd":"/p/{}","instructions":"{}"}}}})"
        "\n"
        R"({{"type":"event_msg","payload":{{"type":"user_message","message":"task {}"}}}})"
        "\n",
        id, id, std::string(2000, 'i'), id);
    // Ten files per day folder: i = 37 gives 2025/01/04/rollout-id037.jsonl, and i = 149 gives day
    // 15.
    std::string rel = fmt::format("2025/01/{:02d}/rollout-{}.jsonl", 1 + i / 10, id);
    // Every seventh file (i = 0, 7, 14, …) is stored only as .zst, so compressed and plain heads
    // are read side by side in the same walk.
    if (i % 7 == 0) {
      writeFile(file(rel + ".zst"), zstdOf(body));
    } else {
      writeFile(file(rel), body);
    }
    // For i = 37 this is "id037 /p/id037 task id037": id and cwd come from the meta record, and
    // the title from the event_msg user message.
    want.push_back(fmt::format("{} /p/{} task {}", id, id, id));
  }
  auto got = detect("");
  std::vector<std::string> seen;
  for (const auto& s : got) seen.push_back(s.SessionID + " " + s.Project + " " + s.Title);
  EXPECT_EQ(seen, want);
}

// The environment_context item is not taken as a title, so the later user_message event gives
// "hello"; the file's mtime of 5000 becomes the session's ModTime.
TEST_F(CodexTest, MetaRecordAndUserMessage) {
  std::string t = file("2025/01/02/rollout-a.jsonl");
  writeFile(
      t,
      R"({"type":"session_meta","payload":{"id":"X","cwd":"/p","instructions":"..."}})"
      "\n"
      R"({"type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"}]}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"hello"}})"
      "\n");
  testing::setMtime(t, 5000);
  auto got = detect("/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Agent, "codex");
  EXPECT_EQ(got[0].SessionID, "X");
  EXPECT_EQ(got[0].Project, "/p");
  EXPECT_EQ(got[0].Title, "hello");
  EXPECT_EQ(got[0].Base, "home");
  EXPECT_EQ(got[0].BaseDir, home());
  EXPECT_EQ(got[0].Files, std::vector<std::string>{t});
  EXPECT_EQ(got[0].ModTime, testing::unixTime(5000));
}

// Each case is written into a fresh TempDir used as home, so every detection sees exactly one
// file; the last case shows that a 20000-byte meta line does not stop the scan from reaching the
// next line's title.
TEST_F(CodexTest, HeadScan) {
  struct Case {
    const char* name;
    std::string file;
    std::string lines;
    std::string id, cwd, title;
  } cases[] = {
      {"meta without payload, then an older top-level id", "a.jsonl",
       R"({"type":"session_meta"})"
       "\n"
       R"({"id":"old","cwd":"/o"})"
       "\n",
       "old", "/o", ""},
      {"top-level id does not replace a meta id", "a.jsonl",
       R"({"type":"session_meta","payload":{"id":"m","cwd":"/m"}})"
       "\n"
       R"({"id":"old","cwd":"/o"})"
       "\n",
       "m", "/m", ""},
      {"response item list: first object with text", "a.jsonl",
       R"({"type":"response_item","payload":{"role":"user","content":[{"type":"x"},{"text":"second"}]}})"
       "\n",
       "a", "", "second"},
      {"assistant items are not titles", "a.jsonl",
       R"({"type":"response_item","payload":{"role":"assistant","content":"no"}})"
       "\n"
       R"({"type":"event_msg","payload":{"type":"agent_message","message":"no"}})"
       "\n"
       R"({"type":"event_msg","payload":{"type":"user_message","message":"yes"}})"
       "\n",
       "a", "", "yes"},
      {"uuid from the file name", "log-0f8fad5b-d9cb-469f-a165-70867728950e.jsonl", "{}\n",
       "0f8fad5b-d9cb-469f-a165-70867728950e", "", ""},
      {"file name without uuid", "notes.jsonl", "not json\n", "notes", "", ""},
      {"title after a meta record of several KiB", "a.jsonl",
       R"({"type":"session_meta","payload":{"id":"m","cwd":"/m","instructions":")" +
           std::string(20000, 'i') +
           R"("}})"
           "\n" +
           R"({"type":"event_msg","payload":{"type":"user_message","message":"late"}})"
           "\n",
       "m", "/m", "late"},
  };
  for (const auto& c : cases) {
    fs::TempDir dir;
    std::string t = paths::join({dir.path(), ".codex/sessions", c.file});
    writeFile(t, c.lines);
    // An empty project asks for every session, so no case is dropped for lacking a cwd.
    auto r = codexDetector().Detect(dir.path(), "");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ((*r)[0].SessionID, c.id) << c.name;
    EXPECT_EQ((*r)[0].Project, c.cwd) << c.name;
    EXPECT_EQ((*r)[0].Title, c.title) << c.name;
  }
}

// A cwd of /p/sub or /p/ is not /p; with no project all five files are listed in walk order, the
// repeated id "in" twice, and d.jsonl, having no id, is named by its file.
TEST_F(CodexTest, ProjectMustMatchExactly) {
  auto meta = [](std::string_view id, std::string_view cwd) {
    return fmt::format(R"({{"type":"session_meta","payload":{{"id":"{}","cwd":"{}"}}}})", id, cwd) +
           "\n";
  };
  writeFile(file("a.jsonl"), meta("in", "/p"));
  writeFile(file("b.jsonl"), meta("sub", "/p/sub"));
  writeFile(file("c.jsonl"), meta("slash", "/p/"));
  writeFile(file("d.jsonl"), "{}\n");              // unknown directory
  writeFile(file("x/e.jsonl"), meta("in", "/p"));  // same id again
  EXPECT_EQ(ids(detect("/p")), (std::vector<std::string>{"in", "in"}));
  EXPECT_EQ(ids(detect("")), (std::vector<std::string>{"in", "sub", "slash", "d", "in"}));
}

// A link to a file is read through, a link to a directory is not descended, a directory whose name
// ends in .jsonl is still walked into, and t.json is skipped for its suffix; the dangling link
// still counts, named by its file.
TEST_F(CodexTest, WalkTakesLinksAndSkipsDirectoriesAndOtherNames) {
  writeFile(at("elsewhere/t.jsonl"), R"({"id":"linked","cwd":"/p"})"
                                     "\n");
  testing::makeDir(file(""));
  testing::symlinkTo(at("elsewhere/t.jsonl"), file("link.jsonl"));
  testing::symlinkTo(at("elsewhere"), file("dirlink"));  // not descended
  testing::makeDir(file("dir.jsonl"));
  writeFile(file("dir.jsonl/inner.jsonl"), R"({"id":"inner"})"
                                           "\n");
  writeFile(file("t.json"), R"({"id":"json"})"
                            "\n");
  testing::symlinkTo(at("nowhere"), file("dangling.jsonl"));
  EXPECT_EQ(ids(detect("")), (std::vector<std::string>{"dangling", "inner", "linked"}));
  // A dangling transcript has no working directory, so no project has it.
  EXPECT_EQ(ids(detect("/p")), (std::vector<std::string>{"linked"}));
}

// With no .codex directory under the home, detection succeeds with an empty list.
TEST_F(CodexTest, MissingStorageIsNoError) {
  auto r = codexDetector().Detect(home(), "/p");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// Expected order: the sessions tree before archived_sessions, and within sessions by day folder
// (02, 03, 04); rollout-5 sits in a folder inside the archive and is not found.
TEST_F(CodexTest, CompressedAndArchivedRollouts) {
  // Compressed only; compressed with a plain copy being appended to (one session, the plain
  // copy); archived, plain and compressed; a folder inside the archive is not looked into.
  std::string zOnly = file("2025/01/02/rollout-1.jsonl.zst");
  writeFile(zOnly, zstdOf(kRollout));
  std::string plain = file("2025/01/03/rollout-2.jsonl");
  writeFile(plain, R"({"type":"session_meta","payload":{"id":"P","cwd":"/p"}})"
                   "\n");
  // This compressed copy shares P's id, yet the session lists only the plain file, as the Files
  // check below shows.
  writeFile(plain + ".zst", zstdOf(R"({"type":"session_meta","payload":{"id":"P","cwd":"/p"}})"));
  std::string archived = at(".codex/archived_sessions/rollout-3.jsonl");
  writeFile(archived, R"({"type":"session_meta","payload":{"id":"A","cwd":"/p"}})"
                      "\n");
  std::string archivedZ = at(".codex/archived_sessions/rollout-4.jsonl.zst");
  writeFile(archivedZ, zstdOf(R"({"type":"session_meta","payload":{"id":"B","cwd":"/q"}})"
                              "\n"));
  writeFile(at(".codex/archived_sessions/2025/rollout-5.jsonl"),
            R"({"type":"session_meta","payload":{"id":"C","cwd":"/p"}})"
            "\n");
  // Not zstd data: still a session, named by its file, with nothing read from it.
  std::string junk = file("2025/01/04/notes.jsonl.zst");
  // Valid JSON but not zstd, so nothing is decompressed and the id falls back to the file name
  // with .jsonl.zst removed, "notes".
  writeFile(junk, "{\"id\":\"plain text\"}\n");
  testing::setMtime(zOnly, 7000);

  auto all = detect("");
  ASSERT_EQ(ids(all), (std::vector<std::string>{"Z", "P", "notes", "A", "B"}));
  EXPECT_EQ(all[0].Title, "speed up the parser");
  EXPECT_EQ(all[0].Project, "/p");
  EXPECT_EQ(all[0].Files, std::vector<std::string>{zOnly});
  EXPECT_EQ(all[0].ModTime, testing::unixTime(7000));
  EXPECT_EQ(all[1].Files, std::vector<std::string>{plain});
  EXPECT_EQ(all[2].Files, std::vector<std::string>{junk});
  EXPECT_EQ(all[3].Files, std::vector<std::string>{archived});
  EXPECT_EQ(all[4].Files, std::vector<std::string>{archivedZ});
  // A plain rollout's size is taken as it is read; a compressed one's is left to the daemon.
  EXPECT_EQ(all[1].Bytes, testing::totalSize({plain}));
  EXPECT_EQ(all[3].Bytes, testing::totalSize({archived}));
  EXPECT_FALSE(all[0].Bytes);

  // Only B has cwd /q, and B exists only compressed in the archive, so finding it shows that
  // compressed archived heads are decompressed to read their cwd.
  EXPECT_EQ(ids(detect("/q")), std::vector<std::string>{"B"});
}

// 120 empty records after the meta line push the user message past the lines the head scan reads,
// so the id from line one is found but the title stays empty even for compressed input.
TEST_F(CodexTest, CompressedHeadHonoursTheLineLimit) {
  std::string lines = R"({"type":"session_meta","payload":{"id":"L","cwd":"/p"}})"
                      "\n";
  for (int i = 0; i < 120; ++i) lines += "{}\n";
  lines += R"({"type":"event_msg","payload":{"type":"user_message","message":"too late"}})"
           "\n";
  writeFile(file("r.jsonl.zst"), zstdOf(lines));
  auto got = detect("/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SessionID, "L");
  EXPECT_EQ(got[0].Title, "");
}

// CODEX_HOME moves Codex's whole home: an absolute value is where its rollouts are (and the
// default folder is no longer looked at); a relative one names no fixed place and is ignored.
TEST_F(CodexTest, CodexHomeMovesTheStorage) {
  // An absolute directory under the fixture's temp dir holding both a sessions and an
  // archived_sessions tree, while the default .codex/sessions holds only "default".
  const std::string moved = paths::join(tmp_.path(), "elsewhere/codex");
  writeFile(paths::join(moved, "sessions/2026/12/01/rollout-a.jsonl"),
            R"({"type":"session_meta","payload":{"id":"moved","cwd":"/p"}})"
            "\n");
  writeFile(paths::join(moved, "archived_sessions/rollout-b.jsonl"),
            R"({"type":"session_meta","payload":{"id":"moved-archived","cwd":"/p"}})"
            "\n");
  writeFile(file("rollout-c.jsonl"),
            R"({"type":"session_meta","payload":{"id":"default","cwd":"/p"}})"
            "\n");
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  };
  // Absolute values, with or without a trailing slash, give only the moved sessions; a relative,
  // empty or unset value gives only the default one.
  for (const Case& c : {Case{moved, {"moved", "moved-archived"}},
                        Case{moved + "/", {"moved", "moved-archived"}},
                        Case{"elsewhere/codex", {"default"}}, Case{"", {"default"}},
                        Case{std::nullopt, {"default"}}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The variable takes this case's value only for the current iteration, so cases do not leak
    // into each other.
    testing::ScopedEnv env("CODEX_HOME", c.value);
    EXPECT_EQ(ids(detect("/p")), c.want);
  }
}

}  // namespace
}  // namespace kavel::agents
