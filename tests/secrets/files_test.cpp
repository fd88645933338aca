// Whole files as a push takes them: text is masked line by line, a zstd rollout comes back
// compressed and masked, binary files pass only without findings, a key block that a chunk
// boundary would split is still masked whole, and ScanFile reports the lines.
#include "secrets/files.h"

#include <gmock/gmock.h>
#include <zstd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::secrets {
namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kAws = "AKIAIOSFODNN7EXAMPLE";

class Files : public testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& data) {
    std::string p = paths::join(dir_.path(), name);
    EXPECT_TRUE(fs::writeFile(p, data, 0644));
    return p;
  }
  std::string out() const { return paths::join(dir_.path(), "masked.out"); }
  std::string read(const std::string& p) { return *fs::readFile(p); }
  fs::TempDir dir_;
  Masker masker_{Policy{}, "0123456789abcdef0123456789abcdef"};
};

std::string zstd(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

std::string unzstd(const std::string& data) {
  auto n = ZSTD_getFrameContentSize(data.data(), data.size());
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) {
    // Streamed frames carry no size: decompress through a stream.
    std::string plain;
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_initDStream(d);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::string buf(1 << 16, '\0');
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(d, &o, &in))) break;
      plain.append(buf.data(), o.pos);
    }
    ZSTD_freeDStream(d);
    return plain;
  }
  std::string plain(n, '\0');
  plain.resize(ZSTD_decompress(plain.data(), plain.size(), data.data(), data.size()));
  return plain;
}

std::string transcript() {
  return "{\"type\":\"user\",\"message\":\"my key is " + kAws +
         "\"}\n"
         "{\"type\":\"tool\",\"output\":\"DB_PASSWORD=Xq9#mK2vL8pZ\\nok\"}\n"
         "{\"type\":\"assistant\",\"text\":\"nothing here\"}\n";
}

void expectEveryLineParses(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST_F(Files, TextFileIsMaskedAndEveryLineStillParses) {
  std::string src = write("t.jsonl", transcript());
  auto r = MaskFile(src, masker_, out());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, FileState::Masked) << r->reason;
  EXPECT_EQ(r->masked, 2u);
  EXPECT_EQ(r->kinds, (std::vector<Kind>{Kind::AwsAccessKey, Kind::SecretAssignment}));
  std::string masked = read(out());
  EXPECT_THAT(masked, Not(HasSubstr(kAws)));
  EXPECT_THAT(masked, Not(HasSubstr("Xq9#mK2vL8pZ")));
  expectEveryLineParses(masked);
  EXPECT_EQ(read(src), transcript());  // the original is never touched

  // Masking twice gives the same bytes.
  std::string first = masked;
  ASSERT_TRUE(MaskFile(src, masker_, out()));
  EXPECT_EQ(read(out()), first);
}

TEST_F(Files, CleanFileIsLeftAsItIs) {
  std::string src = write("c.jsonl", "{\"a\":\"sha e3b0c44298fc1c149afbf4c8996fb92427ae41e4\"}\n");
  auto r = MaskFile(src, masker_, out());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::Clean);
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(Files, ZstdRolloutComesBackCompressedAndMasked) {
  std::string src = write("rollout.jsonl.zst", zstd(transcript()));
  auto r = MaskFile(src, masker_, out());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, FileState::Masked);
  std::string plain = unzstd(read(out()));
  EXPECT_THAT(plain, HasSubstr("[REDACTED:aws-access-key:"));
  EXPECT_THAT(plain, Not(HasSubstr(kAws)));
  expectEveryLineParses(plain);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 3);
}

TEST_F(Files, BinaryFilesPassOnlyWithoutFindings) {
  std::string clean = write("store.db", std::string("SQLite format 3\0\x01\x02 nothing", 26));
  auto r = MaskFile(clean, masker_, out());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::Clean);

  std::string dirty = write("store2.db", std::string("SQLite\0\xff value ", 15) + kAws);
  r = MaskFile(dirty, masker_, out());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::HeldBack);
  EXPECT_FALSE(fs::exists(out()));

  // Invalid UTF-8 without a NUL byte is not text either, and neither is a damaged .zst.
  r = MaskFile(write("latin1.txt", "caf\xe9 " + kAws), masker_, out());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::HeldBack);
  r = MaskFile(write("bad.zst", "not zstd " + kAws), masker_, out());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, FileState::HeldBack);
}

