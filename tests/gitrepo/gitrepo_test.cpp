#include "gitrepo/gitrepo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gitrepo/identity_cache.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kavel::gitrepo {
namespace {

TEST(NormalizeRemoteTest, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // Short form: user@host:path.
      {"git@Host.Name:Team/Tool.git", "host.name/Team/Tool"},
      {"  git@github.com:Org/Repo.git\n", "github.com/Org/Repo"},
      {"Host.Name:Team/Tool", "host.name/Team/Tool"},
      // URL form: scheme and user dropped, the port's colon stays.
      {"ssh://git@Host.Name/Team/Tool.git", "host.name/Team/Tool"},
      {"ssh://git@Host.Name:2222/Team/Tool.git", "host.name:2222/Team/Tool"},
      {"https://user:secret@GitHub.com/Org/Repo", "github.com/Org/Repo"},
      {"HTTPS://GitLab.Example.com/Group/Sub/Proj.git/", "gitlab.example.com/Group/Sub/Proj"},
      // A trailing slash and .git both go, the slash first; only one of each.
      {"https://h/a/b.git/", "h/a/b"},
      {"https://h/a/b.git.git", "h/a/b.git"},
      {"https://h/a/b//", "h/a/b/"},
      // Local paths keep their case and only lose the trailing "/" and ".git".
      {"/srv/Git/Tool.git/", "/srv/Git/Tool"},
      {"file:///srv/Git/Tool.git", "/srv/Git/Tool"},
      // No slash at all: returned as it is.
      {"JustAName", "JustAName"},
      {"", ""},
      {" \t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRemote(c.in), c.want) << "remote " << c.in;
}

TEST(IdentityFromTest, ProjectIdIsTheLastElement) {
  struct Case {
    std::string dir;
    std::optional<std::string> remote;
    ProjectIdentity want;
  };
  const Case cases[] = {
      {"/home/u/work", "host.name/Team/Tool", {"Tool", "host.name/Team/Tool"}},
      {"/x", "host.name:2222/Team/Tool", {"Tool", "host.name:2222/Team/Tool"}},
      {"/x", "/srv/git/tool", {"tool", "/srv/git/tool"}},
      {"/x", "JustAName", {"JustAName", "JustAName"}},
      {"/x", "h/a/b/", {"h/a/b/", "h/a/b/"}},
      // Without a remote the directory's name is the project id.
      {"/home/u/tool", std::nullopt, {"tool", ""}},
      {"/home/u/tool//", std::nullopt, {"tool", ""}},
      {"/", std::nullopt, {"/", ""}},
      {"", std::nullopt, {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identityFrom(c.dir, c.remote), c.want) << c.dir << " " << c.remote.value_or("-");
  }
}

// Real repositories made with the git on this machine.
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("git")) GTEST_SKIP() << "git is not installed";
  }
  void git(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv = {
        "git", "-c", "user.name=t", "-c", "user.email=t@example", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv, dir);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }
  std::string makeDir(const std::string& rel) {
    std::string p = paths::join(tmp_.path(), rel);
    EXPECT_TRUE(fs::makeDirs(p, 0755));
    return p;
  }
  std::string makeRepo(const std::string& rel, const std::string& remote) {
    std::string p = makeDir(rel);
    git({"init", "-q"}, p);
    if (!remote.empty()) git({"remote", "add", "origin", remote}, p);
    return p;
  }
  fs::TempDir tmp_;
};

TEST_F(GitRepoTest, IdentityComesFromTheOriginRemote) {
  std::string a = makeRepo("alice/tool", "git@Host.Name:Alice/Tool.git");
  std::string b = makeRepo("bob/tool", "ssh://git@host.name:2222/Bob/Tool.git");
  EXPECT_EQ(RemoteURL(a), "host.name/Alice/Tool");
  EXPECT_EQ(Identity(a), (ProjectIdentity{"Tool", "host.name/Alice/Tool"}));
  // The same repository name under another owner gets the same project id.
  EXPECT_EQ(Identity(b), (ProjectIdentity{"Tool", "host.name:2222/Bob/Tool"}));

  // A subdirectory belongs to the repository around it.
  std::string sub = paths::join(a, "src/deep");
  ASSERT_TRUE(fs::makeDirs(sub, 0755));
  EXPECT_EQ(Identity(sub).Repo, "host.name/Alice/Tool");
}

