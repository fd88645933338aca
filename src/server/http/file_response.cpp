/*
 * Builds the reply to a GET or HEAD of an open file. serveContent first checks the conditional
 * headers in a fixed order: If-Match, or else If-Unmodified-Since, then If-None-Match, or else
 * If-Modified-Since. Any of these can end the reply early with 412 or 304. It then drops Range
 * when If-Range fails and parses the rest with parseRange. The result is a 200, 206 or 416
 * Response whose body is file pieces (offset and length into the shared file) plus text pieces for
 * multipart framing. Each Cond helper returns None when its header is absent or unusable, so the
 * next check runs.
 */
#include "server/http/file_response.h"

#include <charconv>

#include "platform/digest.h"
#include "platform/text.h"
#include "server/http/text.h"

namespace kavel::server {
namespace {

// None means the header is absent or ignored, which lets serveContent fall through to the next
// precondition.
enum class Cond { None, True, False };

// Only a whole run of decimal digits passes; "12a", "-3" or a value too big for uint64_t give
// nullopt.
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Either kind of zero Time means the modification time is unknown, which turns the date checks
// off.
bool zeroTime(Time t) { return isZero(t) || t == Time{}; }

// HTTP dates hold whole seconds, so a file time of 10.7s is floored to 10s before it is compared
// with a header date.
Time toSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The entity tags of a list header. The files served here carry no tag of their own, so
// only "*" can ever match; a malformed list matches nothing.
bool listHasStar(std::string_view header) {
  // Trace of `W/"a", *`: the W/ prefix and "a" are consumed, then the comma, then "*" is found and
  // the result is true.
  while (true) {
    header = trim(header);
    if (header.empty()) return false;
    if (header.front() == ',') {
      header.remove_prefix(1);
      continue;
    }
    if (header.front() == '*') return true;
    if (header.starts_with("W/")) header.remove_prefix(2);
    if (header.empty() || header.front() != '"') return false;
    auto close = header.find('"', 1);
    if (close == std::string_view::npos) return false;
    header.remove_prefix(close + 1);
  }
}

Cond checkIfMatch(const Request& r) {
  std::string im = r.headers.get("If-Match");
  if (im.empty()) return Cond::None;
  return listHasStar(im) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, Time modTime) {
  std::string ius = r.headers.get("If-Unmodified-Since");
  if (ius.empty() || zeroTime(modTime)) return Cond::None;
  auto t = parseHTTPDate(ius);
  if (!t) return Cond::None;
  // True when the file has not changed after the given date.
  return toSeconds(modTime) <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& r) {
  std::string inm = r.headers.get("If-None-Match");
  if (inm.empty()) return Cond::None;
  // Inverted on purpose: a matching "*" means the client already holds a current copy, so the
  // condition fails.
  return listHasStar(inm) ? Cond::False : Cond::True;
}

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfModifiedSince(const Request& r, Time modTime) {
  if (!getOrHead(r)) return Cond::None;
  std::string ims = r.headers.get("If-Modified-Since");
  if (ims.empty() || zeroTime(modTime)) return Cond::None;
  auto t = parseHTTPDate(ims);
  if (!t) return Cond::None;
  // False means the file is unchanged since the date, which serveContent answers with 304.
  return toSeconds(modTime) <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& r, Time modTime) {
  if (!getOrHead(r)) return Cond::None;
  std::string ir = r.headers.get("If-Range");
  if (ir.empty()) return Cond::None;
  // An entity tag never matches a file without one; only a date can.
  if (ir.front() == '"' || ir.starts_with("W/")) return Cond::False;
  // With no known time the date cannot be confirmed, so the whole file is sent.
  if (zeroTime(modTime)) return Cond::False;
  auto t = parseHTTPDate(ir);
  if (!t) return Cond::False;
  // Needs exact equality, not <=, so a range is sent only for the very version the client names.
  return toSeconds(modTime) == *t ? Cond::True : Cond::False;
}

// Keeps the headers chosen so far but empties the body, for 304 and 412 replies.
Response withStatus(Response base, int status) {
  base.status = status;
  base.body.clear();
  return base;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  // The end is inclusive: start 10, length 5 and size 100 give "bytes 10-14/100".
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

BodyPiece filePiece(const std::shared_ptr<const fs::File>& file, uint64_t offset, uint64_t length) {
  BodyPiece p;
  p.file = file;
  p.offset = offset;
  p.length = length;
  return p;
}

BodyPiece textPiece(std::string text) {
  BodyPiece p;
  p.text = std::move(text);
  return p;
}

}  // namespace

Result<std::vector<ByteRange>> parseRange(std::string_view header, uint64_t size) {
  std::vector<ByteRange> ranges;
  // An empty header yields no ranges, which serveContent serves as the whole file.
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return fail(ErrorKind::Invalid, "invalid range");
  std::string_view rest = header.substr(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return fail(ErrorKind::Invalid, "invalid range");
      std::string_view first = trim(part.substr(0, dash));
      std::string_view last = trim(part.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = parseDigits(last);
        if (!n) return fail(ErrorKind::Invalid, "invalid range");
        if (*n == 0 || size == 0) {
          noOverlap = true;  // a suffix of no bytes selects nothing
        } else {
          // A suffix longer than the file is clamped: "-500" on 100 bytes gives {0,100}.
          uint64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto start = parseDigits(first);
        if (!start) return fail(ErrorKind::Invalid, "invalid range");
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          // "5-3" is malformed, whereas a start past the file only fails to overlap.
          if (!end || *end < *start) return fail(ErrorKind::Invalid, "invalid range");
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          // An open or too-large end is clamped: "90-" or "90-999" on 100 bytes gives {90,10}.
          uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    // Empty parts between commas are skipped, so "bytes=,0-1" is accepted.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A single satisfiable range is enough to avoid NotFound.
  if (noOverlap && ranges.empty()) {
    return fail(ErrorKind::NotFound, "invalid range: failed to overlap");
  }
  return ranges;
}

Response serveContent(const Request& req, Response base, std::shared_ptr<const fs::File> file,
                      uint64_t size, Time modTime) {
  // Set before the checks so that 304 and 412 replies, which keep the headers, still carry it.
  if (!zeroTime(modTime)) base.headers.set("Last-Modified", formatHTTPDate(modTime));

  Cond c = checkIfMatch(req);
  if (c == Cond::None) c = checkIfUnmodifiedSince(req, modTime);
  if (c == Cond::False) return withStatus(std::move(base), 412);
  switch (checkIfNoneMatch(req)) {
    case Cond::False:
      // For GET or HEAD a matching If-None-Match gives 304; for any other method it gives 412.
      if (getOrHead(req)) {
        base.headers.remove("Content-Type");
        base.headers.remove("Content-Length");
        return withStatus(std::move(base), 304);
      }
      return withStatus(std::move(base), 412);
    case Cond::None:
      // If-Modified-Since is consulted only when If-None-Match is absent.
      if (checkIfModifiedSince(req, modTime) == Cond::False) {
        base.headers.remove("Content-Type");
        base.headers.remove("Content-Length");
        return withStatus(std::move(base), 304);
      }
      break;
    case Cond::True:
      break;
  }

  std::string rangeHeader = req.headers.get("Range");
  // Clearing the header makes parseRange return no ranges, so the whole file is sent with 200.
  if (!rangeHeader.empty() && checkIfRange(req, modTime) == Cond::False) rangeHeader.clear();
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().is(ErrorKind::NotFound) && size == 0) {
      // Clients that always ask for a range still get an empty file whole.
      ranges = std::vector<ByteRange>{};
    } else {
      // The real size is reported only for ranges that fail to overlap, not for malformed ones.
      if (ranges.error().is(ErrorKind::NotFound)) {
        base.headers.set("Content-Range", fmt::format("bytes */{}", size));
      }
      base.status = 416;
      base.headers.set("Content-Type", "text/plain; charset=utf-8");
      base.headers.set("X-Content-Type-Options", "nosniff");
      base.setText(ranges.error().message() + "\n");
      return base;
    }
  }
  // For example, "0-99,0-99" on a 100-byte file sums to 200, more than 100, so the file is served
  // whole.
  uint64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // Ranges that add up to more than the file (overlapping ones) would let a small request
  // ask for many times the file; such a request gets the file once instead.
  if (sum > size) ranges->clear();

  base.headers.set("Accept-Ranges", "bytes");
  base.body.clear();
  // An empty file gets a 200 with no body pieces at all.
  if (ranges->empty()) {
    base.status = 200;
    if (size > 0) base.body.push_back(filePiece(file, 0, size));
    return base;
  }
  base.status = 206;
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    base.headers.set("Content-Range", contentRange(r, size));
    base.body.push_back(filePiece(file, r.start, r.length));
    return base;
  }
  // Fifteen random bytes give a 30-character hex boundary; if randomBytes fails, a fixed filler is
  // used instead.
  std::string boundary = hexEncode(randomBytes(15).value_or(std::string(15, '\x5a')));
  // The handler's Content-Type moves into each part's header, because the reply itself becomes
  // multipart.
  std::string partType = base.headers.get("Content-Type");
  base.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  bool first = true;
  for (const auto& r : *ranges) {
    // Later delimiters start with CRLF so that they end the previous part's bytes.
    std::string head = first ? "--" : "\r\n--";
    first = false;
    head += boundary + "\r\nContent-Range: " + contentRange(r, size) + "\r\n";
    if (!partType.empty()) head += "Content-Type: " + partType + "\r\n";
    head += "\r\n";
    base.body.push_back(textPiece(std::move(head)));
    base.body.push_back(filePiece(file, r.start, r.length));
  }
  // The closing delimiter carries the trailing "--".
  base.body.push_back(textPiece("\r\n--" + boundary + "--\r\n"));
  return base;
}

}  // namespace kavel::server
