// The scanner over every kind: the issuers' documented examples and test values are found
// with exactly their bytes, and the look-alikes that fill transcripts (hashes, UUIDs,
// base64 of ordinary text, words with "sk-" inside, version strings, code that names a
// secret without holding one) are not.
#include "secrets/scan.h"

#include <gmock/gmock.h>

#include <string>

namespace kavel::secrets {
namespace {

struct Case {
  std::string text;
  std::string kind;   // empty: nothing may be found
  std::string value;  // the bytes the finding must cover
};

std::vector<Finding> scan(std::string_view text) {
  std::vector<Finding> out;
  Scan(text, out);
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class KindTable : public testing::TestWithParam<Case> {};

TEST_P(KindTable, FindsExactlyTheValue) {
  const Case& c = GetParam();
  auto found = scan(c.text);
  if (c.kind.empty()) {
    for (const auto& f : found) {
      ADD_FAILURE() << "unexpected " << KindName(f.kind) << ": "
                    << c.text.substr(f.begin, f.end - f.begin);
    }
    return;
  }
  ASSERT_EQ(found.size(), 1u) << c.text;
  EXPECT_EQ(KindName(found[0].kind), c.kind);
  EXPECT_EQ(c.text.substr(found[0].begin, found[0].end - found[0].begin), c.value);
}

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwia"
    "WF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string kAzureKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
const std::string kPem =
    "-----BEGIN RSA PRIVATE "
    "KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
    "KUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n-----END RSA PRIVATE KEY-----";
const std::string kPemEscaped =
    "-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\\n"
    "AAAAAAABAAAAMwAAAAtzc2gtZWQyNTUxOQ\\n-----END OPENSSH PRIVATE KEY-----";

INSTANTIATE_TEST_SUITE_P(
    Found, KindTable,
    testing::Values(
        Case{"export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE", "aws-access-key",
             "AKIAIOSFODNN7EXAMPLE"},
        Case{"\"key\":\"ASIAY34FZKBOKMUTVV7A\"", "aws-access-key", "ASIAY34FZKBOKMUTVV7A"},
        Case{"line\\nAKIAIOSFODNN7EXAMPLE", "aws-access-key", "AKIAIOSFODNN7EXAMPLE"},
        Case{"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws-secret-key",
             "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
        Case{"{\"SecretAccessKey\": \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"}",
             "aws-secret-key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
        Case{"key=AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe&q=x", "google-api-key",
             "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe"},
        Case{"DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=" + kAzureKey +
                 ";BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;",
             "azure-storage-key", kAzureKey},
        Case{"token ghp_16C7e42F292c6912E7710c838347Ae178B4a here", "github-token",
             "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
        Case{"github_pat_11ABCDEFG0aBcDeFgHiJkLmN_"
             "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ12345"
             "67890",
             "github-token",
             "github_pat_11ABCDEFG0aBcDeFgHiJkLmN_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ123"
             "4567890"},
        Case{"GITLAB_TOKEN: glpat-Xy7kQ2mN9pR4sT6vW8zA.", "gitlab-token",
             "glpat-Xy7kQ2mN9pR4sT6vW8zA"},
        Case{"OPENAI_API_KEY=sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z_Q7rS0tU3vW6", "openai-key",
             "sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z_Q7rS0tU3vW6"},
        Case{"use sk-Ab3dEf6hIj9kLm2nT3BlbkFJOp5qRs8tUv1wXy4zQ7rS0tU3", "openai-key",
             "sk-Ab3dEf6hIj9kLm2nT3BlbkFJOp5qRs8tUv1wXy4zQ7rS0tU3"},
        Case{"\"x-api-key\": \"sk-ant-api03-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z-Q7rS0tU3vW6AA\"",
             "anthropic-key", "sk-ant-api03-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z-Q7rS0tU3vW6AA"},
        Case{"HF_TOKEN=hf_AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGh", "huggingface-token",
             "hf_AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGh"},
        Case{"SLACK_BOT_TOKEN=xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
             "slack-token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
        Case{"stripe.api_key = 'sk_live_4eC39HqLyjWDarjtT1zdp7dc'", "stripe-key",
             "sk_live_4eC39HqLyjWDarjtT1zdp7dc"},
        Case{"cat id_rsa\n" + kPem + "\ndone", "private-key", kPem},
        Case{"{\"output\":\"" + kPemEscaped + "\\n\"}", "private-key", kPemEscaped},
        Case{"Authorization: Bearer " + kJwt, "jwt", kJwt},
        Case{"DATABASE_URL=postgres://admin:Sup3rS3cret!@db.example.com:5432/app", "url-password",
             "Sup3rS3cret!"},
        Case{"\"url\":\"mysql:\\/\\/root:hunter2pass@10.0.0.5\\/db\"", "url-password",
             "hunter2pass"},
        Case{"DB_PASSWORD=Xq9#mK2vL8pZ", "secret-assignment", "Xq9#mK2vL8pZ"},
        Case{"password: 'S3cr3t-P4ssw0rd!'", "secret-assignment", "S3cr3t-P4ssw0rd!"},
        Case{"{\\\"client_secret\\\": \\\"9fJ2kL5mN8pQ1rS4\\\"}", "secret-assignment",
             "9fJ2kL5mN8pQ1rS4"},
        Case{"export API_TOKEN=\"Zx81-Qw72-Er63-Ty54\"", "secret-assignment",
             "Zx81-Qw72-Er63-Ty54"}));

INSTANTIATE_TEST_SUITE_P(
    NearMisses, KindTable,
    testing::Values(
        Case{"sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "", ""},
        Case{"commit 1573212f0a9c3b7e8d4f6a2b5c1d9e0f7a3b6c8d", "", ""},
        Case{"id 123e4567-e89b-12d3-a456-426614174000", "", ""},
        Case{"VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZyBhZ2Fpbg==", "", ""},
        Case{"- [ ] task-list item: disk-usage-report-for-the-whole-team-2024-final-v2", "", ""},
        Case{"pip install scikit-learn==1.4.2; see risk-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z", "", ""},
        Case{"release v1.2.3-beta.4 of sk-1.0.0", "", ""},
        Case{"AKIAIOSFODNN7EXAMPLEX is one too long, xAKIAIOSFODNN7EXAMPLE glued", "", ""},
        Case{"ghp_short and ghp_this_is_snake_case_not_a_token_at_all", "", ""},
        Case{"glpat-xxxxxxxxxxxxxxxxxxxx is a placeholder", "", ""},
        Case{"ssh git@github.com:org/repo.git and https://user@example.com/x", "", ""},
        Case{"https://user:$PASSWORD@example.com and redis://:****@cache", "", ""},
        Case{"header only eyJhbGciOiJIUzI1NiJ9 here", "", ""},
        Case{"{\"input_tokens\": 12345678, \"max_tokens\": \"4096\"}", "", ""},
        Case{"password: string;  token = process.env.GITHUB_TOKEN", "", ""},
        Case{"PWD=/home/user/project OLDPWD=/tmp", "", ""},
        Case{"api_key = os_getenv_value and secret: ${SECRET_FROM_VAULT}", "", ""},
        Case{"if (a == b) x := y; std::string token;", "", ""},
        Case{"-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAKj34GkxFhD90vcN\n"
             "-----END PUBLIC KEY-----",
             "", ""}));

TEST(Scan, FindsEveryValueOfALineInOrderWithoutOverlaps) {
  std::string text =
      "a=1 AKIAIOSFODNN7EXAMPLE then https://bot:ghp_16C7e42F292c6912E7710c838347Ae178B4a@"
      "github.com/x and " +
      kJwt;
  auto found = scan(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].kind, Kind::AwsAccessKey);
  // The token inside the URL is reported as the token, not as a URL password.
  EXPECT_EQ(found[1].kind, Kind::GithubToken);
  EXPECT_EQ(found[2].kind, Kind::Jwt);
  for (size_t i = 1; i < found.size(); ++i) EXPECT_LE(found[i - 1].end, found[i].begin);
}

TEST(Scan, CutOffKeyBlockIsTakenAsFarAsItRunsAndNeverEndsInsideAnEscape) {
  // A transcript line holding the head of a key whose output was cut: the block runs to the
  // string's end, and the escaped quote that closes the string stays whole.
  std::string line =
      "{\"o\":\"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\\"\"}";
  auto found = scan(line);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, Kind::PrivateKey);
  EXPECT_EQ(line.substr(found[0].end), "\\\"\"}");
}

TEST(Scan, WorstCaseInputsStayLinear) {
  // Inputs made of nothing but anchors: every position is a candidate, and each candidate
  // reads a bounded window, so these finish at once rather than in quadratic time.
  for (std::string unit :
       {"-", "=", ":", "@", "A", "_", "eyJ", "sk-", "-----BEGIN ", "a:b@", "password="}) {
    std::string text;
    while (text.size() < (1 << 20)) text += unit;
    auto found = scan(text);
    EXPECT_LE(found.size(), text.size());
  }
}

TEST(Scan, KindNamesRoundTrip) {
  for (int i = 0; i < kKindCount; ++i) {
    auto k = static_cast<Kind>(i);
    EXPECT_EQ(KindFromName(KindName(k)), k);
  }
  EXPECT_FALSE(KindFromName("aws"));
}

}  // namespace
}  // namespace kavel::secrets
