#include "client/client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <regex>

#include "api/json_codec.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "test_http_server.h"

namespace kavel::client {
namespace {

using kavel::testing::CannedReply;
using kavel::testing::RecordedRequest;
using kavel::testing::TestHttpServer;

CannedReply json(int status, std::string body, std::string reason = "OK") {
  CannedReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

long peakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(UrlEncodingTest, PathSegmentsKeepOnlyHarmlessCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"0123abcdef", "0123abcdef"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b;c,d?e", "a%20b%3Bc%2Cd%3Fe"},
      {"%#[]\"'", "%25%23%5B%5D%22%27"},
      {"\xc3\xa9\x01", "%C3%A9%01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

TEST(UrlEncodingTest, QueriesAreSortedFormEncodedAndSkipEmptyValues) {
  struct Case {
    Query in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"agent", ""}, {"q", ""}}, ""},
      {{{"q", "a b"}, {"agent", "claude"}, {"host", ""}}, "?agent=claude&q=a+b"},
      {{{"q", "x&y=z/+%"}}, "?q=x%26y%3Dz%2F%2B%25"},
      {{{"project", "p"}, {"force", "1"}}, "?force=1&project=p"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.in), c.want);
}

TEST(ClientTest, BaseLosesEveryTrailingSlash) {
  EXPECT_EQ(Client("http://h:1//", "t").base(), "http://h:1");
  EXPECT_EQ(Client("https://h/prefix/", "t").base(), "https://h/prefix");
  EXPECT_EQ(Client("http://h", "t").base(), "http://h");
}

// Each session and token operation sends the method, target, headers and body it should
// and decodes the reply.
TEST(ClientTest, OperationsSendTheirRequestsAndDecodeReplies) {
  const std::string session =
      R"({"id":"0123456789abcdef","key":"claude|h|/p|s1","agent":"claude","session_id":"s1",)"
      R"("host":"h","base":"home","files":2,"size":10,"sha256":"ab",)"
      R"("mod_time":"2025-03-07T14:05:09.5Z","created_at":"2025-03-07T14:05:09Z",)"
      R"("updated_at":"2025-03-07T14:05:09Z"})";
  TestHttpServer server([&](const RecordedRequest& req) {
    if (req.method == "DELETE") return json(204, "", "No Content");
    if (req.target == "/v1/whoami") return json(200, R"({"name":"alice","admin":true})");
    if (req.target == "/v1/tokens" && req.method == "POST") {
      return json(201,
                  R"({"id":"0badcafe","name":"ci","admin":false,)"
                  R"("created_at":"2025-01-02T03:04:05Z","token":"kvl_secret"})",
                  "Created");
    }
    if (req.target == "/v1/tokens") {
      return json(200, R"([{"id":"0badcafe","name":"ci","admin":false,)"
                       R"("created_at":"2025-01-02T03:04:05Z"}])");
    }
    if (req.target.starts_with("/v1/sessions?") || req.target == "/v1/sessions") {
      return json(200, "[" + session + "]\n");
    }
    return json(200, session + "\n");
  });
  Client c(server.url() + "/", "tok-1");

  auto who = c.GetWhoami();
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, (api::Whoami{"alice", true}));

  auto all = c.List("", "", "", "");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].SessionID, "s1");
  EXPECT_EQ((*all)[0].Files, 2);
  ASSERT_TRUE(c.List("claude", "", "", "a b"));
  ASSERT_TRUE(c.List("a", "/p q", "h", "x"));

  auto got = c.Get("a/b c");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "0123456789abcdef");
  EXPECT_EQ(formatRFC3339(got->ModTime), "2025-03-07T14:05:09.5Z");

  ASSERT_TRUE(c.Delete("0123"));
  auto tokens = c.TokenList();
  ASSERT_TRUE(tokens) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_EQ((*tokens)[0].Name, "ci");
  auto created = c.TokenCreate("ci", false);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Info.ID, "0badcafe");
  EXPECT_EQ(created->Token, "kvl_secret");
  ASSERT_TRUE(c.TokenRevoke("0bad/cafe"));

  struct Want {
    std::string method, target, body, contentType;
  };
  const Want want[] = {
      {"GET", "/v1/whoami", "", ""},
      {"GET", "/v1/sessions", "", ""},
      {"GET", "/v1/sessions?agent=claude&q=a+b", "", ""},
      {"GET", "/v1/sessions?agent=a&host=h&project=%2Fp+q&q=x", "", ""},
      {"GET", "/v1/sessions/a%2Fb%20c", "", ""},
      {"DELETE", "/v1/sessions/0123", "", ""},
      {"GET", "/v1/tokens", "", ""},
      {"POST", "/v1/tokens", R"({"admin":false,"name":"ci"})", "application/json"},
      {"DELETE", "/v1/tokens/0bad%2Fcafe", "", ""},
  };
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[i].header("Content-Type"), want[i].contentType);
    EXPECT_EQ(reqs[i].hasHeader("Content-Type"), !want[i].contentType.empty());
    EXPECT_FALSE(reqs[i].hasHeader("Expect"));
  }
}

