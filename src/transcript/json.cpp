/*
 * Wraps simdjson's DOM parser with lenient readers of one record. A missing member or a wrong type
 * gives an empty or absent result instead of an error. member, str and number read the element
 * that parse yields, and appendText and appendPart gather message text from it.
 */
#include "transcript/json.h"

#include "transcript/decoder.h"

namespace kavel::transcript {

bool JsonParser::parse(std::string_view text, dom::element& out) {
  if (text.empty()) return false;  // no JSON, and the parser must not copy from no buffer
  // The true argument lets the parser copy the text into padded storage, since a plain view
  // carries no padding of its own.
  auto first = parser_.parse(text.data(), text.size(), true);
  // Only a UTF-8 error leads to a second try, on a copy with each bad byte replaced by U+FFFD. Any
  // other error fails at once.
  if (first.error() == simdjson::UTF8_ERROR) {
    repaired_ = replaceInvalidUtf8(text);
    return parser_.parse(repaired_.data(), repaired_.size(), true).get(out) == simdjson::SUCCESS;
  }
  return std::move(first).get(out) == simdjson::SUCCESS;
}

std::optional<dom::element> member(dom::element e, std::string_view key) {
  dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) return std::nullopt;
  dom::element v;
  if (obj.at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

std::string_view str(dom::element e, std::string_view key) {
  auto v = member(e, key);
  std::string_view s;
  if (!v || v->get(s) != simdjson::SUCCESS) return {};
  return s;
}

// Integer members are accepted as well as floating ones. An unsigned value beyond 2^53 may lose
// precision in the conversion.
std::optional<double> number(dom::element e, std::string_view key) {
  auto v = member(e, key);
  if (!v) return std::nullopt;
  double d = 0;
  if (v->get(d) == simdjson::SUCCESS) return d;
  int64_t i = 0;
  if (v->get(i) == simdjson::SUCCESS) return static_cast<double>(i);
  uint64_t u = 0;
  if (v->get(u) == simdjson::SUCCESS) return static_cast<double>(u);
  return std::nullopt;
}

std::string compact(dom::element e) {
  std::string_view s;
  if (e.get(s) == simdjson::SUCCESS) return std::string(s);
  return simdjson::minify(e);
}

void appendPart(std::string& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty()) out += "\n\n";
  out += text;
}

// A plain string item is taken as it is. An item with neither a string nor a string text member is
// named only when typeNames is set and its type is not text, so {"type":"image"} adds "[image]".
void appendText(dom::element content, std::string& out, bool typeNames) {
  std::string_view s;
  if (content.get(s) == simdjson::SUCCESS) {
    appendPart(out, s);
    return;
  }
  dom::array parts;
  if (content.get(parts) != simdjson::SUCCESS) {
    // A single part object.
    if (content.is_object()) {
      std::string_view t = str(content, "text");
      if (!t.empty()) appendPart(out, t);
    }
    return;
  }
  for (dom::element part : parts) {
    if (part.get(s) == simdjson::SUCCESS) {
      appendPart(out, s);
      continue;
    }
    auto text = member(part, "text");
    if (text && text->get(s) == simdjson::SUCCESS) {
      appendPart(out, s);
      continue;
    }
    std::string_view type = str(part, "type");
    if (typeNames && !type.empty() && type != "text")
      appendPart(out, "[" + std::string(type) + "]");
  }
}

}  // namespace kavel::transcript
