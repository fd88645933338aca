// The blob and bundle operations of the client against a recording test server: what each
// one sends, how replies are decoded, and how a 409 is reported.
#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "test_http_server.h"

namespace kavel::client {
namespace {

using kavel::testing::CannedReply;
using kavel::testing::RecordedRequest;
using kavel::testing::TestHttpServer;

// The reason is "Conflict" for 409 and "OK" for any other status, including 204 and 412.
CannedReply json(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.reason = status == 409 ? "Conflict" : "OK";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Scope, agent and each name segment are escaped, while the slashes between name segments stay.
// The project goes into the query, escaped, and is left out when empty; query keys come out
// sorted, as force before project shows. An empty name still leaves the trailing slash.
TEST(BundlePathTest, EscapesEveryPieceAndAddsTheQuery) {
  struct Case {
    BundleKey key;
    Query extra;
    std::string path;
  };
  const Case cases[] = {
      {{"project", "claude", "p", "skills/deploy"},
       {},
       "/v1/bundles/project/claude/skills/deploy?project=p"},
      {{"project", "claude", "p", "skills/deploy"},
       {{"force", "1"}},
       "/v1/bundles/project/claude/skills/deploy?force=1&project=p"},
      {{"user", "claude", "", "CLAUDE.md"}, {}, "/v1/bundles/user/claude/CLAUDE.md"},
      {{"user", "a b", "", "x?y/z;w"},
       {{"version", "3"}},
       "/v1/bundles/user/a%20b/x%3Fy/z%3Bw?version=3"},
      {{"user", "claude", "github.com/o/r", ""},
       {},
       "/v1/bundles/user/claude/?project=github.com%2Fo%2Fr"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundlePath(c.key, c.extra), c.path);
}

TEST(BundleClientTest, OperationsSendTheirRequestsAndDecodeReplies) {
  const std::string bundle =
      R"({"scope":"project","agent":"claude","project":"p","name":"skills/deploy","version":3,)"
      R"("parent":2,"host":"h","author":"a","created":"2025-01-02T03:04:05Z",)"
      R"("files":[{"path":"SKILL.md","sha256":"ab","size":1,"mode":420}],)"
      R"("skills":[{"path":"SKILL.md","name":"deploy","description":"d"}]})";
  // Routes by method and target: DELETE gets 204, the blob check reports "bb" as missing, blob PUT
  // and GET get their own replies, lists and history get a one-bundle array, and any other bundle
  // request gets that bundle (201 for PUT).
  TestHttpServer server([&](const RecordedRequest& req) {
    if (req.method == "DELETE") return json(204, "");
    if (req.target == "/v1/blobs/check") return json(200, R"({"missing":["bb"]})");
    if (req.method == "PUT" && req.target.starts_with("/v1/blobs/")) {
      return json(200, R"({"sha":"x"})");
    }
    if (req.method == "GET" && req.target.starts_with("/v1/blobs/")) {
      CannedReply r;
      r.headers = {{"Content-Type", "application/octet-stream"}};
      r.body = "blob bytes";
      return r;
    }
    if (req.target.starts_with("/v1/bundles?") || req.target == "/v1/bundles" ||
        req.target.find("history=1") != std::string::npos) {
      return json(200, "[" + bundle + "]\n");
    }
    return json(req.method == "PUT" ? 201 : 200, bundle + "\n");
  });
  Client c(server.url(), "tok");
  const BundleKey key{"project", "claude", "p", "skills/deploy"};
  const std::string sha(64, 'a');

  auto missing = c.BlobsCheck({"aa", "bb"});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, (std::vector<std::string>{"bb"}));
  // The length 5 is passed explicitly and must come back as the Content-Length header.
  ASSERT_TRUE(c.PutBlob(sha, BodySource::fromString("12345"), 5));
  auto blob = c.GetBlob(sha);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->readAll().value_or(""), "blob bytes");

  // Only non-empty arguments become query parameters, sorted, with the space in the name encoded
  // as "+"; the all-empty call sends no query.
  auto list = c.ListBundles("user", "", "", "a b");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Files[0].Mode, 420u);
  ASSERT_TRUE(c.ListBundles("", "", "", ""));

  api::Bundle b;
  b.Parent = 2;
  b.Files = {{"SKILL.md", "ab", 1, 420}};
  // The last argument true adds force=1; false leaves it out.
  auto put = c.PutBundle(key, b, true);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->Version, 3);
  EXPECT_EQ(put->Skills[0].Name, "deploy");
  ASSERT_TRUE(c.PutBundle(key, b, false));
  // Version 0 asks for the latest and adds no parameter; 3 adds version=3.
  ASSERT_TRUE(c.GetBundle(key, 0));
  ASSERT_TRUE(c.GetBundle(key, 3));
  auto history = c.BundleHistory(key);
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(history->size(), 1u);
  ASSERT_TRUE(c.DeleteBundle(key));

