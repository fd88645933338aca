// The client against the real server: the kavel binary serving a temporary data directory on
// a free loopback port. Skipped when the binary has not been built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "client/client.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "test_http_server.h"

extern char** environ;

namespace kavel::client {
namespace {

constexpr const char* kAdminToken = "kvl-test-admin-token-0123456789";

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::isRegular(KAVEL_BINARY)) GTEST_SKIP() << "no kavel binary at " << KAVEL_BINARY;
    port_ = std::to_string(kavel::testing::freePort());
  }
  void startServer() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("KAVEL_")) env.emplace_back(*e);
    }
    env.push_back("KAVEL_DATA=" + paths::join(dir_.path(), "data"));
    env.push_back("KAVEL_LISTEN=127.0.0.1:" + port_);
    env.push_back(std::string("KAVEL_ADMIN_TOKEN=") + kAdminToken);
    env.push_back("HOME=" + dir_.path());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = KAVEL_BINARY;
    std::string serve = "serve";
    char* argv[] = {bin.data(), serve.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, paths::join(dir_.path(), "server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    Client probe(url(), "");
    probe.setTimeout(std::chrono::milliseconds(500));
    for (int i = 0; i < 100; ++i) {
      if (auto r = probe.doRequest("GET", "/healthz"); r) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "server did not come up";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }

  fs::TempDir dir_;
  std::string port_;
  pid_t pid_ = -1;
};

TEST_F(RealServerTest, SessionsAndTokensRoundTrip) {
  startServer();
  Client admin(url() + "/", kAdminToken);

  auto who = admin.GetWhoami();
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_TRUE(who->Admin);

  // An archive of a few MiB with bytes of every value.
  std::string archive(3 << 20, '\0');
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 131) >> 2);
  std::string path = paths::join(dir_.path(), "s.tar.gz");
  ASSERT_TRUE(fs::writeFile(path, archive, 0600));

  api::Session meta;
  meta.Key = "claude|host|/work/p q|s/1";
  meta.Agent = "claude";
  meta.SessionID = "s/1";
  meta.Project = "/work/p q";
  meta.Host = "host";
  meta.Base = "home";
  meta.Files = 2;
  auto first = admin.Push(path, meta);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "created");
  EXPECT_EQ(first->Session.SHA256, sha256Hex(archive));
  EXPECT_EQ(first->Session.Size, static_cast<int64_t>(archive.size()));
  auto again = admin.Push(path, meta);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Status, "unchanged");
  const std::string id = first->Session.ID;

  auto listed = admin.List("claude", "", "", "p q");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);
  auto none = admin.List("codex", "", "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto got = admin.Get(id.substr(0, 6));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Key, meta.Key);

  auto body = admin.Download(id);
  ASSERT_TRUE(body) << body.error().message();
  auto bytes = body->readAll();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(*bytes == archive);

  // Tokens: a non-admin token may not manage tokens.
  auto created = admin.TokenCreate("ci", false);
  ASSERT_TRUE(created) << created.error().message();
  Client ci(url(), created->Token);
  auto refused = ci.TokenList();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "server: admin token required");
  auto tokens = admin.TokenList();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 2u);
  ASSERT_TRUE(admin.TokenRevoke(created->Info.ID));
  auto revoked = ci.GetWhoami();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "server: invalid token");

  ASSERT_TRUE(admin.Delete(id));
  auto gone = admin.Get(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "server: no such session");
  auto goneArchive = admin.Download(id);
  ASSERT_FALSE(goneArchive);
  EXPECT_EQ(goneArchive.error().message(), "server: no such session");
}

TEST_F(RealServerTest, BlobsAndBundlesRoundTrip) {
  startServer();
  Client admin(url(), kAdminToken);
  const std::string skill = "---\nname: deploy\ndescription: Ships it\n---\n";
  const std::string digest = sha256Hex(skill);

  auto missing = admin.BlobsCheck({digest});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, std::vector<std::string>{digest});
  ASSERT_TRUE(admin.PutBlob(digest, BodySource::fromString(skill), int64_t(skill.size())));
  missing = admin.BlobsCheck({digest});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto blob = admin.GetBlob(digest);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->readAll().value_or(""), skill);
  // A lying upload is refused with the server's text, not as a stale bundle.
  auto lying = admin.PutBlob(sha256Hex("x"), BodySource::fromString(skill), int64_t(skill.size()));
  ASSERT_FALSE(lying);
  EXPECT_FALSE(isStale(lying.error()));
  EXPECT_EQ(lying.error().message(),
            "server: blob hash mismatch: got " + digest + ", want " + sha256Hex("x"));

  const BundleKey key{"project", "claude", "github.com/o/r", "skills/deploy"};
  api::Bundle b;
  b.Host = "h";
  b.Files = {{"SKILL.md", digest, int64_t(skill.size()), 420}};
  auto v1 = admin.PutBundle(key, b, false);
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->Version, 1);
  EXPECT_EQ(v1->Project, "github.com/o/r");
  EXPECT_EQ(v1->Skills, (std::vector<api::SkillMeta>{{"SKILL.md", "deploy", "Ships it"}}));
  b.Parent = 1;
  ASSERT_TRUE(admin.PutBundle(key, b, false));

  auto stale = admin.PutBundle(key, b, false);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(isStale(stale.error()));
  EXPECT_EQ(stale.error().message(),
            "bundle is stale: stale: current head is version 2, bundle parent is 1");
  auto forced = admin.PutBundle(key, b, true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->Version, 3);

  auto v2 = admin.GetBundle(key, 2);
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(v2->Version, 2);
  auto head = admin.GetBundle(key, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, *forced);
  auto history = admin.BundleHistory(key);
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[2], *v1);
  auto listed = admin.ListBundles("project", "claude", "github.com/o/r", "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Version, 3);

  ASSERT_TRUE(admin.DeleteBundle(key));
  auto gone = admin.GetBundle(key, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "server: no such bundle");
  auto missingBlob =
      admin.PutBundle(key, api::Bundle{.Files = {{"a", sha256Hex("never"), 1, 420}}}, false);
  ASSERT_FALSE(missingBlob);
  EXPECT_EQ(missingBlob.error().message(),
            "server: bundle references a missing blob: " + sha256Hex("never"));
}

}  // namespace
}  // namespace kavel::client
