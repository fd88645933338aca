#include "platform/digest.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kavel {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Digest, StreamedAndFileDigestsMatchTheWholeText) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  Sha256 h;
  for (size_t i = 0; i < data.size(); i += 7777) h.update(std::string_view(data).substr(i, 7777));
  EXPECT_EQ(h.hexDigest(), sha256Hex(data));

  fs::TempDir tmp;
  ASSERT_TRUE(fs::writeFile(tmp.path() + "/f", data, 0644));
  EXPECT_EQ(*sha256File(tmp.path() + "/f"), sha256Hex(data));
  EXPECT_TRUE(sha256File(tmp.path() + "/missing").error().is(ErrorKind::NotFound));
}

TEST(Digest, RandomBytesAndConstantTimeEqual) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0)->size(), 0u);
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

}  // namespace
}  // namespace kavel
