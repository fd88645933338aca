// SHA-256, MD5 and secure random bytes from OpenSSL's libcrypto, written as lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel {

std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);
Result<std::string> sha256File(const std::string& path);
std::string hexEncode(std::string_view bytes);
// n bytes from the system's secure random source.
Result<std::string> randomBytes(size_t n);
// Constant-time equality of two equally long texts (false when lengths differ).
bool constantTimeEqual(std::string_view a, std::string_view b);

// Incremental SHA-256 for streamed data.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string hexDigest();  // finishes; call once

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavel
