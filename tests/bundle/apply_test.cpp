/*
 * Tests Apply, which brings a unit directory in line with a bundle, given a blob fetcher, the
 * manifest of the last sync (path to SHA-256 hex) and options for force, dry run and a trusted
 * base. The table test builds each case's local entries, prior manifest and bundle in one shared
 * temporary directory. It then runs Apply and compares the Written, Deleted, Modified and
 * Unchanged results, the fetch count and the files left afterwards. The separate tests cover
 * emptied directories, temporary files left by killed runs, path validation, digest mismatch,
 * fetch errors, file modes and links between the trusted base and the unit.
 */
#include "bundle/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "bundle_fixture.h"
#include "platform/text.h"

// The case table names only the fields each case needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavel::bundle {
namespace {

using testing::Blobs;
using testing::contentOf;
using testing::entriesOf;
using testing::file;
using testing::put;

// What stands at a path inside the unit directory before the apply.
struct Local {
  // The loop below acts on kind: File writes content, Dir makes a directory and ignores content,
  // Link makes a symlink to the test root joined with content.
  enum Kind { File, Dir, Link } kind;
  std::string path;
  std::string content;  // file content, or link target (relative to the test's root)
};

// One table row; fields a row leaves out stay empty, zero or null, so a row with no prior is a
// unit never synced.
struct Case {
  const char* name;
  std::vector<Local> local;
  // Turned into a Manifest of sha256Hex digests before the apply, so Apply compares hashes, not
  // text.
  std::map<std::string, std::string> prior;                // path -> content of the last sync
  std::vector<std::pair<std::string, std::string>> files;  // the bundle: path, content
  bool force = false;
  bool dryRun = false;
  // Compared with EXPECT_EQ against Apply's vectors, so the order of paths counts as well as which
  // paths appear.
  std::vector<std::string> written, deleted, modified;
  int unchanged = 0;
  // When set, only the error text and the after map are checked; the expected lists and fetch
  // count are ignored.
  const char* err = nullptr;  // expected error text (substring), or none
  // path -> content after the apply; nullopt: no regular file there.
  std::map<std::string, std::optional<std::string>> after;
};

// The unit sits in "unit" below the temporary directory, which leaves room beside it for
// outside.txt and elsewhere, the link targets that must come through untouched.
class ApplyTable : public ::testing::Test {
 protected:
  fs::TempDir tmp;
  std::string dir() { return paths::join(tmp.path(), "unit"); }
};

// As the rows show: a file matching its prior digest is overwritten, and one that differs from it
// (or exists unsynced with other content) is reported Modified and kept unless forced. Content
// already equal counts as Unchanged. A file in prior but not in the bundle is deleted if
// unchanged, kept if edited, deleted if forced. A directory or link in a file's place fails or is
// kept, as each row states.
TEST_F(ApplyTable, Cases) {
  const std::vector<Case> cases = {
      {.name = "never synced: an existing different file is kept",
       .local = {{Local::File, "a.md", "mine"}},
       .files = {{"a.md", "theirs"}},
       .modified = {"a.md"},
       .after = {{"a.md", "mine"}}},
      {.name = "never synced with force: overwritten",
       .local = {{Local::File, "a.md", "mine"}},
       .files = {{"a.md", "theirs"}},
       .force = true,
       .written = {"a.md"},
       .after = {{"a.md", "theirs"}}},
      {.name = "unchanged since the last sync: overwritten",
       .local = {{Local::File, "a.md", "old"}},
       .prior = {{"a.md", "old"}},
       .files = {{"a.md", "new"}},
       .written = {"a.md"},
       .after = {{"a.md", "new"}}},
      {.name = "edited since the last sync: kept",
       .local = {{Local::File, "a.md", "edit"}},
       .prior = {{"a.md", "old"}},
       .files = {{"a.md", "new"}, {"b/c.sh", "run"}},
       .written = {"b/c.sh"},
       .modified = {"a.md"},
       .after = {{"a.md", "edit"}, {"b/c.sh", "run"}}},
      {.name = "already equal: unchanged",
       .local = {{Local::File, "a.md", "same"}},
       .files = {{"a.md", "same"}},
       .unchanged = 1,
       .after = {{"a.md", "same"}}},
      {.name = "dropped from the bundle and unchanged: deleted with its empty directories",
       .local = {{Local::File, "a.md", "x"}, {Local::File, "d/e/f.md", "old"}},
       .prior = {{"a.md", "x"}, {"d/e/f.md", "old"}},
       .files = {{"a.md", "x"}},
       .deleted = {"d/e/f.md"},
       .unchanged = 1,
       .after = {{"a.md", "x"}, {"d/e/f.md", std::nullopt}}},
      {.name = "dropped from the bundle but edited: kept",
       .local = {{Local::File, "gone.md", "edit"}},
       .prior = {{"gone.md", "old"}},
       .modified = {"gone.md"},
       .after = {{"gone.md", "edit"}}},
      {.name = "dropped and edited, forced: deleted",
       .local = {{Local::File, "gone.md", "edit"}},
       .prior = {{"gone.md", "old"}},
       .force = true,
       .deleted = {"gone.md"},
       .after = {{"gone.md", std::nullopt}}},
      {.name = "dropped and already gone here: nothing",
       .prior = {{"gone.md", "old"}},
       .after = {{"gone.md", std::nullopt}}},
      {.name = "empty bundle removes what still matches",
       .local = {{Local::File, "a.md", "a"}, {Local::File, "b.md", "edit"}},
       .prior = {{"a.md", "a"}, {"b.md", "b"}},
       .deleted = {"a.md"},
       .modified = {"b.md"},
       .after = {{"a.md", std::nullopt}, {"b.md", "edit"}}},
      {.name = "dry run decides the same and changes nothing",
       .local = {{Local::File, "a.md", "old"},
                 {Local::File, "k.md", "edit"},
                 {Local::File, "gone.md", "g"}},
       .prior = {{"a.md", "old"}, {"k.md", "old"}, {"gone.md", "g"}},
       .files = {{"a.md", "new"}, {"k.md", "new"}, {"n.md", "n"}},
       .dryRun = true,
       .written = {"a.md", "n.md"},
       .deleted = {"gone.md"},
       .modified = {"k.md"},
       .after = {{"a.md", "old"}, {"k.md", "edit"}, {"gone.md", "g"}, {"n.md", std::nullopt}}},
      {.name = "a directory where a synced file was: kept as modified",
       .local = {{Local::Dir, "a.md", ""}},
       .prior = {{"a.md", "old"}},
       .files = {{"a.md", "new"}},
       .modified = {"a.md"}},
      {.name = "a directory where a new file goes: fails",
       .local = {{Local::Dir, "a.md", ""}},
       .files = {{"a.md", "new"}},
       .err = "a.md: is a directory"},
      {.name = "a directory where a file goes, forced: fails",
       .local = {{Local::Dir, "a.md", ""}},
       .prior = {{"a.md", "old"}},
       .files = {{"a.md", "new"}},
       .force = true,
       .err = "a.md: is a directory"},
      {.name = "a link where a synced file was: kept, its target untouched",
       .local = {{Local::Link, "a.md", "outside.txt"}},
       .prior = {{"a.md", "old"}},
       .files = {{"a.md", "new"}},
       .modified = {"a.md"},
       .after = {{"../outside.txt", "secret"}}},
      {.name = "a link where a new file goes: replaced by a regular file",
       .local = {{Local::Link, "a.md", "outside.txt"}},
       .files = {{"a.md", "new"}},
       .written = {"a.md"},
       .after = {{"a.md", "new"}, {"../outside.txt", "secret"}}},
      {.name = "a linked directory inside the unit: the write fails, nothing outside changes",
       .local = {{Local::Link, "sub", "elsewhere"}},
       .files = {{"sub/x.md", "new"}},
       .err = "sub is a symbolic link",
       .after = {{"../elsewhere/x.md", "keep"}}},
      {.name = "a linked directory holding a synced file, forced delete: fails",
       .local = {{Local::Link, "sub", "elsewhere"}},
       .prior = {{"sub/x.md", "keep"}},
       .force = true,
       .err = "sub is a symbolic link",
       .after = {{"../elsewhere/x.md", "keep"}}},
  };

  // All cases share one temporary directory, so each pass clears the unit and elsewhere and
  // rewrites the two outside files to known contents before building its own entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assertion expects removeAll to succeed on an absent path too, as on the first case.
    ASSERT_TRUE(fs::removeAll(tmp.path() + "/unit").has_value());
    ASSERT_TRUE(fs::removeAll(tmp.path() + "/elsewhere").has_value());
    // Target of the "outside.txt" links; seen from the unit as "../outside.txt", so after-checks
    // prove it still reads "secret".
    put(paths::join(tmp.path(), "outside.txt"), "secret");
    // Reached as "../elsewhere/x.md"; the linked-directory cases require it to stay "keep".
    put(paths::join(tmp.path(), "elsewhere/x.md"), "keep");
    ASSERT_TRUE(fs::makeDirs(dir(), 0755).has_value());
    for (const auto& l : c.local) {
      std::string p = paths::join(dir(), l.path);
      if (l.kind == Local::File) put(p, l.content);
      if (l.kind == Local::Dir) {
        ASSERT_TRUE(fs::makeDirs(p, 0755).has_value());
      }
      if (l.kind == Local::Link) {
        // The symlink call does not create parents, so the directory holding the link is made
        // first. The target is absolute: a.md with content "outside.txt" becomes unit/a.md
        // pointing at the test root's outside.txt.
        ASSERT_TRUE(fs::makeDirs(paths::dir(p), 0755).has_value());
        ASSERT_EQ(::symlink(paths::join(tmp.path(), l.content).c_str(), p.c_str()), 0);
      }
    }
    Manifest prior;
    for (const auto& [p, content] : c.prior) prior[p] = sha256Hex(content);
    Blobs blobs;
    api::Bundle b;
    for (const auto& [p, content] : c.files) {
      // Every bundle content is registered so the fetcher can serve it; equal contents share one
      // digest and one entry.
      blobs.add(content);
      b.Files.push_back(file(p, content));
    }

    auto res = Apply(blobs.fetch(), dir(), prior, b, {.force = c.force, .dryRun = c.dryRun});
    if (c.err) {
      ASSERT_FALSE(res.has_value());
      // Substring match, so the path the message is about may come with more text around it.
      EXPECT_NE(res.error().message().find(c.err), std::string::npos) << res.error().message();
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->Written, c.written);
      EXPECT_EQ(res->Deleted, c.deleted);
      EXPECT_EQ(res->Modified, c.modified);
      EXPECT_EQ(res->Unchanged, c.unchanged);
      // A real apply fetches one blob per written path and none for kept, deleted or unchanged
      // ones; a dry run fetches nothing. Example: the edited-since-sync row writes only b/c.sh, so
      // one fetch.
      EXPECT_EQ(blobs.fetches(), c.dryRun ? 0 : static_cast<int>(c.written.size()));
    }
    // Also runs for failing rows, proving that files outside the unit are untouched. contentOf
    // gives nullopt for a directory or a link as well as for nothing.
    for (const auto& [p, want] : c.after) {
      EXPECT_EQ(contentOf(paths::join(dir(), p)), want) << p;
    }
    // Whether the apply succeeded or failed, no ".kavel-" temporary file may remain at the top of
    // the unit.
    for (const auto& name : entriesOf(dir())) EXPECT_FALSE(name.starts_with(".kavel-")) << name;
  }
}