TEST(ClientTest, ListChangesFollowsTheCursorAndFallsBackToTheWholeList) {
  const std::string one =
      R"({"id":"1111111111111111","key":"k","agent":"claude","session_id":"s1","host":"h",)"
      R"("base":"home","files":1,"size":1,"sha256":"ab","mod_time":"2025-03-07T14:05:09Z",)"
      R"("created_at":"2025-03-07T14:05:09Z","updated_at":"2025-03-07T14:05:09Z"})";
  TestHttpServer server([&](const RecordedRequest& req) {
    CannedReply r = json(200, "[" + one + "]\n");
    if (req.target == "/v1/sessions") r.headers.push_back({"kavel-cursor", "e1.5"});
    if (req.target == "/v1/sessions?since=e1.5") {
      r = json(200, R"({"cursor":"ignored","full":false,"sessions":[],"deleted":["9"]})"
                    "\n");
      r.headers.push_back({"Kavel-Cursor", "e1.7"});
    }
    // Any other cursor: a server without the change feed, which ignores "since".
    return r;
  });
  Client c(server.url(), "tok");

  auto first = c.ListChanges("");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Full);
  EXPECT_EQ(first->Cursor, "e1.5");
  ASSERT_EQ(first->Sessions.size(), 1u);
  EXPECT_EQ(first->Sessions[0].ID, "1111111111111111");

  auto next = c.ListChanges(first->Cursor);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(next->Full);
  EXPECT_EQ(next->Cursor, "e1.7") << "the header's cursor is the one to go on from";
  EXPECT_TRUE(next->Sessions.empty());
  EXPECT_EQ(next->Deleted, std::vector<std::string>{"9"});

  auto old = c.ListChanges("a b&c");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_TRUE(old->Full);
  EXPECT_EQ(old->Cursor, "");
  EXPECT_EQ(old->Sessions.size(), 1u);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/sessions");
  EXPECT_EQ(reqs[1].target, "/v1/sessions?since=e1.5");
  EXPECT_EQ(reqs[2].target, "/v1/sessions?since=a+b%26c");
}

