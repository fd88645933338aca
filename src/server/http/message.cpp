/*
 * Implements the request and response values that handlers work with. Headers keeps its fields in
 * one vector in arrival order, and every lookup scans it with a name comparison that ignores case.
 * readUpTo pulls a BodyReader into a single string. Request lookups scan path values, or parse the
 * raw query again on each call. Response helpers build and measure body pieces.
 */
#include "server/http/message.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "server/http/text.h"

namespace kavel::server {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The lengths are checked first, so strncasecmp covers the whole of both names; "content-type"
  // matches "Content-Type".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return sameName(f.first, name); });
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removing and then adding moves the field to the end of the arrival order instead of keeping
  // its old place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

Result<std::string> readUpTo(BodyReader& body, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    // Reads in steps of at most 64 KiB: with a limit of 100000 the first read asks for 65536 bytes
    // and the second for 34464.
    size_t want = std::min<size_t>(limit - out.size(), 64 * 1024);
    size_t old = out.size();
    out.resize(old + want);
    auto n = body.read(out.data() + old, want);
    if (!n) return std::unexpected(n.error());
    // The string is grown before the read so there is room, then cut back to what actually
    // arrived; a read of 0 ends the loop early.
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return "";
}

std::string Request::query(std::string_view name) const {
  // The whole raw query is parsed on every call, and the first matching key wins.
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return "";
}

uint64_t Response::bodySize() const {
  uint64_t n = 0;
  for (const auto& p : body) n += p.size();
  return n;
}

void Response::setText(std::string text) {
  body.clear();
  BodyPiece piece;
  piece.text = std::move(text);
  body.push_back(std::move(piece));
}

BodyPiece joinedPiece(SharedTexts texts, std::string separator) {
  BodyPiece p;
  p.length = texts->bytes();
  // With 3 texts of 10 bytes in all and separator ", ", the length is 10 + 2 * 2 = 14. The
  // separator goes into text, which size() ignores because texts is set.
  if (!texts->empty()) p.length += (texts->size() - 1) * separator.size();
  p.text = std::move(separator);
  p.texts = std::move(texts);
  return p;
}

Response textResponse(int status, std::string contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(contentType));
  r.setText(std::move(body));
  return r;
}

}  // namespace kavel::server
