/*
 * Decodes a bundle record, first with the plain one-pass reader and otherwise with the general
 * decoder.
 */
#include "api/bundle_decode.h"

#include "api/bundle_fields.h"
#include "api/json_codec.h"
#include "api/plain_record.h"

namespace kavel::api {

bool decodeBundleRecord(std::string_view text, Bundle& out) {
  out = Bundle{};
  PlainJson r(text);
  r.skipSpace();
  if (readPlainRecord(r, out)) {
    r.skipSpace();
    if (r.atEnd()) return true;
  }
  // Whatever the plain reader filled in is replaced on success.
  auto b = decode<Bundle>(text);
  if (!b) return false;
  out = std::move(*b);
  return true;
}

}  // namespace kavel::api
