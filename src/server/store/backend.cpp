/*
 * Makes the compact record a store keeps ready for each session, and runs the chunk-source form of
 * Put. It stages the upload through BeginUpload, copies src into it in 256 KiB pieces, then hands
 * the staged file to the store's own Put.
 */
#include "server/store/backend.h"

#include <memory>

#include "api/json_codec.h"

namespace kavel::server {

EncodedSession encodeSession(const api::Session& s) {
  std::string text = api::encodeCompactSession(s);
  text.shrink_to_fit();  // kept for every stored session: no room left over from encoding
  return std::make_shared<const std::string>(std::move(text));
}

Result<api::PushResult> Backend::Put(const std::string& tenant, api::Session meta,
                                     const ChunkSource& src) {
  auto upload = BeginUpload(tenant);
  if (!upload) return std::unexpected(upload.error());
  constexpr size_t kChunk = 256 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = src(buf.get(), kChunk);
    // An error of src, or of a write, returns before Put, so the staged file is dropped along with
    // its bytes.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = upload->write(buf.get(), *n); !st) return std::unexpected(st.error());
  }
  return Put(tenant, std::move(meta), std::move(*upload));
}

}  // namespace kavel::server
