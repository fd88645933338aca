// Internal to the transcript module: reading the JSON records of transcripts with simdjson's
// DOM parser, one record at a time, and the few shapes of message content the agents share.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel::transcript {

namespace dom = simdjson::dom;

// A parser reused for record after record. The element parse gives lives until the next
// parse on the same object.
class JsonParser {
 public:
  // Parses one JSON text; false when it is malformed. Invalid UTF-8 is read as U+FFFD
  // rather than failing the record, as the agents' own readers do.
  bool parse(std::string_view text, dom::element& out);

 private:
  dom::parser parser_;
  std::string repaired_;
};

// The string member `key` of an object, or "" when missing or not a string.
std::string_view str(dom::element e, std::string_view key);
// The member `key` of an object, or none when missing (or e is no object).
std::optional<dom::element> member(dom::element e, std::string_view key);
// A number member as a double, or none.
std::optional<double> number(dom::element e, std::string_view key);
// The value as compact JSON, or its text when it is a string.
std::string compact(dom::element e);

// Appends the text of a message content to `out`, parts separated by a blank line: a
// string, or a list whose items are strings or objects with a string `text` member (the
// parts of other types, images and the like, are named in brackets when `typeNames`).
void appendText(dom::element content, std::string& out, bool typeNames = true);

// Appends `text` to `out` with a blank line between the two when both hold something.
void appendPart(std::string& out, std::string_view text);

}  // namespace kavel::transcript
