/*
 * Tests the token registry that OpenTokens loads from tokens.json in a directory. The fixture
 * covers creating, registering, authenticating, revoking, saving and concurrent use, and the free
 * tests open hand-written files. Each fixture test gets its own temporary directory. reopen()
 * drops the registry and loads it again from disk, so anything checked after it must have been
 * saved to the file.
 */
#include "server/store/tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/json_codec.h"
#include "platform/digest.h"
#include "platform/fs.h"

namespace kavel::server {
namespace {

class TokensTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Resetting first means the previous registry is gone before the same directory is opened again.
  // ASSERT_TRUE may be used here only because reopen returns void.
  void reopen() {
    tokens_.reset();
    auto t = OpenTokens(dir_.path());
    ASSERT_TRUE(t) << t.error().message();
    tokens_ = std::move(*t);
  }
  std::string file() const { return dir_.path() + "/tokens.json"; }
  // Comparing inodes before and after a call shows whether the file was replaced by a new one. It
  // uses EXPECT_EQ because a function returning a value cannot use ASSERT.
  ino_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_ino;
  }

  fs::TempDir dir_;
  std::unique_ptr<Tokens> tokens_;
};

TEST_F(TokensTest, CreatedTokenAuthenticatesAndOnlyItsDigestIsStored) {
  EXPECT_TRUE(tokens_->Empty());
  EXPECT_FALSE(fs::exists(file()));
  auto c = tokens_->Create("admin", true);
  ASSERT_TRUE(c) << c.error().message();
  const std::string& token = c->Token;
  // 52 characters: the 4 prefix characters (the hex check below starts at index 4), then 48
  // lowercase hex digits.
  ASSERT_EQ(token.size(), 52u);
  EXPECT_TRUE(token.starts_with(kTokenPrefix));
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(c->Info.ID.size(), 8u);
  EXPECT_EQ(c->Info.Name, "admin");
  EXPECT_TRUE(c->Info.Admin);
  EXPECT_FALSE(tokens_->Empty());

  auto id = tokens_->Authenticate(token);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (Identity{c->Info.ID, "", "admin", true}));
  EXPECT_EQ(tokens_->Check(token), c->Info);

  auto text = fs::readFile(file());
  ASSERT_TRUE(text);
  // The part of the token after the prefix must not be in the file, only its digest, which equals
  // the plain SHA-256 hex of the whole token.
  EXPECT_EQ(text->find(token.substr(4)), std::string::npos);
  EXPECT_NE(text->find(Tokens::hashToken(token)), std::string::npos);
  EXPECT_EQ(Tokens::hashToken(token), sha256Hex(token));
  // The file has no trailing newline, and each record keeps exactly these keys in this order.
  EXPECT_NE(text->back(), '\n');
  auto j = api::parseJson(*text);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->is_array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*j)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "hash", "admin", "created_at"}));
  EXPECT_EQ(fs::stat(file())->mode & 0777, 0600u);
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(file() + ".tmp"));

  // The registry survives a restart.
  reopen();
  EXPECT_EQ(tokens_->Check(token), c->Info);
  EXPECT_EQ(tokens_->List(), std::vector<api::TokenInfo>{c->Info});
}

TEST_F(TokensTest, NearMissesDoNotAuthenticate) {
  ASSERT_TRUE(tokens_->Register("kvl_abcdef", "u", false));
  // Longer, shorter, upper-case, empty and trailing-space variants all fail, so a lookup must
  // match the whole registered text exactly.
  for (const char* t : {"kvl_abcdefg", "kvl_abcde", "KVL_ABCDEF", "", "kvl_abcdef "}) {
    EXPECT_FALSE(tokens_->Authenticate(t)) << t;
    EXPECT_FALSE(tokens_->Check(t)) << t;
  }
  auto id = tokens_->Authenticate("kvl_abcdef");
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->Admin);
  EXPECT_EQ(id->Tenant, "");
}