  // The body sent by PutBundle: the key travels only in the URL, so scope, agent and name are
  // empty and created is the zero time; mode 420 is 0644 in decimal.
  const std::string bundleBody =
      R"({"scope":"","agent":"","name":"","version":0,"parent":2,"host":"","author":"",)"
      R"("created":"0001-01-01T00:00:00Z","files":[{"path":"SKILL.md","sha256":"ab","size":1,)"
      R"("mode":420}],"skills":[]})";
  struct Want {
    std::string method, target, body, contentType;
  };
  const Want want[] = {
      {"POST", "/v1/blobs/check", R"({"shas":["aa","bb"]})", "application/json"},
      {"PUT", "/v1/blobs/" + sha, "12345", "application/octet-stream"},
      {"GET", "/v1/blobs/" + sha, "", ""},
      {"GET", "/v1/bundles?name=a+b&scope=user", "", ""},
      {"GET", "/v1/bundles", "", ""},
      {"PUT", "/v1/bundles/project/claude/skills/deploy?force=1&project=p", bundleBody,
       "application/json"},
      {"PUT", "/v1/bundles/project/claude/skills/deploy?project=p", bundleBody, "application/json"},
      {"GET", "/v1/bundles/project/claude/skills/deploy?project=p", "", ""},
      {"GET", "/v1/bundles/project/claude/skills/deploy?project=p&version=3", "", ""},
      {"GET", "/v1/bundles/project/claude/skills/deploy?history=1&project=p", "", ""},
      {"DELETE", "/v1/bundles/project/claude/skills/deploy?project=p", "", ""},
  };
  // Requests are recorded in call order, one per operation above. Each carries the bearer token,
  // and Content-Type is set only on those with a body.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].target);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[i].header("Content-Type"), want[i].contentType);
  }
  // The blob upload states its length instead of sending chunks.
  EXPECT_EQ(reqs[1].header("Content-Length"), "5");
  // The blob is sent with a stated length rather than chunked.
  EXPECT_FALSE(reqs[1].chunked);
}

// A 409 becomes a stale error, "bundle is stale: x", for bundle operations and the blob check; for
// a blob upload it stays a plain "server: x" error.
TEST(BundleClientTest, ConflictIsStaleExceptForBlobUploads) {
  TestHttpServer server([](const RecordedRequest&) { return json(409, R"({"error":"x"})"); });
  Client c(server.url(), "tok");
  const BundleKey key{"user", "claude", "", "n"};
  std::vector<Error> stale;
  stale.push_back(c.PutBundle(key, {}, false).error());
  stale.push_back(c.GetBundle(key, 0).error());
  stale.push_back(c.BlobsCheck({}).error());
  stale.push_back(c.DeleteBundle(key).error());
  for (const auto& e : stale) {
    EXPECT_TRUE(isStale(e)) << e.message();
    EXPECT_EQ(e.message(), "bundle is stale: x");
  }
  auto blob = c.PutBlob(std::string(64, 'a'), BodySource::fromString("z"), 1);
  ASSERT_FALSE(blob);
  EXPECT_FALSE(isStale(blob.error()));
  EXPECT_EQ(blob.error().message(), "server: x");
}

// Other refusals show the server's error field after "server: "; a reply without a body shows the
// status code and reason.
TEST(BundleClientTest, OtherRefusalsCarryTheServersMessage) {
  TestHttpServer server([](const RecordedRequest& req) {
    if (req.method == "PUT")
      return json(412, R"({"error":"bundle references a missing blob: ab"})");
    CannedReply r;
    r.status = 404;
    r.reason = "Not Found";
    return r;
  });
  Client c(server.url(), "tok");
  auto put = c.PutBundle({"user", "claude", "", "n"}, {}, false);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "server: bundle references a missing blob: ab");
  auto get = c.GetBlob(std::string(64, 'a'));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "server: 404 Not Found");
}

TEST(BundleClientTest, BlobFromAFileIsStreamedWithItsLength) {
  fs::TempDir dir;
  std::string content(300 * 1024, 'q');
  // Every 97th byte is changed so the content is not uniform and a misplaced or repeated chunk
  // would change the digest.
  for (size_t i = 0; i < content.size(); i += 97) content[i] = char('a' + i % 26);
  const std::string path = dir.path() + "/blob";
  ASSERT_TRUE(fs::writeFile(path, content, 0600));
  TestHttpServer server([](const RecordedRequest&) { return json(200, R"({"sha":"x"})"); });
  Client c(server.url(), "tok");
  auto src = BodySource::fromFile(path);
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ(src->length, int64_t(content.size()));
  ASSERT_TRUE(c.PutBlob(sha256Hex(content), *src, src->length));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The server hashes what it received, so a matching digest shows the 300 KiB file arrived whole
  // with its length.
  EXPECT_EQ(reqs[0].bodySha256, sha256Hex(content));
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(content.size()));
  EXPECT_FALSE(BodySource::fromFile(dir.path() + "/none"));
}

}  // namespace
}  // namespace kavel::client
