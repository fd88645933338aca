/*
 * Drives the on-disk bundle store through the BundleStoreTest fixture, whose push, bundleOf, blob,
 * filesUnder and reopen helpers set up units and inspect the data directory. A unit is addressed
 * by a BundleKey under a tenant, and each push must name the current head as its parent unless it
 * is forced. The tests cover version numbering, the record and files the server writes, refused
 * pushes that leave no trace, reading, listing and deletion, what reopen() rebuilds from the files
 * after restarts and interrupted writes, and racing pushers.
 */
#include "server/store/bundle_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "bundle_fixture.h"
#include "platform/text.h"

namespace kavel::server::testing {
namespace {

const BundleKey kUser{"user", "claude", "", "skills/deploy"};

// The second argument of bundleOf is the parent. Each accepted push gets head plus one, so parents
// 0 and 1 give versions 1 and 2.
TEST_F(BundleStoreTest, VersionsFollowTheirParents) {
  EXPECT_EQ(push(kUser, bundleOf({{"a.md", "1"}}, 0)).Version, 1);
  EXPECT_EQ(push(kUser, bundleOf({{"a.md", "2"}}, 1)).Version, 2);

  // The last argument of PutBundle is force. Without it, a parent other than the head (here 1
  // against head 2) is refused as Stale.
  auto stale = bundles_->PutBundle("", kUser, bundleOf({{"a.md", "3"}}, 1), false);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrorKind::Stale));
  EXPECT_EQ(stale.error().message(),
            "bundle is stale: parent is not the current head (head=2, parent=1)");

  // Forcing skips the parent check but still numbers from the head, giving 3, and the stored
  // Parent stays the 1 the client sent.
  api::Bundle forced = push(kUser, bundleOf({{"a.md", "3"}}, 1), true);
  EXPECT_EQ(forced.Version, 3);
  EXPECT_EQ(forced.Parent, 1);

  const BundleKey fresh{"org", "codex", "", "x"};
  // A unit with no versions has head 0, so parent 5 is stale. When forced, the push becomes
  // version 1 and keeps Parent 5.
  auto first = bundles_->PutBundle("", fresh, bundleOf({}, 5), false);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "bundle is stale: parent is not the current head (head=0, parent=5)");
  api::Bundle one = push(fresh, bundleOf({}, 5), true);
  EXPECT_EQ(one.Version, 1);
  EXPECT_EQ(one.Parent, 5);
}

