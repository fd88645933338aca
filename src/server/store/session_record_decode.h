// Decoding of a stored session record (<id>.json) at start-up, where 100,000 of them are
// read in a row. The store's own files are flat objects of known string and integer fields,
// and those are decoded in one pass straight into the record, with no JSON tree in between.
// Anything outside that plain form (unknown or repeated keys, null, other value types, long
// numbers, surrogate escapes, invalid text) is handed to the general decoder, so the result,
// and what is accepted or rejected, is exactly that of api::decode<api::Session>.
// Stateless; any thread may call.
#pragma once

#include <string_view>

#include "api/records.h"
#include "platform/error.h"

namespace kavel::server {

// Replaces out by the record held in text. When text is not a valid Session record, the
// general decoder's reason (out is then unspecified).
Status decodeSessionRecord(std::string_view text, api::Session& out);

}  // namespace kavel::server