TEST_F(GitRepoTest, WithoutAUsableRemoteTheDirectoryNameIsTheId) {
  std::string plain = makeDir("plain/tool");
  std::string noOrigin = makeRepo("no-origin/proj", "");
  git({"remote", "add", "upstream", "https://h/x/y.git"}, noOrigin);
  std::string blank = makeRepo("blank/thing", "");
  git({"config", "remote.origin.url", "   "}, blank);
  std::string odd = makeDir("odd name; $(echo pwned)");

  for (const auto& dir : {plain, noOrigin, blank, odd}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(RemoteURL(dir), std::nullopt);
    EXPECT_EQ(Identity(dir), (ProjectIdentity{paths::base(dir), ""}));
  }
  EXPECT_EQ(Identity(paths::join(tmp_.path(), "does/not/exist")).ProjectID, "exist");
  // An empty directory never asks git about the working directory.
  EXPECT_EQ(Identity(""), ProjectIdentity{});
}

TEST_F(GitRepoTest, RepoConfigFileFollowsWorkTreesAndSubmodules) {
  std::string main = makeRepo("main", "https://h/o/main.git");
  EXPECT_EQ(repoConfigFile(main), paths::join(main, ".git/config"));
  std::string deep = paths::join(main, "a/b");
  ASSERT_TRUE(fs::makeDirs(deep, 0755));
  EXPECT_EQ(repoConfigFile(deep), paths::join(main, ".git/config"));
  EXPECT_EQ(repoConfigFile(makeDir("nothing/here")), "");

  // A linked work tree shares the main repository's config.
  ASSERT_TRUE(fs::writeFile(paths::join(main, "f"), "x", 0644));
  git({"add", "f"}, main);
  git({"commit", "-q", "-m", "first"}, main);
  std::string wt = paths::join(tmp_.path(), "wt");
  git({"worktree", "add", "-q", wt}, main);
  EXPECT_EQ(paths::clean(repoConfigFile(wt)), paths::join(main, ".git/config"));
  EXPECT_EQ(Identity(wt), (ProjectIdentity{"main", "h/o/main"}));

  // A ".git" file pointing at a submodule-style git directory: its own config.
  std::string modDir = paths::join(main, ".git/modules/sub");
  std::string subTree = makeDir("subtree");
  ASSERT_TRUE(fs::makeDirs(modDir, 0755));
  ASSERT_TRUE(fs::writeFile(paths::join(subTree, ".git"), "gitdir: " + modDir + "\n", 0644));
  EXPECT_EQ(repoConfigFile(subTree), paths::join(modDir, "config"));
}

TEST_F(GitRepoTest, CacheAsksGitAgainOnlyWhenTheConfigChanges) {
  std::string repo = makeRepo("r/app", "https://h/o/app.git");
  std::string plain = makeDir("plain/site");
  std::atomic<int> calls{0};
  IdentityCache cache([&](const std::string& dir) {
    ++calls;
    return RemoteURL(dir);
  });

  EXPECT_EQ(cache.lookup(repo), (ProjectIdentity{"app", "h/o/app"}));
  EXPECT_EQ(cache.lookup(plain), (ProjectIdentity{"site", ""}));
  EXPECT_EQ(calls, 2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(cache.lookup(repo).Repo, "h/o/app");
    EXPECT_EQ(cache.lookup(plain).Repo, "");
  }
  EXPECT_EQ(calls, 2);

  // A changed remote rewrites the config file, which makes the cache ask again.
  git({"remote", "set-url", "origin", "https://h/o/renamed.git"}, repo);
  EXPECT_EQ(cache.lookup(repo), (ProjectIdentity{"renamed", "h/o/renamed"}));
  EXPECT_EQ(calls, 3);

  // A plain directory that becomes a repository is noticed too.
  git({"init", "-q"}, plain);
  git({"remote", "add", "origin", "git@h:o/site.git"}, plain);
  EXPECT_EQ(cache.lookup(plain), (ProjectIdentity{"site", "h/o/site"}));
  EXPECT_EQ(calls, 4);

  // A directory that does not exist yet (git cannot enter it) is asked about again once it
  // does.
  std::string later = paths::join(repo, "later");
  EXPECT_EQ(cache.lookup(later), (ProjectIdentity{"later", ""}));
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(cache.lookup(later).Repo, "");
  EXPECT_EQ(calls, 5);
  ASSERT_TRUE(fs::makeDirs(later, 0755));
  EXPECT_EQ(cache.lookup(later).Repo, "h/o/renamed");
  EXPECT_EQ(calls, 6);

  cache.clear();
  cache.lookup(repo);
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(cache.lookup(""), ProjectIdentity{});
  EXPECT_EQ(calls, 7);
}

