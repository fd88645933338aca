// Masking keeps every file well-formed: replacements inside JSON strings are JSON-safe, a
// value written with escapes is replaced whole, the same value always gives the same text,
// allow rules keep values, and the policy and key come from beside config.json.
#include "secrets/mask.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::secrets {
namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kKey = "0123456789abcdef0123456789abcdef";

Masker masker(Policy p = {}) { return Masker(std::move(p), kKey); }

TEST(Mask, ReplacesValueWithKindAndFingerprint) {
  Masker m = masker();
  size_t n = 0;
  std::string out = m.MaskText("key AKIAIOSFODNN7EXAMPLE end", &n);
  EXPECT_EQ(n, 1u);
  std::string fp = m.Fingerprint(Kind::AwsAccessKey, "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(out, "key [REDACTED:aws-access-key:" + fp + "] end");
  EXPECT_EQ(fp.size(), 8u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Mask, FingerprintIsKeyedAndStable) {
  Masker a = masker();
  Masker b(Policy{}, "another key of this machine.....");
  EXPECT_EQ(a.Fingerprint(Kind::Jwt, "x"), a.Fingerprint(Kind::Jwt, "x"));
  EXPECT_NE(a.Fingerprint(Kind::Jwt, "x"), b.Fingerprint(Kind::Jwt, "x"));
  EXPECT_NE(a.Fingerprint(Kind::Jwt, "x"), a.Fingerprint(Kind::Jwt, "y"));
  // One private key gives one fingerprint however its line breaks were written.
  EXPECT_EQ(a.Fingerprint(Kind::PrivateKey, "-----BEGIN X-----\nAB\nCD\n-----END X-----"),
            a.Fingerprint(Kind::PrivateKey, "-----BEGIN X-----\\nAB\\r\\nCD\\n-----END X-----"));
}

// Lines that are JSON stay JSON, and the value is gone from the decoded text too.
struct JsonCase {
  std::string line;
  std::string secret;  // as it reads once the JSON is decoded
};

class JsonLines : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonLines, StayJsonAndLoseTheValue) {
  const auto& c = GetParam();
  ASSERT_TRUE(nlohmann::json::accept(c.line)) << c.line;
  size_t n = 0;
  std::string out = masker().MaskText(c.line, &n);
  EXPECT_GE(n, 1u) << c.line;
  ASSERT_TRUE(nlohmann::json::accept(out)) << out;
  std::string decoded = nlohmann::json::parse(out).dump();
  EXPECT_THAT(decoded, Not(HasSubstr(c.secret))) << out;
  EXPECT_THAT(out, HasSubstr("[REDACTED:"));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, JsonLines,
    testing::Values(
        JsonCase{R"({"text":"key: AKIAIOSFODNN7EXAMPLE"})", "AKIAIOSFODNN7EXAMPLE"},
        // An escaped letter inside the value: found in the decoded string, replaced whole.
        JsonCase{R"({"text":"key \u0041KIAIOSFODNN7EXAMPLE!"})", "AKIAIOSFODNN7EXAMPLE"},
        JsonCase{R"({"text":"AKIAIOSFODNN7EXAMPL\u0045"})", "AKIAIOSFODNN7EXAMPLE"},
        JsonCase{R"({"u":"https:\/\/admin:Sup3rS3cret!@db.example.com\/x"})", "Sup3rS3cret!"},
        // A quote or newline escape right before the value.
        JsonCase{R"({"text":"say \"ghp_16C7e42F292c6912E7710c838347Ae178B4a\"\nok"})",
                 "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
        JsonCase{R"({"o":"line\nAKIAIOSFODNN7EXAMPLE"})", "AKIAIOSFODNN7EXAMPLE"},
        // JSON inside a JSON string (a tool's output).
        JsonCase{R"({"out":"{\"password\": \"S3cr3t-P4ssw0rd!\"}"})", "S3cr3t-P4ssw0rd!"},
        JsonCase{
            R"({"k":"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIIrYSSNQFaA2Hwf1duRSxKtLYX5CB04fSeQ6tF1aY/PuoAoGCCqGSM49\n-----END EC PRIVATE KEY-----\n"})",
            "MHcCAQEEIIrYSSNQFaA2Hwf1duRSxKtLYX5CB04fSeQ6tF1aY"},
        JsonCase{R"(["sk-ant-api03-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z-Q7rS0tU3vW6AA", 1])",
                 "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z"}));

