// Fast decoding of session records in the form kavel writes them: flat objects of known
// string and integer fields. A stored metadata file is one such record, a list reply an
// array of them, and a server at start or a client reading the list of a whole team reads
// tens of thousands in a row. They are decoded in one pass straight into the records, with
// no JSON tree in between. Anything outside that plain form (unknown or repeated keys, null,
// other value types, long numbers, surrogate escapes, invalid text) is handed to the general
// decoder, so the result, and what is accepted or rejected, is exactly that of
// api::decode / api::decodeFirstInto. Stateless; any thread may call.
#pragma once

#include <string_view>
#include <vector>

#include "api/plain_json.h"
#include "api/records.h"
#include "platform/error.h"

namespace kavel::api {

// Reads the record at the reader's position into out (which the caller starts empty); false
// as soon as the text leaves the plain form.
bool readPlainSession(PlainJson& r, Session& out);

// Replaces out by the record held in text (exactly one JSON value). When text is not a valid
// Session record, the general decoder's reason (out is then unspecified).
Status decodeSession(std::string_view text, Session& out);

// The sessions of a list reply: the first JSON value of text, an array of records; text after
// it is not looked at, as with decodeFirstInto.
Result<std::vector<Session>> decodeSessionList(std::string_view text);

}  // namespace kavel::api