TEST(ClientTest, ErrorRepliesCarryTheServersMessage) {
  struct Case {
    int status;
    std::string reason, body, want;
    ErrorKind kind;
  };
  const std::string padded = R"({"error":"first value counts"})" + std::string(200000, ' ');
  const std::string huge = R"({"error":")" + std::string(100000, 'x') + R"("})";
  const Case cases[] = {
      {404, "Not Found", R"({"error":"no such session"})", "server: no such session",
       ErrorKind::Other},
      {502, "Bad Gateway", "", "server: 502 Bad Gateway", ErrorKind::Other},
      {502, "Bad Gateway", "<html>proxy error</html>", "server: 502 Bad Gateway", ErrorKind::Other},
      {401, "Unauthorized", R"({"error":""})", "server: 401 Unauthorized", ErrorKind::Other},
      {403, "Forbidden", R"({"error":"admin token required"})", "server: admin token required",
       ErrorKind::Other},
      {409, "Conflict", R"({"error":"x"})", "bundle is stale: x", ErrorKind::Stale},
      {409, "Conflict", "", "bundle is stale: 409 Conflict", ErrorKind::Stale},
      {599, "Odd Thing", "", "server: 599 Odd Thing", ErrorKind::Other},
      {500, "Internal Server Error", padded, "server: first value counts", ErrorKind::Other},
      // Only the first 64 KiB are read, which cuts this record short: the status text wins.
      {400, "Bad Request", huge, "server: 400 Bad Request", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TestHttpServer server([&](const RecordedRequest&) { return json(c.status, c.body, c.reason); });
    Client client(server.url(), "t");
    auto r = client.Get("abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(isStale(r.error()), c.kind == ErrorKind::Stale);
  }
}

TEST(ClientTest, StatusesBelow400AreSuccess) {
  for (int status : {200, 204, 304}) {
    TestHttpServer server([&](const RecordedRequest&) { return json(status, "", "Whatever"); });
    Client client(server.url(), "t");
    EXPECT_TRUE(client.Delete("x")) << status;
    EXPECT_TRUE(client.TokenRevoke("x")) << status;
  }
}

TEST(ClientTest, TransportFailuresAndGarbageAreErrorsNotCrashes) {
  struct Case {
    const char* name;
    CannedReply reply;
    std::string wantSubstring;
  };
  CannedReply garbage;
  garbage.raw = "this is not HTTP at all\r\n\r\n";
  CannedReply hangUp;
  hangUp.hangUp = true;
  CannedReply badJson = json(200, "{\"name\": ");
  CannedReply wrongShape = json(200, R"({"name": 5})");
  const Case cases[] = {
      {"garbage", garbage, "GET "},
      {"hang-up", hangUp, "GET "},
      {"cut JSON", badJson, "decode reply: "},
      {"wrong JSON type", wrongShape, "decode reply: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const RecordedRequest&) { return c.reply; });
    Client client(server.url(), "t");
    auto r = client.GetWhoami();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.wantSubstring), std::string::npos) << r.error().message();
  }

  // A server that is down: the method and URL, then curl's reason.
  std::string down = "http://127.0.0.1:" + std::to_string(kavel::testing::unusedPort());
  auto r = Client(down, "t").GetWhoami();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::IO));
  EXPECT_TRUE(r.error().message().starts_with("GET " + down + "/v1/whoami: "))
      << r.error().message();

  // A password in the URL never shows up in an error.
  auto withPassword =
      Client("http://user:hunter2@127.0.0.1:" + std::to_string(kavel::testing::unusedPort()), "t")
          .GetWhoami();
  ASSERT_FALSE(withPassword);
  EXPECT_EQ(withPassword.error().message().find("hunter2"), std::string::npos);
  EXPECT_NE(withPassword.error().message().find("user:xxxxx@"), std::string::npos);
}

TEST(ClientTest, ASlowServerRunsIntoTheTimeOut) {
  CannedReply slow = json(200, R"({"name":"n","admin":false})");
  slow.delay = std::chrono::milliseconds(1500);
  TestHttpServer server([&](const RecordedRequest&) { return slow; });
  Client client(server.url(), "t");
  client.setTimeout(std::chrono::milliseconds(200));
  auto r = client.GetWhoami();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::IO));
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST(ClientTest, HeaderInjectionThroughTheTokenIsRefused) {
  TestHttpServer server([](const RecordedRequest&) { return json(200, "{}"); });
  auto r = Client(server.url(), "t\r\nX-Evil: 1").GetWhoami();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
  EXPECT_TRUE(server.requests().empty());
}

// https goes through TLS with the certificate checked against the system's trusted roots: a
// self-signed server certificate is refused, with the reason in the error.
TEST(ClientTest, HttpsChecksTheServerCertificate) {
  if (!onPath("openssl") || !onPath("python3")) GTEST_SKIP() << "needs openssl and python3";
  fs::TempDir dir;
  std::string cert = paths::join(dir.path(), "cert.pem");
  std::string key = paths::join(dir.path(), "key.pem");
  auto made =
      runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_TRUE(made && made->exitCode == 0);
  // Serves one connection (or gives up after 10 s) and exits.
  std::string script = paths::join(dir.path(), "tls_server.py");
  ASSERT_TRUE(fs::writeFile(script, R"(import http.server, ssl, sys
srv = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.timeout = 10
print(srv.server_address[1], flush=True)
srv.handle_request()
)",
                            0600));
  std::string cmd = "python3 " + script + " " + cert + " " + key + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  std::string url = "https://127.0.0.1:" + trimSpace(line);
  auto r = Client(url, "t").GetWhoami();
  ::pclose(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::IO));
  EXPECT_TRUE(r.error().message().starts_with("GET " + url + "/v1/whoami: "));
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
}