TEST_F(Files, FindingsPastTheFirstChunkAreMaskedAndReported) {
  // The first value sits in the first chunk the reader cuts, the second kind only after
  // several MiB: the masked copy and the report must cover both, and a file that turns out
  // binary past its first value is held back with every kind it holds.
  std::string filler;
  while (filler.size() < (9u << 20)) filler += "{\"type\":\"assistant\",\"text\":\"plain words here\"}\n";
  std::string text = "{\"k\":\"" + kAws + "\"}\n" + filler +
                     "{\"t\":\"DB_PASSWORD=Xq9#mK2vL8pZ\"}\n";
  auto r = MaskFile(write("long.jsonl", text), masker_, out());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, FileState::Masked);
  EXPECT_EQ(r->masked, 2u);
  EXPECT_EQ(r->kinds, (std::vector<Kind>{Kind::AwsAccessKey, Kind::SecretAssignment}));
  std::string masked = read(out());
  EXPECT_THAT(masked, Not(HasSubstr(kAws)));
  EXPECT_THAT(masked, Not(HasSubstr("Xq9#mK2vL8pZ")));
  EXPECT_NE(masked.find(filler), std::string::npos);  // what lies between is sent as it was

  r = MaskFile(write("late-binary.jsonl", text + std::string("\0\x01", 2)), masker_, out());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, FileState::HeldBack);
  EXPECT_EQ(r->masked, 2u);
  EXPECT_EQ(r->kinds, (std::vector<Kind>{Kind::AwsAccessKey, Kind::SecretAssignment}));
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(Files, KeyBlockAcrossAChunkBoundaryIsMaskedWhole) {
  // Plain text (an aider history) with a key block whose lines begin just before the point
  // where the reader cuts its first chunk.
  std::string filler;
  while (filler.size() < (4 << 20) - 200) filler += "just some ordinary chat history text\n";
  std::string body;
  for (int i = 0; i < 20; ++i)
    body += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC" + std::to_string(i) + "\n";
  std::string key = "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n";
  std::string src = write("history.md", filler + key + "after\n");
  auto r = MaskFile(src, masker_, out());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, FileState::Masked);
  EXPECT_EQ(r->masked, 1u);
  std::string masked = read(out());
  EXPECT_THAT(masked, Not(HasSubstr("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC")));
  EXPECT_TRUE(masked.ends_with("after\n"));
}

TEST_F(Files, ScanReportsLinesAndKinds) {
  std::string src = write("t.jsonl", transcript());
  std::vector<std::pair<uint64_t, Kind>> seen;
  auto r = ScanFile(src, masker_, [&](uint64_t line, const Hit& h, std::string_view) {
    seen.emplace_back(line, h.kind);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits, 2u);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, Kind>>{{1, Kind::AwsAccessKey},
                                                          {2, Kind::SecretAssignment}}));
}

}  // namespace
}  // namespace kavel::secrets

#include "secrets/session.h"

namespace kavel::secrets {
namespace {

TEST_F(Files, SessionMaskSubstitutesMaskedFilesAndHoldsBackUnmaskableOnes) {
  std::string dirty = write("t.jsonl", transcript());
  std::string clean = write("c.jsonl", "{\"a\":1}\n");
  std::string db = write("store.db", std::string("SQLite\0", 7) + kAws);
  std::string tmpDir;
  {
    SessionMask sm;
    ASSERT_TRUE(sm.Prepare({"t.jsonl", clean, "store.db", "gone.jsonl"}, dir_.path(), masker_));
    EXPECT_EQ(sm.files(), (std::vector<std::string>{"t.jsonl", clean, "gone.jsonl"}));
    ASSERT_EQ(sm.substitutes().size(), 1u);
    std::string copy = sm.substitutes().at("t.jsonl");
    EXPECT_THAT(read(copy), Not(HasSubstr(kAws)));
    EXPECT_EQ(sm.masked(), 2u);
    ASSERT_EQ(sm.heldBack().size(), 1u);
    EXPECT_EQ(sm.heldBack()[0].path, "store.db");
    EXPECT_EQ(KindList(sm.heldBack()[0].kinds), "aws-access-key");
    tmpDir = paths::dir(copy);
  }
  EXPECT_FALSE(fs::exists(tmpDir));  // the copies go with the object

  SessionMask off;
  Policy p;
  p.mask = false;
  ASSERT_TRUE(off.Prepare({"t.jsonl", "store.db"}, dir_.path(), Masker(p, "")));
  EXPECT_EQ(off.files(), (std::vector<std::string>{"t.jsonl", "store.db"}));
  EXPECT_TRUE(off.substitutes().empty());
}

}  // namespace
}  // namespace kavel::secrets
