// Decoding of a stored bundle version (v<N>.json) at start-up, where the heads of ten
// thousand units are read in a row. The store's own files hold a flat object of known
// fields with two lists of flat objects, and those are decoded in one pass straight into
// the record, with no JSON tree in between. Anything outside that plain form (unknown or
// repeated keys, null, other value types, negative or long numbers, surrogate escapes,
// invalid text) is handed to the general decoder, so the result, and what is accepted or
// rejected, is exactly that of decode<Bundle>. Stateless; any thread may call.
#pragma once

#include <string_view>

#include "api/records.h"

namespace kavel::api {

// Replaces out by the record held in text; false when text is not a valid Bundle record
// (out is then unspecified).
bool decodeBundleRecord(std::string_view text, Bundle& out);

}  // namespace kavel::api