class PushTest : public ::testing::Test {
 protected:
  std::string writeArchive(const std::string& name, const std::string& bytes) {
    std::string p = paths::join(dir_.path(), name);
    EXPECT_TRUE(fs::writeFile(p, bytes, 0600));
    return p;
  }
  static api::Session meta() {
    api::Session s;
    s.Key = "claude|host|/p|s1";
    s.Agent = "claude";
    s.SessionID = "s1";
    s.Project = "/p";
    s.Host = "host";
    s.Base = "home";
    s.Files = 3;
    return s;
  }
  fs::TempDir dir_;
};

TEST_F(PushTest, SendsTheMetaPartThenTheArchivePart) {
  const std::string archive = std::string("\x1f\x8b\x08\0binary\r\n--x\0", 16) + "tail";
  std::string path = writeArchive("s.tar.gz", archive);
  TestHttpServer server([](const RecordedRequest&) {
    return json(201,
                R"({"session":{"id":"0123456789abcdef","key":"k","agent":"claude",)"
                R"("session_id":"s1","host":"h","base":"home","files":3,"size":20,)"
                R"("sha256":"ab","mod_time":"0001-01-01T00:00:00Z",)"
                R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"},)"
                R"("status":"created"})",
                "Created");
  });
  Client client(server.url(), "tok");
  auto r = client.Push(path, meta());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "created");
  EXPECT_EQ(r->Session.ID, "0123456789abcdef");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/sessions");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  std::smatch m;
  std::string contentType = req.header("Content-Type");
  ASSERT_TRUE(std::regex_match(contentType, m,
                               std::regex("multipart/form-data; boundary=([-A-Za-z0-9]{16,70})")))
      << contentType;
  const std::string b = m[1];
  std::string metaJson = api::encodeCompact(api::toJson(meta()));
  metaJson.pop_back();
  EXPECT_EQ(req.body, "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"meta\"\r\n\r\n" +
                          metaJson + "\r\n--" + b + "\r\n" +
                          "Content-Disposition: form-data; name=\"archive\"; "
                          "filename=\"session.tar.gz\"\r\n" +
                          "Content-Type: application/octet-stream\r\n\r\n" + archive + "\r\n--" +
                          b + "--\r\n");
  // The optional keys left empty are not sent.
  EXPECT_EQ(metaJson.find("\"repo\""), std::string::npos);
  EXPECT_NE(metaJson.find("\"project\":\"/p\""), std::string::npos);

  // A second push reuses the connection and draws a fresh boundary.
  ASSERT_TRUE(client.Push(path, meta()));
  auto again = server.requests();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].header("Content-Type"), contentType);
}

TEST_F(PushTest, AMissingArchiveFailsBeforeAnyRequest) {
  TestHttpServer server([](const RecordedRequest&) { return json(200, "{}"); });
  auto r = Client(server.url(), "t").Push(paths::join(dir_.path(), "missing.tar.gz"), meta());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PushTest, ServerRefusalsAreReported) {
  std::string path = writeArchive("s.tar.gz", "0123456789");
  TestHttpServer server([](const RecordedRequest&) {
    return json(413, R"({"error":"archive exceeds limit of 5 bytes"})", "Request Entity Too Large");
  });
  auto r = Client(server.url(), "t").Push(path, meta());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server: archive exceeds limit of 5 bytes");
}

TEST_F(PushTest, ARefusalBeforeTheUploadEndsIsReported) {
  std::string path = writeArchive("big.tar.gz", std::string(16 << 20, 'z'));
  TestHttpServer server([](const RecordedRequest&) { return json(200, "{}"); });
  server.answerBeforeBody([](const RecordedRequest&) -> std::optional<CannedReply> {
    return json(413, R"({"error":"archive exceeds limit of 1024 bytes"})",
                "Request Entity Too Large");
  });
  auto r = Client(server.url(), "t").Push(path, meta());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server: archive exceeds limit of 1024 bytes");
}