TEST_F(TokensTest, RegisteringAKnownTokenAgainChangesNothing) {
  auto first = tokens_->Register("secret-from-env", "env-admin", true);
  ASSERT_TRUE(first);
  ino_t before = inode();
  // Registering known token text with another name and admin flag returns the first record
  // unchanged and adds nothing.
  auto again = tokens_->Register("secret-from-env", "someone else", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(inode(), before);  // not rewritten
  EXPECT_EQ(tokens_->List().size(), 1u);
}

TEST_F(TokensTest, SameNameTwiceGivesTwoTokensInRegistrationOrder) {
  auto a = tokens_->Create("laptop", false);
  auto b = tokens_->Create("laptop", false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Info.ID, b->Info.ID);
  EXPECT_NE(a->Token, b->Token);
  // List returns tokens in creation order, even when their names are the same.
  EXPECT_EQ(tokens_->List(), (std::vector<api::TokenInfo>{a->Info, b->Info}));
}

TEST_F(TokensTest, RevokeRemovesTheTokenAndKeepsTheOthersInOrder) {
  auto a = tokens_->Create("a", true);
  auto b = tokens_->Create("b", false);
  auto c = tokens_->Create("c", false);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(tokens_->Revoke(b->Info.ID));
  EXPECT_FALSE(tokens_->Authenticate(b->Token));
  EXPECT_EQ(tokens_->List(), (std::vector<api::TokenInfo>{a->Info, c->Info}));
  reopen();
  EXPECT_FALSE(tokens_->Authenticate(b->Token));
  EXPECT_TRUE(tokens_->Authenticate(c->Token));

  // Revoking an ID that is not registered fails with NotFound.
  auto missing = tokens_->Revoke("00000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST_F(TokensTest, RevokingTheLastTokenLeavesAnEmptyArray) {
  auto a = tokens_->Create("only", true);
  ASSERT_TRUE(a);
  ASSERT_TRUE(tokens_->Revoke(a->Info.ID));
  EXPECT_TRUE(tokens_->Empty());
  // Revoking the last token leaves the file in place, holding exactly "[]".
  EXPECT_EQ(*fs::readFile(file()), "[]");
  reopen();
  EXPECT_TRUE(tokens_->Empty());
}

TEST_F(TokensTest, FailedSaveLeavesTheRegistryAsItWas) {
  auto a = tokens_->Create("a", true);
  ASSERT_TRUE(a);
  // A directory where the temporary file must go makes every save fail.
  ASSERT_TRUE(fs::makeDirs(file() + ".tmp", 0700));
  auto b = tokens_->Create("b", false);
  ASSERT_FALSE(b);
  EXPECT_EQ(tokens_->List(), std::vector<api::TokenInfo>{a->Info});
  // The failed create left no trace in memory: the list is unchanged, and Check returns nullopt
  // for an unknown token.
  EXPECT_EQ(tokens_->Check("anything"), std::nullopt);

  // Revoke reports the failure, but the token no longer authenticates in this run.
  auto r = tokens_->Revoke(a->Info.ID);
  // Unlike Create, Revoke has already removed the token from memory when its save fails.
  EXPECT_FALSE(r);
  EXPECT_FALSE(tokens_->Authenticate(a->Token));
}

// Creates and revokes from several threads race lookups of a token that stays registered:
// every lookup succeeds, no change is lost, and the file ends up with what memory holds.
TEST_F(TokensTest, ConcurrentChangesAndLookupsAgree) {
  auto kept = tokens_->Create("kept", false);
  ASSERT_TRUE(kept);
  // With 4 writers making 10 tokens each, every odd i is revoked, so each writer leaves 5 and 21
  // tokens remain with "kept".
  constexpr int kWriters = 4, kEach = 10;
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!tokens_->Authenticate(kept->Token)) ++misses;
        (void)tokens_->List();
      }
    });
  }
  // One vector per writer, so the threads never push to the same vector.
  std::vector<std::string> survivors[kWriters];
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          auto c = tokens_->Create("w" + std::to_string(w), false);
          ASSERT_TRUE(c) << c.error().message();
          if (i % 2) {
            ASSERT_TRUE(tokens_->Revoke(c->Info.ID));
          } else {
            survivors[w].push_back(c->Info.ID);
          }
        }
      });
    }
  }
  stop = true;
  // Clearing the jthreads joins the readers before the results are checked.
  readers.clear();

  EXPECT_EQ(misses, 0);
  auto listed = tokens_->List();
  std::set<std::string> ids;
  for (const auto& t : listed) ids.insert(t.ID);
  std::set<std::string> want{kept->Info.ID};
  for (const auto& s : survivors) want.insert(s.begin(), s.end());
  EXPECT_EQ(ids, want);
  reopen();
  // After loading again, the list must match what memory held, including its order.
  EXPECT_EQ(tokens_->List(), listed);
}

TEST(OpenTokens, FileContents) {
  // "null" and "[]" load as empty, and an unknown field such as "x" is ignored. Empty text, an
  // object, a non-object element, wrongly typed fields and cut-off JSON all make the open fail.
  struct Case {
    const char* text;
    bool ok;
    size_t count;
  } cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {R"([{"id":"0a0b0c0d","name":"n","hash":"h","admin":true,"created_at":"2024-01-01T00:00:00Z","x":1}])",
       true, 1},
      {"", false, 0},
      {"{}", false, 0},
      {"[1]", false, 0},
      {R"([{"id":"0a0b0c0d","admin":"yes"}])", false, 0},
      {R"([{"hash":7}])", false, 0},
      {"[{", false, 0},
  };
  for (const auto& c : cases) {
    fs::TempDir dir;
    ASSERT_TRUE(fs::writeFile(dir.path() + "/tokens.json", c.text, 0600));
    auto t = OpenTokens(dir.path());
    ASSERT_EQ(bool(t), c.ok) << c.text;
    if (t) {
      EXPECT_EQ((*t)->List().size(), c.count) << c.text;
    }
  }
}

TEST(OpenTokens, LoadedRecordsAuthenticateByHash) {
  fs::TempDir dir;
  std::string hash = Tokens::hashToken("kvl_loaded");
  ASSERT_TRUE(fs::writeFile(dir.path() + "/tokens.json",
                            R"([{"id":"0a0b0c0d","name":"ci","hash":")" + hash +
                                R"(","admin":false,"created_at":"2024-01-01T00:00:00.25Z"}])",
                            0600));
  // A leftover of an interrupted save is dropped; the complete file is what counts.
  ASSERT_TRUE(fs::writeFile(dir.path() + "/tokens.json.tmp", "[", 0600));
  auto t = OpenTokens(dir.path());
  ASSERT_TRUE(t) << t.error().message();
  // Opening deletes the leftover ".tmp" file holding "[" and loads the complete file.
  EXPECT_FALSE(fs::exists(dir.path() + "/tokens.json.tmp"));
  auto id = (*t)->Authenticate("kvl_loaded");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (Identity{"0a0b0c0d", "", "ci", false}));
  // created_at keeps its fractional seconds when read and written back.
  EXPECT_EQ(api::toJson((*t)->List()[0])["created_at"], "2024-01-01T00:00:00.25Z");
}

}  // namespace
}  // namespace kavel::server