TEST_F(BundleStoreTest, StoredRecordIsTheServers) {
  api::Bundle b = bundleOf({{"z.md", "z"},
                            {"skills/b/SKILL.md", "---\nname: bee\ndescription: B skill\n---\n"},
                            {"SKILL.md", "no frontmatter"},
                            {"a/skill.md", "---\nname: lower\n---\n"},
                            {"skills/a/deep/SKILL.md", "---\nname: \"ay\"\n---\n"}});
  // The scope, agent, project, name, version and skills set by the client are all replaced, as the
  // checks below show.
  b.Scope = "org";
  b.Agent = "other";
  b.Project = "p";
  b.Name = "elsewhere";
  b.Version = 99;
  b.Skills = {{"bogus", "x", "y"}};
  const Time before = now();
  api::Bundle got = push(kUser, b);
  EXPECT_EQ(got.Scope, "user");
  EXPECT_EQ(got.Agent, "claude");
  EXPECT_EQ(got.Project, "");
  EXPECT_EQ(got.Name, "skills/deploy");
  EXPECT_EQ(got.Version, 1);
  EXPECT_EQ(got.Host, "host1");
  EXPECT_EQ(got.Author, "alice");
  EXPECT_GE(got.Created, before);
  std::vector<std::string> paths;
  for (const auto& f : got.Files) paths.push_back(f.Path);
  // Files come back sorted by path in byte order: "SKILL.md" comes before "a/skill.md" because 'S'
  // (0x53) sorts before 'a' (0x61).
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "a/skill.md", "skills/a/deep/SKILL.md",
                                             "skills/b/SKILL.md", "z.md"}));
  // Skills come only from files named exactly SKILL.md, so a/skill.md is left out. The quotes
  // around "ay" are removed, a file without frontmatter gives empty fields, and the client's bogus
  // entry is dropped.
  EXPECT_EQ(got.Skills, (std::vector<api::SkillMeta>{{"SKILL.md", "", ""},
                                                     {"skills/a/deep/SKILL.md", "ay", ""},
                                                     {"skills/b/SKILL.md", "bee", "B skill"}}));

  // For the default tenant, a unit lives at bundles/<scope>/<agent>/<name>, with each name segment
  // as its own directory level.
  const std::string unit = dir_.path() + "/bundles/user/claude/skills/deploy";
  auto text = fs::readFile(unit + "/v1.json");
  ASSERT_TRUE(text);
  // The version file holds the indented JSON of the stored record with no trailing newline,
  // whereas HEAD holds the version number followed by a newline.
  EXPECT_EQ(*text, api::encodeIndented(api::toJson(got)));
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_EQ(fs::readFile(unit + "/HEAD").value_or(""), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat((unit + "/HEAD").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and leaves only the permissions: 0600 for HEAD and
  // 0700 for the unit directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A project unit lies under the hash of its project.
  const BundleKey proj{"project", "claude", "github.com/a/b", "CLAUDE.md"};
  // Project units sit under the projectHash of the project, so the slashes in "github.com/a/b"
  // never become directories.
  push(proj, bundleOf({{"CLAUDE.md", "x"}}));
  EXPECT_TRUE(fs::isRegular(dir_.path() + "/bundles/project/claude/" +
                            projectHash("github.com/a/b") + "/CLAUDE.md/HEAD"));
}

TEST_F(BundleStoreTest, RefusedPushesWriteNothing) {
  const std::string d = blob("x");
  const std::string absent = sha256Hex("never uploaded");
  const std::string absent2 = sha256Hex("nor this");
  auto file = [](std::string path, std::string sha) {
    return api::BundleFile{std::move(path), std::move(sha), 1, 0644};
  };
  struct Case {
    const char* what;
    std::string tenant;
    BundleKey key;
    std::vector<api::BundleFile> files;
    ErrorKind kind;
    std::string error;
  };
  // The cases cover the tenant, the key, each file path, duplicate paths, digest format and blob
  // presence. The missing-blob message lists every absent digest in order and leaves out the one
  // that exists. The last case shows that blobs belong to a tenant: d is present for the default
  // tenant but missing under acme.
  const Case cases[] = {
      {"bad tenant", "x/y", kUser, {}, ErrorKind::Invalid, "invalid tenant \"x/y\""},
      {"bad scope",
       "",
       {"team", "claude", "", "a"},
       {},
       ErrorKind::Invalid,
       "invalid scope \"team\""},
      {"four segments",
       "",
       {"user", "claude", "", "a/b/c/d"},
       {},
       ErrorKind::Invalid,
       "invalid bundle name \"a/b/c/d\" (want 1-3 clean path segments)"},
      {"escaping path",
       "",
       kUser,
       {file("ok.md", d), file("../x", d)},
       ErrorKind::Invalid,
       "invalid file path \"../x\""},
      {"empty segment",
       "",
       kUser,
       {file("a//b", d)},
       ErrorKind::Invalid,
       "invalid file path \"a//b\""},
      {"absolute path",
       "",
       kUser,
       {file("/etc/passwd", d)},
       ErrorKind::Invalid,
       "invalid file path \"/etc/passwd\""},
      {"duplicate path",
       "",
       kUser,
       {file("a", d), file("b", d), file("a", d)},
       ErrorKind::Invalid,
       "duplicate file path \"a\""},
      {"upper-case digest",
       "",
       kUser,
       {file("a", std::string(64, 'F'))},
       ErrorKind::Invalid,
       "invalid sha256 \"" + std::string(64, 'F') + "\" for a"},
      {"missing blobs",
       "",
       kUser,
       {file("a", absent), file("b", d), file("c", absent2)},
       ErrorKind::MissingBlob,
       "bundle references a missing blob: " + absent + ", " + absent2},
      {"blob of another tenant",
       "acme",
       kUser,
       {file("a", d)},
       ErrorKind::MissingBlob,
       "bundle references a missing blob: " + d},
  };
  for (const auto& c : cases) {
    api::Bundle b;
    b.Files = c.files;
    // The push is forced, so a stale parent can never hide the validation error each case expects.
    auto r = bundles_->PutBundle(c.tenant, c.key, b, true);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_TRUE(r.error().is(c.kind)) << c.what;
  }
  // No refused push may leave a directory or file behind, or appear in the listing.
  EXPECT_EQ(filesUnder("bundles"), std::vector<std::string>{});
  EXPECT_TRUE(bundles_->ListBundles("", {}).empty());
}

TEST_F(BundleStoreTest, ReadsVersionsAndHistory) {
  // Push i names parent i, which gives versions 1 to 3 holding "0", "1" and "2".
  for (int i = 0; i < 3; ++i) push(kUser, bundleOf({{"a.md", std::to_string(i)}}, i));
  auto head = bundles_->GetBundle("", kUser, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, 3);
  EXPECT_EQ(bundles_->GetBundle("", kUser, 3), head);
  auto v2 = bundles_->GetBundle("", kUser, 2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Version, 2);
  // Version 2 was made by the push with i = 1, so its only file carries the digest of "1".
  EXPECT_EQ(v2->Files[0].SHA256, sha256Hex("1"));
  // Lookups fail for a version past the head, a negative version, another tenant and an invalid
  // key.
  EXPECT_FALSE(bundles_->GetBundle("", kUser, 4));
  EXPECT_FALSE(bundles_->GetBundle("", kUser, -1));
  EXPECT_FALSE(bundles_->GetBundle("acme", kUser, 0));
  EXPECT_FALSE(bundles_->GetBundle("", {"user", "claude", "", "../x"}, 0));

  std::vector<int64_t> versions;
  for (const auto& b : bundles_->BundleHistory("", kUser)) versions.push_back(b.Version);
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 2, 1}));
  // An unreadable version is left out of the history.
  ASSERT_TRUE(fs::writeFile(dir_.path() + "/bundles/user/claude/skills/deploy/v2.json", "{", 0600));
  versions.clear();
  for (const auto& b : bundles_->BundleHistory("", kUser)) versions.push_back(b.Version);
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 1}));
  EXPECT_TRUE(bundles_->BundleHistory("", {"user", "claude", "", "none"}).empty());
}

