// Feeds a multipart/form-data body to MultipartReader in chunks of varying size and reads
// every part to its end. The first input byte picks the boundary length and the chunk sizes,
// so boundaries falling across buffer and read edges are explored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/multipart.h"

namespace {

using kavel::Result;

class ChunkedBody : public kavel::server::BodyReader {
 public:
  ChunkedBody(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t knobs = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The boundary is the text up to the first line feed; the body is the remainder.
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 70) return 0;
  std::string boundary(rest.substr(0, nl));
  std::string_view body = rest.substr(nl + 1);

  // Content-Type parsing sees the boundary as a parameter too.
  (void)kavel::server::formDataBoundary("multipart/form-data; boundary=" + boundary);

  ChunkedBody reader(body, 1 + (knobs & 0x1f));
  const size_t bufferSize = (knobs & 0x80) ? 1 : 4096;  // the reader raises a small buffer
  kavel::server::MultipartReader mr(reader, boundary, bufferSize);
  char buf[97];
  for (int parts = 0; parts < 1000; ++parts) {
    auto part = mr.nextPart();
    if (!part || !*part) break;
    // Every other part is left half read, so nextPart has to skip the rest itself.
    bool readAll = (parts % 2 == 0) || (knobs & 0x40);
    for (;;) {
      auto n = mr.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (*n > sizeof buf) __builtin_trap();
      if (!readAll) break;
    }
  }
  return 0;
}
