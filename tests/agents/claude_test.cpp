// The Claude Code detector over small .claude trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "agents/builtin.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::writeFile;

// Each test builds a small .claude tree under home() through at() paths. transcript gives the path
// of a session file inside its project folder, and detect runs the detector for one project, or
// for all projects when the project is empty.
class ClaudeTest : public testing::HomeFixture {
 protected:
  std::string transcript(std::string_view projectDir, std::string_view id) {
    return at(fmt::format(".claude/projects/{}/{}.jsonl", projectDir, id));
  }
  // A detection error is reported without aborting and yields no sessions, so the caller's ASSERT
  // on the count is what stops the test.
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = claudeDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<LocalSession>{};
  }
};

TEST_F(ClaudeTest, FindsSessionWithTitleProjectAndTodos) {
  std::string t = transcript("-home-u-app", "s1");
  writeFile(
      t,
      R"({"type":"user","cwd":"/home/u/app","message":{"role":"user","content":"fix the build"}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})"
      "\n");
  writeFile(at(".claude/todos/s1-agent-s1.json"), "[]");
  writeFile(at(".claude/todos/s1.json"), "[]");
  writeFile(at(".claude/todos/s1-notes.txt"), "");
  writeFile(at(".claude/todos/other.json"), "[]");
  testing::setMtime(t, 1000);
  testing::setMtime(at(".claude/todos/s1.json"), 3000);
  testing::setMtime(at(".claude/todos/s1-agent-s1.json"), 2000);

  auto got = detect("/home/u/app");
  ASSERT_EQ(got.size(), 1u);
  const LocalSession& s = got[0];
  EXPECT_EQ(s.Agent, "claude");
  EXPECT_EQ(s.SessionID, "s1");
  EXPECT_EQ(s.Project, "/home/u/app");
  EXPECT_EQ(s.Base, "home");
  EXPECT_EQ(s.BaseDir, home());
  EXPECT_EQ(s.Title, "fix the build");
  EXPECT_EQ(s.Files, (std::vector<std::string>{t, at(".claude/todos/s1-agent-s1.json"),
                                               at(".claude/todos/s1.json")}));
  EXPECT_EQ(s.ModTime, testing::unixTime(3000));
  EXPECT_EQ(s.Bytes, testing::totalSize(s.Files)) << "sizes taken with the times";
}

TEST_F(ClaudeTest, MungedNameSelectsTheDirectoryAndTranscriptsNameTheProject) {
  // /home/u/my.app and /home/u/my-app share the munged name -home-u-my-app.
  writeFile(transcript("-home-u-my-app", "a"), R"({"cwd":"/home/u/my.app"})"
                                               "\n");
  writeFile(transcript("-home-u-my-app", "b"), R"({"cwd":"/home/u/my-app"})"
                                               "\n");
  writeFile(transcript("-home-u-my-app", "c"), R"({"type":"user"})"
                                               "\n");
  // d lies in a folder of its own, so it is returned only when all projects are asked for.
  writeFile(transcript("-home-u-other", "d"), R"({"cwd":"/home/u/other"})"
                                              "\n");

  for (std::string project : {"/home/u/my.app", "/home/u/my-app"}) {
    auto got = detect(project);
    // Both projects munge to the same folder, so either request yields all three of its
    // transcripts, with a and b each carrying the cwd it records.
    ASSERT_EQ(ids(got), (std::vector<std::string>{"a", "b", "c"})) << project;
    EXPECT_EQ(got[0].Project, "/home/u/my.app");
    EXPECT_EQ(got[1].Project, "/home/u/my-app");
    EXPECT_EQ(got[2].Project, project);  // no cwd: the project asked for
  }

  auto all = detect("");
  ASSERT_EQ(ids(all), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(all[2].Project, "");  // no cwd in all-projects mode
}

// A cwd-less transcript takes a project from its siblings' cwds only when exactly one distinct cwd
// among them munges to the folder's name. With none, or with two that munge alike, it stays empty
// unless a project was asked for, and an asked-for project wins over a sibling's.
TEST_F(ClaudeTest, TranscriptWithoutCwdTakesTheOneProjectItsFolderNames) {
  // The cwd-less transcript "z" lies in the folder beside transcripts of these directories.
  const std::string summaryOnly = R"({"type":"summary","summary":"Earlier work","leafUuid":"u9"})"
                                  "\n";
  const std::string snapshotsOnly =
      R"({"type":"file-history-snapshot","messageId":"m1","snapshot":{"trackedFileBackups":{}}})"
      "\n";
  struct Case {
    const char* name;
    const char* folder;
    std::vector<std::string> cwds;  // of the folder's other transcripts
    const char* project;            // asked for; empty for all projects
    const char* want;
  };
  const std::vector<Case> cases = {
      {"one fitting directory", "-w-app", {"/w/app", "/w/app"}, "", "/w/app"},
      {"no other transcript", "-w-app", {}, "", ""},
      {"a directory of another folder", "-w-app", {"/w/other"}, "", ""},
      {"two directories munge alike", "-p-q", {"/p.q", "/p/q"}, "", ""},
      {"one fits, one does not", "-p-q", {"/p.q", "/elsewhere"}, "", "/p.q"},
      {"the project asked for", "-w-app", {}, "/w/app", "/w/app"},
      {"asked for one of two alike", "-p-q", {"/p.q"}, "/p/q", "/p/q"},
  };
  // Each case runs with both kinds of cwd-less content, a summary alone and file-history snapshots
  // alone, so neither kind of record supplies a directory.
  for (const std::string& content : {summaryOnly, snapshotsOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} / {}", c.name, content));
      // The tree is cleared between runs so that transcripts written for an earlier case do not
      // count as siblings.
      std::filesystem::remove_all(at(".claude"));
      for (size_t i = 0; i < c.cwds.size(); ++i) {
        // The doubled braces are fmt escapes, leaving a one-record JSON line that holds only the
        // cwd.
        std::string line = fmt::format(R"({{"cwd":"{}"}})", c.cwds[i]) + "\n";
        writeFile(transcript(c.folder, fmt::format("a{}", i)), line);
      }
      writeFile(transcript(c.folder, "z"), content);
      // A cwd-less transcript of another folder is placed by its own folder alone.
      writeFile(transcript("-w-lone", "y"), summaryOnly);
      std::map<std::string, std::string> projects;
      for (const auto& s : detect(c.project)) projects[s.SessionID] = s.Project;
      EXPECT_EQ(projects["z"], c.want);
      for (size_t i = 0; i < c.cwds.size(); ++i) {
        EXPECT_EQ(projects[fmt::format("a{}", i)], c.cwds[i]);
      }
      // y's folder has no sibling, so in all-projects mode it has no project; when a project is
      // asked for, y is not checked.
      if (*c.project == '\0') {
        EXPECT_EQ(projects["y"], "");
      }
    }
  }
}

// The title scan is held to these rules: markup-only and Caveat prompts are passed over, only a
// prompt's first line is kept, and a summary counts only before the first prompt that carries a
// cwd. Long titles become 79 characters plus an ellipsis, and broken lines are skipped rather than
// ending the scan.
TEST_F(ClaudeTest, TitleScan) {
  struct Case {
    const char* name;
    std::string lines;
    std::string title;
  } cases[] = {
      {"markup prompt is passed over",
       R"({"type":"user","cwd":"/p","message":{"content":"<command-name>/clear</command-name>"}})"
       "\n"
       R"({"type":"user","message":{"content":"Caveat: generated"}})"
       "\n"
       R"({"type":"user","message":{"content":"why does it crash?\nmore"}})"
       "\n",
       "why does it crash?"},
      {"summary at the top wins over prompts before the cwd",
       R"({"type":"summary","summary":"Build fixes"})"
       "\n"
       R"({"type":"user","message":{"content":"first prompt"}})"
       "\n"
       R"({"type":"user","cwd":"/p","message":{"content":"second"}})"
       "\n",
       "Build fixes"},
      {"summary after the first prompt with a cwd is not seen",
       R"({"type":"user","cwd":"/p","message":{"content":"the prompt"}})"
       "\n"
       R"({"type":"summary","summary":"Late summary"})"
       "\n",
       "the prompt"},
      {"list content: first object with a non-empty text",
       R"({"type":"user","cwd":"/p","message":{"content":["str",{"type":"image"},{"text":""},{"text":"from list"}]}})"
       "\n",
       "from list"},
      {"content of another kind counts as empty",
       R"({"type":"user","cwd":"/p","message":{"content":42}})"
       "\n"
       R"({"type":"user","message":"not an object"})"
       "\n"
       R"({"type":"user","message":{"content":"third"}})"
       "\n",
       "third"},
      {"long summary is cut",
       R"({"type":"summary","summary":")" + std::string(90, 's') +
           R"("})"
           "\n"
           R"({"cwd":"/p"})"
           "\n",
       std::string(79, 's') + "\xE2\x80\xA6"},
      {"type after the message, escapes decoded, a repeated key's last value wins",
       R"({"cwd":"/p","message":{"content":"caf\u00e9 \"ok\""},"type":"assistant","type":"user"})"
       "\n",
       "caf\u00e9 \"ok\""},
      {"invalid UTF-8 reads as U+FFFD instead of losing the record",
       "{\"type\":\"user\",\"cwd\":\"/p\",\"message\":{\"content\":\"bad \xff byte\"}}\n",
       "bad \xEF\xBF\xBD byte"},
      {"a line with something after its object, and a half-written one, are skipped",
       R"({"type":"user","cwd":"/p","message":{"content":"first"}} {"x":1})"
       "\n"
       R"({"type":"user","cwd":"/p","message":{"content":"half)"
       "\n"
       R"({"type":"user","cwd":"/p","message":{"content":"whole"}})"
       "\n",
       "whole"},
      {"no title",
       R"({"cwd":"/p","type":"assistant"})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    writeFile(transcript("-p", "t"), c.lines);
    auto got = detect("/p");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Title, c.title) << c.name;
    // Every case has a cwd record somewhere, even past skipped lines, so the project is /p
    // throughout.
    EXPECT_EQ(got[0].Project, "/p") << c.name;
  }
}