TEST_F(BundleStoreTest, ListsHeadsSortedAndFiltered) {
  // The keys are pushed out of order. The listing below comes back ordered by scope, agent,
  // project and name.
  const BundleKey keys[] = {{"user", "codex", "", "b"},
                            {"project", "claude", "p2", "a"},
                            {"user", "claude", "", "b"},
                            {"project", "claude", "p1", "a"},
                            {"org", "claude", "", "z"}};
  for (const auto& k : keys) push(k, bundleOf({}));
  // A second version of user/claude//b checks that only each unit's head is listed, here at
  // version 2.
  push(keys[2], bundleOf({}, 1));
  auto names = [](const std::vector<api::Bundle>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) {
      out.push_back(fmt::format("{}/{}/{}/{}@{}", b.Scope, b.Agent, b.Project, b.Name, b.Version));
    }
    return out;
  };
  EXPECT_EQ(
      names(bundles_->ListBundles("", {})),
      (std::vector<std::string>{"org/claude//z@1", "project/claude/p1/a@1", "project/claude/p2/a@1",
                                "user/claude//b@2", "user/codex//b@1"}));
  EXPECT_EQ(names(bundles_->ListBundles("", {"", "claude", "", "b"})),
            (std::vector<std::string>{"user/claude//b@2"}));
  EXPECT_EQ(names(bundles_->ListBundles("", {"project", "", "p2", ""})),
            (std::vector<std::string>{"project/claude/p2/a@1"}));
  // Another tenant sees none of these units. An invalid tenant name gives an empty list rather
  // than an error.
  EXPECT_TRUE(bundles_->ListBundles("acme", {}).empty());
  EXPECT_TRUE(bundles_->ListBundles("bad tenant", {}).empty());
  // The reply body made of the heads' stored encodings is the encoding of the list.
  for (const BundleFilter& f :
       {BundleFilter{}, BundleFilter{"project", "", "", ""}, BundleFilter{"none", "", "", ""}}) {
    EXPECT_EQ(bundles_->ListBundlesReply("", f), api::replyBody(bundles_->ListBundles("", f)));
  }
  // An invalid tenant still gets a well-formed reply: an empty JSON array followed by a newline.
  EXPECT_EQ(bundles_->ListBundlesReply("bad tenant", {}), "[]\n");
}