TEST(Mask, SameInputGivesSameBytes) {
  std::string line =
      R"({"a":"AKIAIOSFODNN7EXAMPLE","b":"AKIAIOSFODNN7EXAMPLE","c":"xoxb-1234567890-abc"})";
  Masker m = masker();
  std::string one = m.MaskText(line);
  EXPECT_EQ(one, m.MaskText(line));
  // Two mentions of one value carry one fingerprint.
  std::string fp = m.Fingerprint(Kind::AwsAccessKey, "AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(one.find(fp) != one.rfind(fp), true);
}

TEST(Mask, AllowRulesKeepValues) {
  std::string text = "AKIAIOSFODNN7EXAMPLE and ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  Policy byKind;
  byKind.allowKinds.set(static_cast<size_t>(Kind::AwsAccessKey));
  std::string out = masker(byKind).MaskText(text);
  EXPECT_THAT(out, HasSubstr("AKIAIOSFODNN7EXAMPLE"));
  EXPECT_THAT(out, Not(HasSubstr("ghp_16C7")));

  Policy byFp;
  byFp.allowFingerprints.insert(
      masker().Fingerprint(Kind::GithubToken, "ghp_16C7e42F292c6912E7710c838347Ae178B4a"));
  out = masker(byFp).MaskText(text);
  EXPECT_THAT(out, Not(HasSubstr("AKIAIOSFODNN7EXAMPLE")));
  EXPECT_THAT(out, HasSubstr("ghp_16C7"));

  Policy off;
  off.mask = false;
  EXPECT_EQ(masker(off).MaskText(text), text);
}

class PolicyFile : public testing::Test {
 protected:
  void SetUp() override { unsetenv("KAVEL_REDACT"); }
  void TearDown() override { unsetenv("KAVEL_REDACT"); }
  std::string write(const std::string& json) {
    std::string p = paths::join(dir_.path(), "config.json");
    EXPECT_TRUE(fs::writeFile(p, json, 0600));
    return p;
  }
  fs::TempDir dir_;
};

TEST_F(PolicyFile, ReadsModeAndAllowRulesAndTheEnvironmentWins) {
  std::vector<std::string> warnings;
  std::string cfg = write(
      R"({"server":"s","token":"t","redact":"off","redact_allow":["kind:jwt","fp:1a2b3c4d","fp:XYZ","kind:nope"]})");
  Policy p = LoadPolicy(cfg, warnings);
  EXPECT_FALSE(p.mask);
  EXPECT_TRUE(p.allowKinds.test(static_cast<size_t>(Kind::Jwt)));
  EXPECT_TRUE(p.allowFingerprints.contains("1a2b3c4d"));
  EXPECT_EQ(warnings.size(), 2u);  // the two rules it cannot use

  setenv("KAVEL_REDACT", "mask", 1);
  warnings.clear();
  EXPECT_TRUE(LoadPolicy(cfg, warnings).mask);
  setenv("KAVEL_REDACT", "of", 1);
  warnings.clear();
  EXPECT_TRUE(LoadPolicy(cfg, warnings).mask);  // a typo never turns masking off
  EXPECT_EQ(warnings.size(), 3u);               // it, and the file's two unusable rules
  setenv("KAVEL_REDACT", "off", 1);
  EXPECT_FALSE(LoadPolicy(paths::join(dir_.path(), "missing.json"), warnings).mask);
}

TEST_F(PolicyFile, KeyIsCreatedOncePrivateAndReused) {
  std::string keyPath = KeyPathFor(paths::join({dir_.path(), "sub", "config.json"}));
  auto k1 = LoadOrCreateKey(keyPath);
  ASSERT_TRUE(k1) << k1.error().message();
  auto k2 = LoadOrCreateKey(keyPath);
  ASSERT_TRUE(k2);
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(k1->size(), 64u);
  struct stat st;
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths::dir(keyPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(fs::writeFile(keyPath, "short", 0600));
  EXPECT_FALSE(LoadOrCreateKey(keyPath));
}

}  // namespace
}  // namespace kavel::secrets
