// Picking a few members out of JSON-lines records without building a document of them. The
// detectors of the busiest agents read the first lines of thousands of transcripts and need
// three or four members of each; simdjson's on-demand parser looks only at what is asked for
// and skips the rest (tool outputs, long instructions) at memory speed. Internal to the
// agents module; safe to call from any thread (each thread has its own parser).
#pragma once

#include <simdjson.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::agents {

namespace od = simdjson::ondemand;

// Called with each member of an object in order, a repeated key as often as it appears (so
// that, as in a document, the last one wins when the caller overwrites). Returns false when a
// value it read was malformed. Views it takes from values stay valid until the next record is
// read on the same thread.
using MemberVisitor = std::function<bool(std::string_view key, od::value& value)>;

// Calls visit with each member of the one JSON object on the line (white space around it
// allowed) and returns true; false when the line holds anything else or is malformed, and
// then whatever visit saw must be thrown away. Invalid UTF-8 is read as U+FFFD, as parseJSON
// does: the record is read a second time, after `restart` has been called.
bool forEachMember(std::string_view line, const MemberVisitor& visit,
                   const std::function<void()>& restart);

// forEachMember for a value inside a record: visits nothing unless the value is an object.
bool forEachMember(od::value& value, const MemberVisitor& visit);

// The string a value holds, or none for any other kind of value. False when malformed.
bool readString(od::value& value, std::optional<std::string_view>& out);
// The boolean a value holds, or none for any other kind of value. False when malformed.
bool readBool(od::value& value, std::optional<bool>& out);

// A message `content` as the agents write it: a text, or a list of parts some of which are
// objects with a `text` member.
struct MessageContent {
  std::optional<std::string_view> text;     // when the content is a string
  bool isList = false;                      // when the content is a list
  std::vector<std::string_view> partTexts;  // the list's string `text` members, in order

  // As contentText: the text itself, or the first non-empty part text.
  std::string plainText() const;
  // As contentTitle: cleanTitle of the text, or of the first part text that cleans to
  // something.
  std::string title() const;
};

// Reads a `content` value. False when malformed.
bool readContent(od::value& value, MessageContent& out);

}  // namespace kavel::agents