// With only d/e/f.md present and in prior, deleting it leaves d/e and then d empty, and both go;
// the unit directory, now empty too, must stay.
TEST_F(ApplyTable, DeletionRemovesEmptiedDirectoriesButNeverTheUnitDirectory) {
  put(paths::join(dir(), "d/e/f.md"), "old");
  Blobs blobs;
  // Empty bundle and default options: no force, no dry run.
  auto res = Apply(blobs.fetch(), dir(), {{"d/e/f.md", sha256Hex("old")}}, {}, {});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(fs::exists(paths::join(dir(), "d")));
  EXPECT_TRUE(fs::isDir(dir()));
}

// A pull killed between writing a temporary file and renaming it leaves the file behind;
// the next apply that writes into that directory removes it, but never the file of a
// process that is still running.
TEST_F(ApplyTable, LeftoversOfKilledRunsAreRemovedWhereFilesAreWritten) {
  // Forking and reaping a child yields a PID that no running process holds, so a file named with
  // it counts as a killed run's leftover.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string leftover = ".kavel-" + std::to_string(gone) + "-0123456789abcdef";
  // PID 1 always belongs to a running process, so this name stands for a file whose writer is
  // still alive and must be kept.
  const std::string running = ".kavel-1-0123456789abcdef";
  // Leftovers go both at the unit root and in s/, the two directories the bundle writes into.
  for (const auto* sub : {"", "s/"}) {
    put(paths::join(dir(), std::string(sub) + leftover), "half");
    put(paths::join(dir(), std::string(sub) + running), "busy");
  }
  // Nothing is written into other/, so this leftover must survive: cleanup happens only where
  // files are written.
  put(paths::join(dir(), "other/" + leftover), "not visited");

  Blobs blobs;
  // Both bundle files have the content "new", so one blob serves them both.
  blobs.add("new");
  api::Bundle b;
  b.Files = {file("a.md", "new"), file("s/b.md", "new")};
  auto res = Apply(blobs.fetch(), dir(), {}, b, {});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // Sorting removes any dependence on the order listDir returns.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(entriesOf(dir())), (std::vector<std::string>{running, "a.md", "other", "s"}));
  EXPECT_EQ(sorted(entriesOf(paths::join(dir(), "s"))),
            (std::vector<std::string>{running, "b.md"}));
  EXPECT_EQ(entriesOf(paths::join(dir(), "other")), std::vector<std::string>{leftover});
}