TEST_F(BundleStoreTest, DeleteRemovesTheUnitAndEmptyParents) {
  const BundleKey outer{"user", "claude", "", "skills"};
  const BundleKey inner{"user", "claude", "", "skills/deploy/x"};
  push(outer, bundleOf({{"a", "1"}}));
  push(outer, bundleOf({{"a", "2"}}, 1));
  push(inner, bundleOf({{"a", "3"}}));

  // The outer unit's directory still holds the inner one and stays.
  ASSERT_TRUE(bundles_->DeleteBundle("", outer));
  EXPECT_FALSE(bundles_->GetBundle("", outer, 0));
  EXPECT_EQ(filesUnder("bundles"),
            (std::vector<std::string>{"user/claude/skills/deploy/x/HEAD",
                                      "user/claude/skills/deploy/x/v1.json"}));
  // Deleting the inner unit also removes the directories it leaves empty, up to but not including
  // bundles itself.
  ASSERT_TRUE(bundles_->DeleteBundle("", inner));
  EXPECT_EQ(filesUnder("bundles"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_.path() + "/bundles/user"));
  EXPECT_TRUE(fs::isDir(dir_.path() + "/bundles"));

  // A second delete of the same key reports NotFound, and a malformed name reports Invalid.
  auto again = bundles_->DeleteBundle("", outer);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::NotFound));
  auto bad = bundles_->DeleteBundle("", {"user", "claude", "", "a/"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));

  // The unit starts again at version 1 and needs parent 0.
  EXPECT_FALSE(bundles_->PutBundle("", outer, bundleOf({}, 2), false));
  // After deletion the head is back at 0. That is why parent 2 was refused above and parent 0
  // starts again at version 1.
  EXPECT_EQ(push(outer, bundleOf({}, 0)).Version, 1);
}

TEST_F(BundleStoreTest, HeadsSurviveARestart) {
  push(kUser, bundleOf({{"a", "1"}}));
  push(kUser, bundleOf({{"a", "2"}}, 1));
  auto before = bundles_->GetBundle("", kUser, 0);
  // A unit for tenant acme is written beside the default tenant's one, to check that reopen keeps
  // the tenants apart.
  ASSERT_TRUE(bundles_->PutBundle("acme", kUser, bundleOf({}, 0, "acme"), false));
  reopen();
  EXPECT_EQ(bundles_->GetBundle("", kUser, 0), before);
  auto tenant = bundles_->GetBundle("acme", kUser, 0);
  ASSERT_TRUE(tenant);
  EXPECT_EQ(tenant->Version, 1);
  // The default tenant's listing does not pick up another tenant's area.
  EXPECT_EQ(bundles_->ListBundles("", {}).size(), 1u);
}

// Start-up reads many sibling units in batches, from several threads, and units nested
// inside other units; every head comes back, and the listing is the same text as before.
TEST_F(BundleStoreTest, ManyUnitsSurviveARestart) {
  // The description holds <, & and quotes, so any difference in how reloaded records are encoded
  // would change the reply text.
  api::Bundle skill = bundleOf({{"SKILL.md", "---\nname: n\ndescription: <d> & \"q\"\n---\n"}});
  // This creates 70 sibling units, s000 to s069. Every tenth (i = 0, 10, ..., 60) also gets a
  // nested inner unit, 7 in all, and every thirtieth (0, 30, 60) gets a project unit, 3 in all.
  // That gives the 80 checked below.
  for (int i = 0; i < 70; ++i) {
    const std::string name = fmt::format("skills/s{:03d}", i);
    push({"user", "claude", "", name}, skill);
    if (i % 10 == 0) push({"user", "claude", "", name + "/inner"}, skill);
    if (i % 30 == 0) push({"project", "codex", fmt::format("p{}", i), name}, skill);
  }
  // s000 moves to version 2, so start-up must load the head and not the first version.
  push({"user", "claude", "", "skills/s000"}, bundleOf({{"a", "2"}}, 1));
  const std::string reply = bundles_->ListBundlesReply("", {});
  const size_t count = bundles_->ListBundles("", {}).size();
  ASSERT_EQ(count, 70u + 7u + 3u);
  reopen();
  EXPECT_EQ(bundles_->ListBundles("", {}).size(), count);
  // The reply must match byte for byte, so reloaded records have to encode exactly as freshly
  // pushed ones.
  EXPECT_EQ(bundles_->ListBundlesReply("", {}), reply);
  auto head = bundles_->GetBundle("", {"user", "claude", "", "skills/s000"}, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, 2);
}

