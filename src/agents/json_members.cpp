#include "agents/json_members.h"

#include <memory>
#include <utility>

#include "agents/scan.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

// Lines longer than this get a parser of their own, freed after use, so that one huge record
// does not leave a thread holding buffers of its size for the rest of the run.
constexpr size_t kKeptParserBytes = 1 << 20;

struct Scratch {
  od::parser parser;
  std::string padded;  // the record, followed by the padding the parser reads past its end
  // A record over kKeptParserBytes and its parser, kept (as the views taken from it need)
  // until the next record is read.
  std::unique_ptr<od::parser> bigParser;
  std::string bigPadded;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Iterates the members of the object that is the whole of `text`. error receives the
// parser's error when it stopped at one.
bool iterateObject(std::string_view text, const MemberVisitor& visit, simdjson::error_code& error) {
  Scratch& s = scratch();
  s.bigParser.reset();
  std::string().swap(s.bigPadded);
  od::parser* parser = &s.parser;
  std::string* paddedText = &s.padded;
  if (text.size() > kKeptParserBytes) {
    s.bigParser = std::make_unique<od::parser>();
    parser = s.bigParser.get();
    paddedText = &s.bigPadded;
  }
  std::string& padded = *paddedText;
  padded.assign(text);
  padded.resize(text.size() + simdjson::SIMDJSON_PADDING, ' ');
  od::document doc;
  error = parser->iterate(padded.data(), text.size(), padded.size()).get(doc);
  if (error) return false;
  od::object object;
  if ((error = doc.get_object().get(object))) return false;
  for (auto member : object) {
    od::field field;
    if ((error = std::move(member).get(field))) return false;
    std::string_view key;
    if ((error = field.unescaped_key().get(key))) return false;
    if (!visit(key, field.value())) return false;
  }
  // Nothing may follow the object.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

bool forEachMember(std::string_view line, const MemberVisitor& visit,
                   const std::function<void()>& restart) {
  line = trim(line, " \t\n\r\v\f");
  if (line.empty() || line.front() != '{') return false;
  simdjson::error_code error = simdjson::SUCCESS;
  if (iterateObject(line, visit, error)) return true;
  if (validUTF8(line)) return false;
  restart();
  return iterateObject(replaceInvalidUTF8(line), visit, error);
}

bool forEachMember(od::value& value, const MemberVisitor& visit) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::object) return true;
  od::object object;
  if (value.get_object().get(object)) return false;
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (!visit(key, field.value())) return false;
  }
  return true;
}

bool readString(od::value& value, std::optional<std::string_view>& out) {
  out.reset();
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::string) return true;
  std::string_view text;
  if (value.get_string().get(text)) return false;
  out = text;
  return true;
}

bool readBool(od::value& value, std::optional<bool>& out) {
  out.reset();
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::boolean) return true;
  bool flag = false;
  if (value.get_bool().get(flag)) return false;
  out = flag;
  return true;
}

bool readContent(od::value& value, MessageContent& out) {
  out = MessageContent{};
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::string) return readString(value, out.text);
  if (type != od::json_type::array) return true;
  out.isList = true;
  od::array parts;
  if (value.get_array().get(parts)) return false;
  for (auto element : parts) {
    od::value part;
    if (std::move(element).get(part)) return false;
    std::optional<std::string_view> text;
    bool ok = forEachMember(part, [&](std::string_view key, od::value& v) {
      return key != "text" || readString(v, text);
    });
    if (!ok) return false;
    if (text) out.partTexts.push_back(*text);
  }
  return true;
}

std::string MessageContent::plainText() const {
  if (text) return std::string(*text);
  for (std::string_view t : partTexts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string MessageContent::title() const {
  if (!isList) return cleanTitle(plainText());
  for (std::string_view t : partTexts) {
    if (t.empty()) continue;
    if (std::string title = cleanTitle(t); !title.empty()) return title;
  }
  return {};
}

}  // namespace kavel::agents