// As the table shows, validPath accepts relative, slash-separated names; dots inside a name
// ("..a", "a..") and a colon after more than one character are fine. It rejects empty, absolute,
// "." or ".." components, empty components (a//b, a/), backslashes and a drive-like "C:x".
TEST(ValidPathTest, Table) {
  for (const char* ok : {"SKILL.md", "scripts/run.sh", "a/b/c/d/e", "ab:c", "..a", "a.."}) {
    EXPECT_TRUE(validPath(ok)) << ok;
  }
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/./b", "a/",
                          "a\\b", "C:x", "..", "."}) {
    EXPECT_FALSE(validPath(bad)) << bad;
  }
}

// The whole bundle is validated before any fetch or write: first.md is valid and comes first, yet
// it is not written and nothing is fetched.
TEST_F(ApplyTable, UnsafePathChangesNothingAtAll) {
  for (const char* bad : {"../x", "/x", "a//b", "./a", "a\\b", "C:x", "a/../b"}) {
    SCOPED_TRACE(bad);
    Blobs blobs;
    api::Bundle b;
    // A valid file ahead of the bad one is not written either.
    b.Files = {file("first.md", "1"), file(bad, "2")};
    blobs.add("1");
    blobs.add("2");
    auto res = Apply(blobs.fetch(), dir(), {}, b, {});
    ASSERT_FALSE(res.has_value());
    // The exact message quotes the bad path with quote().
    EXPECT_EQ(res.error().message(), fmt::format("refusing unsafe path {} in bundle", quote(bad)));
    EXPECT_EQ(blobs.fetches(), 0);
    EXPECT_FALSE(fs::exists(paths::join(dir(), "first.md")));
  }
}

