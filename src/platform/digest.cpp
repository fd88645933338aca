/*
 * Wraps OpenSSL's EVP digest calls. One-shot hashes go through digestHex, and streamed ones go
 * through Sha256, whose Impl owns one EVP context for the object's life. Both end in hexEncode,
 * which writes each byte as two lower-case hex digits. sha256File streams a file through Sha256 in
 * 64 KiB reads.
 */
#include "platform/digest.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace kavel {

namespace {

// EVP_Digest sets len to the algorithm's output size: 32 bytes for SHA-256 and 16 for MD5, so the
// hex text is 64 or 32 characters.
std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// The context is initialised once here. update feeds it and hexDigest finalises it, so the calls
// must come in that order: construct, update any number of times, then hexDigest.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Sha256::hexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }
std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }

// Reads until read returns 0. A read error stops the loop and is returned unchanged, so a partly
// read file never yields a digest.
Result<std::string> sha256File(const std::string& path) {
  fs::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!file.isOpen()) return fail(sysError("open", path, errno));
  Sha256 h;
  char buf[1 << 16];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    h.update(buf, *n);
  }
  return h.hexDigest();
}

// Each byte gives two characters, high nibble first: the byte 0xA5 becomes "a5".
std::string hexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // A request for zero bytes skips RAND_bytes and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(ErrorKind::IO, "read random bytes: the system's random source failed");
  }
  return out;
}

// Only the length comparison depends on the contents in its timing. Equal-length texts go to
// CRYPTO_memcmp, and the empty case returns true before that call.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kavel