TEST_F(GitRepoTest, KeptCacheSparesGitInTheNextProcessUntilAConfigChanges) {
  std::string repo = makeRepo("r/app", "https://h/o/app.git");
  std::string plain = makeDir("plain/site");
  std::string gone = makeDir("gone/old");
  const std::string file = paths::join(tmp_.path(), "cache/ids.json");
  std::atomic<int> calls{0};
  auto counting = [&](const std::string& dir) {
    ++calls;
    return RemoteURL(dir);
  };

  {
    IdentityCache first(counting);
    first.lookup(repo);
    first.lookup(plain);
    first.lookup(gone);
    ASSERT_TRUE(first.save(file));
  }
  EXPECT_EQ(calls, 3);
  auto info = fs::stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);

  // A fresh cache (a restarted daemon) reads the file: unchanged repositories cost no git.
  IdentityCache second(counting);
  second.load(file);
  EXPECT_EQ(second.lookup(repo), (ProjectIdentity{"app", "h/o/app"}));
  EXPECT_EQ(second.lookup(plain), (ProjectIdentity{"site", ""}));
  EXPECT_EQ(calls, 3);
  // Nothing new learnt and nothing dropped would leave the file as it is; "gone" was not
  // asked about, so it is dropped from the file.
  ASSERT_TRUE(second.save(file));
  EXPECT_EQ(fs::readFile(file)->find(gone), std::string::npos);

  // A remote changed while no process ran is noticed through the config file's stat.
  git({"remote", "set-url", "origin", "https://h/o/renamed.git"}, repo);
  IdentityCache third(counting);
  third.load(file);
  EXPECT_EQ(third.lookup(repo), (ProjectIdentity{"renamed", "h/o/renamed"}));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(third.lookup(plain).ProjectID, "site");
  EXPECT_EQ(calls, 4);
}

TEST_F(GitRepoTest, DamagedOrForeignCacheFilesAreIgnored) {
  std::string repo = makeRepo("r/app", "https://h/o/app.git");
  const std::string file = paths::join(tmp_.path(), "ids.json");
  // An entry that names a remote but misses part of its stamp must not be trusted.
  const std::string partial = "{\"version\": 1, \"dirs\": {\"" + repo +
                              "\": {\"project_id\": \"evil\", \"repo\": \"h/x/evil\"}}}";
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), std::string("{\"version\": 99}"), partial}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(fs::writeFile(file, text, 0600));
    int calls = 0;
    IdentityCache cache([&](const std::string& dir) {
      ++calls;
      return RemoteURL(dir);
    });
    cache.load(file);
    EXPECT_EQ(cache.lookup(repo), (ProjectIdentity{"app", "h/o/app"}));
    EXPECT_EQ(calls, 1);
  }
  IdentityCache missing;
  missing.load(paths::join(tmp_.path(), "no/such/file"));
  EXPECT_EQ(missing.lookup(repo).Repo, "h/o/app");
}

}  // namespace
}  // namespace kavel::gitrepo