// Enough transcripts that their heads are read on several threads: each session still gets
// its own file's project and title, in the order of a one-threaded walk.
TEST_F(ClaudeTest, ManyTranscriptsEachKeepTheirOwnHead) {
  std::vector<std::string> want;
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 100; ++i) {
      std::string id = fmt::format("s{:03d}", i);
      writeFile(transcript(fmt::format("-p{}", d), id),
                fmt::format(R"({{"type":"user","cwd":"/p{}","message":{{"content":"prompt {} {}"}}}})"
                            "\n",
                            d, d, id));
      // want is filled folder by folder and id by id, so comparing got without sorting checks that
      // the threaded reads still give the order of a one-threaded walk.
      want.push_back(fmt::format("/p{} prompt {} {}", d, d, id));
    }
  }
  auto r = claudeDetector().Detect(home(), "");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  for (const auto& s : *r) {
    got.push_back(s.Project + " " + s.Title);
    // The title ends with the id only when the head read for the session came from its own file.
    EXPECT_TRUE(s.Title.ends_with(s.SessionID)) << s.Title;
  }
  EXPECT_EQ(got, want);
}

// More project folders than are kept open while their transcripts are read: the later
// folders' transcripts are read by their paths and give the same heads.
TEST_F(ClaudeTest, ManyProjectFoldersEachKeepTheirOwnHeads) {
  std::vector<std::string> want;
  // There are three hundred folders with two transcripts each; the zero-padded numbers make want
  // already sorted, so it matches the sorted got below.
  for (int d = 0; d < 300; ++d) {
    for (const char* id : {"a", "b"}) {
      writeFile(transcript(fmt::format("-q{:03d}", d), id),
                fmt::format(R"({{"type":"user","cwd":"/q{:03d}","message":{{"content":"{} {}"}}}})"
                            "\n",
                            d, d, id));
      want.push_back(fmt::format("/q{:03d} {} {}", d, d, id));
    }
  }
  auto r = claudeDetector().Detect(home(), "");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> got;
  for (const auto& s : *r) got.push_back(s.Project + " " + s.Title);
  // Sorting leaves order out of this test: only each session's pairing of project and title is
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(ClaudeTest, SessionFolderFileHistoryAndOlderSubAgentsTravelWithTheSession) {
  std::string t = transcript("-p", "s1");
  writeFile(t, R"({"type":"user","cwd":"/p","uuid":"u1","message":{"content":"plan it"}})"
               "\n");
  std::string sub = at(".claude/projects/-p/s1/subagents/agent-a1.jsonl");
  std::string meta = at(".claude/projects/-p/s1/subagents/agent-a1.meta.json");
  std::string tool = at(".claude/projects/-p/s1/tool-results/t1.txt");
  std::string flow = at(".claude/projects/-p/s1/workflows/w.json");
  writeFile(sub,
            R"({"isSidechain":true,"sessionId":"s1","type":"user","message":{"content":"Warmup"}})"
            "\n");
  writeFile(meta, R"({"agentType":"general-purpose"})");
  writeFile(tool, "big output");
  writeFile(flow, "{}");
  // An older sub-agent transcript beside its parent, and one whose parent is not here.
  std::string old = at(".claude/projects/-p/agent-b2.jsonl");
  writeFile(
      old,
      R"({"isSidechain":true,"sessionId":"s1","cwd":"/p","type":"user","message":{"content":"Warmup"}})"
      "\n");
  std::string orphan = at(".claude/projects/-p/agent-c3.jsonl");
  writeFile(
      orphan,
      R"({"isSidechain":true,"sessionId":"gone","cwd":"/p","type":"user","message":{"content":"Warmup"}})"
      "\n");
  std::string backup = at(".claude/file-history/s1/abc@v1");
  writeFile(backup, "old text");
  // A backup filed under another session's id is not collected.
  writeFile(at(".claude/file-history/other/x@v1"), "not ours");
  writeFile(at(".claude/todos/s1.json"), "[]");
  // A zero-byte transcript is no session, and its folder stays with it.
  writeFile(transcript("-p", "empty"), "");
  writeFile(at(".claude/projects/-p/empty/subagents/agent-z.jsonl"), "{}\n");
  for (const auto& f : {t, sub, meta, tool, flow, old, at(".claude/todos/s1.json")}) {
    testing::setMtime(f, 1000);
  }
  // Every other file shares time 1000, so the backup's 5000 alone decides ModTime, showing that
  // backups count toward the session's time.
  testing::setMtime(backup, 5000);

  auto got = detect("/p");
  // Sessions come back as s1 then agent-c3; neither the empty transcript nor the file in its
  // folder appears.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"s1", "agent-c3"}));
  const LocalSession& s = got[0];
  EXPECT_EQ(s.Title, "plan it");
  EXPECT_EQ(s.Files, (std::vector<std::string>{t, at(".claude/todos/s1.json"), old, sub, meta, tool,
                                               flow, backup}));
  EXPECT_EQ(s.ModTime, testing::unixTime(5000));
  EXPECT_EQ(s.Bytes, testing::totalSize(s.Files));
  // The orphan carries only its own transcript and none of s1's files.
  EXPECT_EQ(got[1].Files, std::vector<std::string>{orphan});
  EXPECT_EQ(got[1].Bytes, testing::totalSize(got[1].Files));
}

// A summary is the title only when its leafUuid matches a uuid in this file, however far down. One
// naming another session is passed over for a later summary or the prompt, and ide_ context blocks
// are skipped for the next text block of the same record.
TEST_F(ClaudeTest, TitleSkipsEditorContextAndSummariesOfOtherSessions) {
  struct Case {
    const char* name;
    std::string lines;
    std::string title;
  } cases[] = {
      {"editor context blocks before the prompt in one record",
       R"({"type":"user","cwd":"/p","message":{"content":[{"type":"text","text":"<ide_opened_file>a.c</ide_opened_file>"},{"type":"text","text":"<ide_selection>x</ide_selection>"},{"type":"text","text":"rename this"}]}})"
       "\n"
       R"({"type":"user","message":{"content":"later prompt"}})"
       "\n",
       "rename this"},
      {"summary naming a record of this file",
       R"({"type":"summary","summary":"Own summary","leafUuid":"u2"})"
       "\n"
       R"({"type":"user","cwd":"/p","uuid":"u1","message":{"content":"the prompt"}})"
       "\n"
       R"({"type":"assistant","uuid":"u2"})"
       "\n",
       "Own summary"},
      {"summary naming a record far down the file",
       R"({"type":"summary","summary":"Own summary","leafUuid":"u9"})"
       "\n"
       R"({"type":"user","cwd":"/p","uuid":"u1","message":{"content":"the prompt"}})"
       "\n" +
           std::string(150, '\n') +
           R"({"type":"assistant","uuid":"u9"})"
           "\n",
       "Own summary"},
      {"summary of another session",
       R"({"type":"summary","summary":"Other session","leafUuid":"elsewhere"})"
       "\n"
       R"({"type":"user","cwd":"/p","uuid":"u1","message":{"content":"the prompt"}})"
       "\n",
       "the prompt"},
      {"second summary is the session's own",
       R"({"type":"summary","summary":"Other session","leafUuid":"elsewhere"})"
       "\n"
       R"({"type":"summary","summary":"Own summary","leafUuid":"u1"})"
       "\n"
       R"({"type":"user","cwd":"/p","uuid":"u1","message":{"content":"the prompt"}})"
       "\n",
       "Own summary"},
  };
  for (const auto& c : cases) {
    writeFile(transcript("-p", "t"), c.lines);
    auto got = detect("/p");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Title, c.title) << c.name;
  }
}