// A large archive goes out as it is read from the file: the server receives every byte,
// and the client process never holds the archive in memory.
TEST_F(PushTest, ALargeArchiveIsStreamedFromTheFile) {
  constexpr size_t kSize = 96u << 20;
  std::string path = paths::join(dir_.path(), "big.tar.gz");
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (size_t i = 0; i < kSize / block.size(); ++i) {
      block[0] = static_cast<char>(i);
      ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    }
    std::fclose(f);
  }
  TestHttpServer server(
      [](const RecordedRequest&) {
        return json(200, R"({"session":{"id":"x"},"status":"updated"})");
      },
      /*keepBodyBytes=*/4096);
  long before = peakRssKiB();
  auto r = Client(server.url(), "t").Push(path, meta());
  long grown = peakRssKiB() - before;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "updated");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_LT(grown, 24 * 1024) << "peak RSS grew by " << grown << " KiB";

  // The body is the kept head of the form up to the archive's first byte, the file's bytes
  // and the closing boundary: rebuild its digest from those and compare.
  std::string b =
      reqs[0].header("Content-Type").substr(std::strlen("multipart/form-data; boundary="));
  const std::string& head = reqs[0].body;
  auto archiveStart = head.find("application/octet-stream\r\n\r\n");
  ASSERT_NE(archiveStart, std::string::npos);
  archiveStart += std::strlen("application/octet-stream\r\n\r\n");
  Sha256 expect;
  expect.update(std::string_view(head).substr(0, archiveStart));
  auto file = fs::readFile(path);
  ASSERT_TRUE(file);
  expect.update(*file);
  expect.update("\r\n--" + b + "--\r\n");
  EXPECT_EQ(reqs[0].bodySize, archiveStart + kSize + b.size() + 8);
  EXPECT_EQ(reqs[0].bodySha256, expect.hexDigest());
}

TEST(DownloadTest, TheBodyIsPulledAsItArrives) {
  constexpr uint64_t kSize = 24u << 20;
  CannedReply big;
  big.headers = {{"Content-Type", "application/gzip"}};
  big.generatedBytes = kSize;
  TestHttpServer server([&](const RecordedRequest& req) {
    if (req.target == "/v1/sessions/ab%2Fc/archive") return big;
    return json(200, R"({"id":"0123456789abcdef"})");
  });
  Client client(server.url(), "t");
  long before = peakRssKiB();
  auto body = client.Download("ab/c");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->status(), 200);

  // The client stays usable while the download is open.
  auto other = client.Get("0123");
  ASSERT_TRUE(other) << other.error().message();

  uint64_t total = 0;
  bool same = true;
  char buf[7000];
  for (;;) {
    auto n = body->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    for (size_t i = 0; i < *n && same; ++i)
      same = buf[i] == kavel::testing::generatedByte(total + i);
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(same);
  EXPECT_LT(peakRssKiB() - before, 16 * 1024);
  auto end = body->read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(DownloadTest, FailuresBeforeAndDuringTheBody) {
  CannedReply cut;
  cut.body = "partial";
  cut.declaredExtra = 100;
  TestHttpServer server([&](const RecordedRequest& req) {
    if (req.target.find("missing") != std::string::npos) {
      return json(404, R"({"error":"no such session"})", "Not Found");
    }
    return cut;
  });
  Client client(server.url(), "t");
  auto missing = client.Download("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "server: no such session");

  auto body = client.Download("cut");
  ASSERT_TRUE(body) << body.error().message();
  auto all = body->readAll();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().is(ErrorKind::IO));
}

TEST(DoRequestTest, StreamedBodiesGoOutInChunksAndFailuresAbortThem) {
  TestHttpServer server([](const RecordedRequest&) { return json(200, "{}"); });
  Client client(server.url(), "t");

  int calls = 0;
  BodySource chunked;
  chunked.read = [&](char* buf, size_t cap) -> Result<size_t> {
    if (calls++ >= 3) return size_t{0};
    std::string piece = "piece" + std::to_string(calls);
    size_t k = std::min(cap, piece.size());
    std::copy_n(piece.data(), k, buf);
    return k;
  };
  ASSERT_TRUE(client.doRequest("PUT", "/v1/blobs/x", chunked, "application/octet-stream"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].body, "piece1piece2piece3");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");

  BodySource failing;
  failing.read = [](char*, size_t) -> Result<size_t> {
    return fail(ErrorKind::IO, "read blob: disk on fire");
  };
  auto r = client.doRequest("POST", "/v1/x", failing, "application/octet-stream");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("read blob: disk on fire"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace kavel::client