// forge serves "tampered" under the digest of "expected", so only a check of the streamed bytes
// against the digest can catch it.
TEST_F(ApplyTable, ContentHashMismatchLeavesTheTargetAndNoTemporaryFile) {
  put(paths::join(dir(), "a.md"), "old");
  Blobs blobs;
  api::BundleFile f = file("a.md", "expected");
  blobs.forge(f.SHA256, "tampered");
  auto res =
      Apply(blobs.fetch(), dir(), {{"a.md", sha256Hex("old")}}, api::Bundle{.Files = {f}}, {});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            fmt::format("a.md: blob {}: content hash mismatch", f.SHA256.substr(0, 12)));
  EXPECT_EQ(contentOf(paths::join(dir(), "a.md")), "old");
  EXPECT_EQ(entriesOf(dir()), std::vector<std::string>{"a.md"});
}

// No blob is added, so the fetch fails with the fixture's "server: blob not found", and Apply puts
// the bundle path in front.
TEST_F(ApplyTable, FetchFailureIsNamedByPath) {
  Blobs blobs;
  auto res = Apply(blobs.fetch(), dir(), {}, api::Bundle{.Files = {file("x/y.md", "z")}}, {});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "x/y.md: server: blob not found");
}

TEST_F(ApplyTable, ModesOfWrittenAndUnchangedFiles) {
  Blobs blobs;
  blobs.add("run");
  blobs.add("doc");
  ::umask(077);
  auto res =
      Apply(blobs.fetch(), dir(), {},
            api::Bundle{.Files = {file("run.sh", "run", 0755), file("doc.md", "doc", 0644)}}, {});
  ::umask(022);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(fs::lstat(paths::join(dir(), "run.sh"))->mode & 07777, 0755u);
  EXPECT_EQ(fs::lstat(paths::join(dir(), "doc.md"))->mode & 07777, 0644u);

  // Unchanged content: the execute bits follow the bundle, other bits stay.
  put(paths::join(dir(), "x.sh"), "x", 0644);
  put(paths::join(dir(), "p.md"), "p", 0600);
  // Contents match, so both count as Unchanged. x.sh goes from 0644 to 0755 because the execute
  // bits follow the bundle; p.md stays 0600 even though the bundle says 0644, as the other bits
  // are kept.
  auto again = Apply(blobs.fetch(), dir(), {},
                     api::Bundle{.Files = {file("p.md", "p", 0644), file("x.sh", "x", 0755)}}, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Unchanged, 2);
  EXPECT_EQ(fs::lstat(paths::join(dir(), "x.sh"))->mode & 07777, 0755u);
  EXPECT_EQ(fs::lstat(paths::join(dir(), "p.md"))->mode & 07777, 0600u);
}

// With trustedBase set to root, the components between root and the unit are checked. skills is a
// link, so Apply fails before creating pdf in the link's target.
TEST_F(ApplyTable, LinkedDirectoryBetweenTheTrustedBaseAndTheUnit) {
  // The configuration root is trusted; below it, skills is a link pointing elsewhere.
  const std::string root = paths::join(tmp.path(), "root");
  ASSERT_TRUE(fs::makeDirs(root, 0755).has_value());
  ASSERT_TRUE(fs::makeDirs(paths::join(tmp.path(), "elsewhere"), 0755).has_value());
  ASSERT_EQ(
      ::symlink(paths::join(tmp.path(), "elsewhere").c_str(), paths::join(root, "skills").c_str()),
      0);
  Blobs blobs;
  blobs.add("s");
  auto res = Apply(blobs.fetch(), paths::join(root, "skills/pdf"), {},
                   api::Bundle{.Files = {file("SKILL.md", "s")}}, {.trustedBase = root});
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("skills is a symbolic link"), std::string::npos)
      << res.error().message();
  EXPECT_FALSE(fs::exists(paths::join(tmp.path(), "elsewhere/pdf")));
}

}  // namespace
}  // namespace kavel::bundle