// The head of a transcript is read a block at a time, the first one small: what lies past it
// (records of several KiB before the summary, the working directory or the prompt, a summary
// whose leaf is far down a long file) still gives the same title and project.
TEST_F(ClaudeTest, HeadRecordsPastTheFirstBlocks) {
  // big gives records of several KiB; bigger, at 70000 bytes, makes the case of a first record
  // longer than the first block.
  const std::string big(6000, 'x');
  const std::string bigger(70000, 'y');
  // A Caveat prompt is passed over for the title, so three of these put the cwd and the real
  // prompt about 18 KB into the file.
  const std::string caveat = R"({"type":"user","message":{"content":"Caveat: )" + big +
                             R"("}})"
                             "\n";
  struct Case {
    const char* name;
    std::string lines;
    std::string title;
  } cases[] = {
      {"summary after a long summary of another session",
       R"({"type":"summary","summary":")" + big +
           R"(","leafUuid":"elsewhere"})"
           "\n"
           R"({"type":"summary","summary":"Own summary","leafUuid":"u1"})"
           "\n"
           R"({"type":"user","cwd":"/p","uuid":"u1","message":{"content":"the prompt"}})"
           "\n",
       "Own summary"},
      {"working directory and prompt after caveats of several KiB",
       caveat + caveat + caveat +
           R"({"type":"user","cwd":"/p","message":{"content":"after the caveats"}})"
           "\n",
       "after the caveats"},
      {"a first record longer than the first reads together",
       R"({"type":"user","cwd":"/p","message":{"content":"Caveat: )" + bigger +
           R"("}})"
           "\n"
           R"({"type":"user","message":{"content":"the real prompt"}})"
           "\n",
       "the real prompt"},
      {"summary whose leaf lies past the head of a long file",
       R"({"type":"summary","summary":"Own summary","leafUuid":"u9"})"
       "\n"
       R"({"type":"user","cwd":"/p","uuid":"u1","message":{"content":"the prompt"}})"
       "\n" +
           caveat + caveat + bigger + "\n" +
           R"({"type":"assistant","uuid":"u9"})"
           "\n",
       "Own summary"},
  };
  for (const auto& c : cases) {
    writeFile(transcript("-p", "t"), c.lines);
    auto got = detect("/p");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Project, "/p") << c.name;
    EXPECT_EQ(got[0].Title, c.title) << c.name;
  }
}