TEST_F(BundleStoreTest, InterruptedWritesSettledAtStart) {
  push(kUser, bundleOf({{"a", "1"}}));
  push(kUser, bundleOf({{"a", "2"}}, 1));
  const std::string unit = dir_.path() + "/bundles/user/claude/skills/deploy";
  // A push killed after its version file and before HEAD, and writes cut short.
  ASSERT_TRUE(fs::writeFile(unit + "/v3.json", *fs::readFile(unit + "/v2.json"), 0600));
  ASSERT_TRUE(fs::writeFile(unit + "/v4.json.tmp", "{", 0600));
  ASSERT_TRUE(fs::writeFile(unit + "/HEAD.tmp", "4", 0600));
  // A first push killed before HEAD existed at all.
  const std::string lone = dir_.path() + "/bundles/user/claude/lone";
  ASSERT_TRUE(fs::makeDirs(lone, 0700));
  ASSERT_TRUE(fs::writeFile(lone + "/v1.json", *fs::readFile(unit + "/v1.json"), 0600));
  reopen();

  auto head = bundles_->GetBundle("", kUser, 0);
  ASSERT_TRUE(head);
  // HEAD decides the head, so the orphan v3.json does not raise it to 3.
  EXPECT_EQ(head->Version, 2);
  EXPECT_FALSE(bundles_->GetBundle("", kUser, 3));
  // Start-up removes the orphan version file, both .tmp files and the whole lone unit that has no
  // HEAD.
  EXPECT_EQ(filesUnder("bundles/user/claude"),
            (std::vector<std::string>{"skills/deploy/HEAD", "skills/deploy/v1.json",
                                      "skills/deploy/v2.json"}));
  // The next push takes the number the interrupted one would have had.
  EXPECT_EQ(push(kUser, bundleOf({{"a", "3"}}, 2)).Version, 3);
}

TEST_F(BundleStoreTest, LeftoverVersionFileIsOverwrittenWithoutRestart) {
  push(kUser, bundleOf({{"a", "1"}}));
  const std::string unit = dir_.path() + "/bundles/user/claude/skills/deploy";
  // A read-only file with stale contents sits exactly where the next version will be written.
  ASSERT_TRUE(fs::writeFile(unit + "/v2.json", "stale bytes", 0400));
  api::Bundle v2 = push(kUser, bundleOf({{"a", "2"}}, 1));
  EXPECT_EQ(v2.Version, 2);
  EXPECT_EQ(bundles_->GetBundle("", kUser, 2), v2);
}

TEST_F(BundleStoreTest, BrokenHeadsAreIgnoredAtStart) {
  push(kUser, bundleOf({{"a", "1"}}));
  const BundleKey other{"user", "claude", "", "other"};
  push(other, bundleOf({}));
  const std::string unit = dir_.path() + "/bundles/user/claude/skills/deploy";
  ASSERT_TRUE(fs::writeFile(unit + "/HEAD", "7\n", 0600));  // names no version file
  ASSERT_TRUE(fs::writeFile(dir_.path() + "/bundles/user/claude/other/HEAD", "zero\n", 0600));
  reopen();
  // Both units drop out of the listing: the one whose HEAD names a missing version and the one
  // whose HEAD is not a number.
  EXPECT_TRUE(bundles_->ListBundles("", {}).empty());
  // Nothing beside a broken HEAD is removed.
  EXPECT_TRUE(fs::isRegular(unit + "/v1.json"));
}

TEST_F(BundleStoreTest, RacingPushesOnOneParentHaveOneWinner) {
  const std::string d = blob("x");
  api::Bundle b;
  // Every pusher sends the same bundle and so the same parent, so only the first one to take the
  // head can match it.
  b.Files = {{"a", d, 1, 0644}};
  constexpr int kPushers = 20;
  std::atomic<int> won{0}, stale{0};
  {
    // These are jthreads, so leaving this block joins them all before the counters are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPushers; ++i) {
      threads.emplace_back([&] {
        auto r = bundles_->PutBundle("", kUser, b, false);
        if (r) {
          ++won;
        } else if (r.error().is(ErrorKind::Stale)) {
          ++stale;
        }
      });
    }
  }
  // Exactly one push succeeds, and every other one fails as Stale rather than with some other
  // error.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(stale, kPushers - 1);

  // Each pusher retries on its new head until it gets through: no version is lost.
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPushers; ++i) {
      threads.emplace_back([&] {
        for (int attempt = 0; attempt < 1000; ++attempt) {
          api::Bundle mine = b;
          // The first phase guarantees a head exists. Each attempt re-reads it, so a retry always
          // names the latest version.
          mine.Parent = bundles_->GetBundle("", kUser, 0)->Version;
          auto r = bundles_->PutBundle("", kUser, mine, false);
          // A thread stops after its one success or on any error other than Stale. The 1000
          // attempts bound the loop.
          if (r || !r.error().is(ErrorKind::Stale)) return;
        }
      });
    }
  }
  std::vector<int64_t> versions;
  for (const auto& v : bundles_->BundleHistory("", kUser)) versions.push_back(v.Version);
  ASSERT_EQ(versions.size(), size_t(kPushers + 1));
  // Twenty retried pushes on top of the first give 21 versions, listed newest first, so
  // versions[i] is 21 - i.
  for (int i = 0; i <= kPushers; ++i) EXPECT_EQ(versions[i], kPushers + 1 - i);
}

}  // namespace
}  // namespace kavel::server::testing