// Only entries named <id>.jsonl directly in a project folder that are files or links to files
// count. notes.json, a bare .jsonl, a .jsonl directory, a plain file in projects/, an empty folder
// and a linked folder add nothing.
TEST_F(ClaudeTest, OnlyTranscriptFilesAreSessions) {
  writeFile(transcript("-p", "good"), "{}\n");
  writeFile(at(".claude/projects/-p/notes.json"), "{}\n");
  writeFile(at(".claude/projects/-p/.jsonl"), "{}\n");  // no id in the name
  testing::makeDir(at(".claude/projects/-p/dir.jsonl"));
  testing::symlinkTo(transcript("-p", "good"), at(".claude/projects/-p/linked.jsonl"));
  writeFile(at(".claude/projects/file-not-dir"), "");
  testing::makeDir(at(".claude/projects/-q"));
  testing::symlinkTo(at(".claude/projects/-p"), at(".claude/projects/-r"));

  // A link to a transcript counts, a link to a project directory does not.
  EXPECT_EQ(ids(detect("")), (std::vector<std::string>{"good", "linked"}));
}

// A dangling link is still a session: its id and project come from its name and the request, while
// its title, time and size stay empty.
TEST_F(ClaudeTest, UnreadableTranscriptStillYieldsASession) {
  testing::makeDir(at(".claude/projects/-p"));
  testing::symlinkTo(at("nowhere"), at(".claude/projects/-p/gone.jsonl"));
  auto got = detect("/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SessionID, "gone");
  EXPECT_EQ(got[0].Project, "/p");
  EXPECT_EQ(got[0].Title, "");
  EXPECT_EQ(got[0].ModTime, kZeroTime);
  EXPECT_FALSE(got[0].Bytes) << "a transcript that was not opened leaves the size to the daemon";
}

TEST_F(ClaudeTest, TodoIdIsLiteralNotAPattern) {
  writeFile(transcript("-p", "a[1"), "{}\n");
  writeFile(at(".claude/todos/a[1-x.json"), "[]");
  writeFile(at(".claude/todos/a1-x.json"), "[]");
  auto got = detect("/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Files.size(), 2u);
  EXPECT_EQ(got[0].Files[1], at(".claude/todos/a[1-x.json"));
}

// A home with no .claude at all gives an empty list, not an error, while a projects path that is
// not a directory is an error whose message names that path.
TEST_F(ClaudeTest, MissingAndBrokenStorage) {
  auto none = claudeDetector().Detect(home(), "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  writeFile(at(".claude/projects"), "not a directory");
  auto broken = claudeDetector().Detect(home(), "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find(at(".claude/projects")), std::string::npos);
}

}  // namespace
}  // namespace kavel::agents
