#include "server/http/multipart.h"

#include <cstring>

#include "platform/text.h"
#include "server/http/text.h"

namespace kavel::server {
namespace {

// Part headers beyond this are refused; real clients send a few hundred bytes.
constexpr size_t kMaxPartHeaderBytes = 64 * 1024;

std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trimLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::string> formDataBoundary(std::string_view contentType) {
  auto notMultipart = [] {
    return fail(ErrorKind::Invalid, "request Content-Type isn't multipart/form-data");
  };
  if (contentType.empty()) return notMultipart();
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") return notMultipart();
  auto it = mt->params.find("boundary");
  if (it == mt->params.end()) {
    return fail(ErrorKind::Invalid, "no multipart boundary param in Content-Type");
  }
  return it->second;
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, size_t bufferSize)
    : MultipartReader(std::move(boundary), bufferSize) {
  body_ = &body;
}

MultipartReader::MultipartReader(std::string boundary, size_t bufferSize)
    : dashBoundary_("--" + boundary),
      nlDashBoundary_("\r\n--" + boundary),
      size_(std::max(bufferSize, boundary.size() + 64)) {
  buf_.reset(new char[size_]);
}

// Moves the unread bytes to the front of the buffer.
void MultipartReader::compact() {
  if (start_ == 0) return;
  std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
  end_ -= start_;
  clear_ = clear_ > start_ ? clear_ - start_ : 0;
  start_ = 0;
}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  compact();
  if (end_ == size_) return true;
  if (!body_) {
    if (bodyError_) return std::unexpected(*bodyError_);
    needsMore_ = true;
    return fail(ErrorKind::Other, "multipart: more of the body is needed");
  }
  auto n = body_->read(buf_.get() + end_, size_ - end_);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

std::span<char> MultipartReader::room() {
  compact();
  return std::span<char>(buf_.get() + end_, size_ - end_);
}

void MultipartReader::commit(size_t n) {
  end_ += std::min(n, size_ - end_);
  needsMore_ = false;
}

void MultipartReader::endBody() {
  eof_ = true;
  needsMore_ = false;
}

void MultipartReader::failBody(Error e) {
  bodyError_ = std::move(e);
  needsMore_ = false;
}

void MultipartReader::skipRest() {
  start_ = end_ = clear_ = 0;
  state_ = State::Done;
}

Result<std::optional<std::string_view>> MultipartReader::readLine(bool skipLong) {
  while (true) {
    const char* base = buf_.get() + start_;
    if (const void* nl = std::memchr(base, '\n', end_ - start_)) {
      size_t len = static_cast<const char*>(nl) - base + 1;
      start_ += len;
      return std::optional<std::string_view>(std::string_view(base, len));
    }
    if (start_ == 0 && end_ == size_) {
      if (!skipLong) return fail(ErrorKind::Invalid, "multipart: NextPart: line too long");
      // Preamble lines are dropped whatever their length.
      start_ = end_ = 0;
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // The body ended without a line feed: whatever is left is the last, partial line.
      std::string_view rest(buf_.get() + start_, end_ - start_);
      start_ = end_;
      return std::optional<std::string_view>(rest.empty() ? std::nullopt
                                                          : std::optional<std::string_view>(rest));
    }
  }
}

bool MultipartReader::isDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashBoundary_)) return false;
  std::string_view rest = skipLWSP(line.substr(dashBoundary_.size()));
  // The first delimiter decides whether the body's lines end in "\r\n" or a bare "\n".
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDashBoundary_ = "\n" + dashBoundary_;
  }
  return rest == nl_;
}

bool MultipartReader::isFinalLine(std::string_view line) const {
  if (!line.starts_with(dashBoundary_) || line.substr(dashBoundary_.size(), 2) != "--") {
    return false;
  }
  std::string_view rest = skipLWSP(line.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

// Reads the header of a part. Progress is kept in members, so that a call that runs out of
// fed bytes goes on where it stopped when it is made again.
Result<MultipartPart> MultipartReader::readHeaders() {
  while (true) {
    auto line = readLine(false);
    if (!line) return std::unexpected(line.error());
    if (!*line || !(*line)->ends_with('\n')) {
      return fail(ErrorKind::Invalid, "multipart: NextPart: unexpected EOF");
    }
    headerBytes_ += (*line)->size();
    if (headerBytes_ > kMaxPartHeaderBytes) {
      return fail(ErrorKind::Invalid, "multipart: NextPart: message too large");
    }
    std::string_view text = trimLine(**line);
    if (text.empty()) break;
    if ((text.front() == ' ' || text.front() == '\t') && !lastName_.empty()) {
      // A folded continuation of the previous field.
      std::string joined = pending_.headers.get(lastName_) + " " + std::string(trim(text));
      pending_.headers.set(lastName_, std::move(joined));
      continue;
    }
    auto colon = text.find(':');
    bool nameOk = colon != std::string_view::npos && colon > 0;
    for (size_t i = 0; nameOk && i < colon; ++i) {
      nameOk = isTokenChar(static_cast<unsigned char>(text[i]));
    }
    if (!nameOk) {
      return fail(ErrorKind::Invalid, "multipart: NextPart: malformed MIME header line: {}", text);
    }
    lastName_ = std::string(text.substr(0, colon));
    pending_.headers.add(lastName_, std::string(trim(text.substr(colon + 1))));
  }
  MultipartPart part = std::move(pending_);
  pending_ = MultipartPart{};
  headerBytes_ = 0;
  lastName_.clear();
  std::string cd = part.headers.get("Content-Disposition");
  if (!cd.empty()) {
    if (auto mt = parseMediaType(cd); mt && mt->type == "form-data") {
      if (auto it = mt->params.find("name"); it != mt->params.end()) part.formName = it->second;
      if (auto it = mt->params.find("filename"); it != mt->params.end()) {
        part.fileName = it->second;
      }
    }
  }
  return part;
}

// The header of the part whose delimiter has been read; the part's data comes next.
Result<std::optional<MultipartPart>> MultipartReader::headersOfPart() {
  auto part = readHeaders();
  if (!part) return std::unexpected(part.error());
  state_ = State::InPart;
  clear_ = start_;
  return std::optional<MultipartPart>(std::move(*part));
}

Result<std::optional<MultipartPart>> MultipartReader::nextPart() {
  needsMore_ = false;
  if (state_ == State::Done) return std::optional<MultipartPart>();
  if (state_ == State::InPart) {
    while (true) {
      auto n = readView(size_);
      if (!n) return std::unexpected(n.error());
      if (n->empty()) break;
    }
  }
  if (state_ == State::Headers) return headersOfPart();
  while (true) {
    auto line = readLine(state_ == State::Preamble);
    if (!line) return std::unexpected(line.error());
    bool atEnd = !*line || !(*line)->ends_with('\n');
    std::string_view text = *line ? **line : std::string_view{};
    if (atEnd) {
      if (*line && isFinalLine(text)) {
        state_ = State::Done;
        return std::optional<MultipartPart>();
      }
      return fail(ErrorKind::Invalid, "multipart: NextPart: EOF");
    }
    if (isDelimiterLine(text)) {
      ++partsRead_;
      expectNewPart_ = false;
      state_ = State::Headers;
      return headersOfPart();
    }
    if (isFinalLine(text)) {
      state_ = State::Done;
      return std::optional<MultipartPart>();
    }
    if (expectNewPart_) {
      return fail(ErrorKind::Invalid, "multipart: expecting a new Part; got line {}", quote(text));
    }
    if (partsRead_ == 0) continue;  // preamble
    if (text == nl_) {
      expectNewPart_ = true;
      continue;
    }
    return fail(ErrorKind::Invalid, "multipart: unexpected line in Next(): {}", quote(text));
  }
}

Result<size_t> MultipartReader::read(char* out, size_t n) {
  auto data = readView(n);
  if (!data) return std::unexpected(data.error());
  // An empty view may have no storage behind it; memcpy must not be handed its null pointer.
  if (!data->empty()) std::memcpy(out, data->data(), data->size());
  return data->size();
}

Result<std::string_view> MultipartReader::readView(size_t n) {
  needsMore_ = false;
  if (state_ != State::InPart || n == 0) return std::string_view();
  const std::string& delim = nlDashBoundary_;
  while (true) {
    if (clear_ > start_) {
      size_t k = std::min(n, clear_ - start_);
      std::string_view data(buf_.get() + start_, k);
      start_ += k;
      return data;
    }
    const char* base = buf_.get() + start_;
    size_t avail = end_ - start_;
    const void* hit = memmem(base, avail, delim.data(), delim.size());
    if (hit) {
      size_t pos = static_cast<const char*>(hit) - base;
      if (pos > 0) {
        // Hand out the data before the candidate boundary first.
        clear_ = start_ + pos;
        continue;
      }
      // What follows the boundary decides whether it ends the part: "--", white space or a
      // line break do; anything else means the bytes are part data after all.
      size_t after = delim.size();
      int verdict;  // +1 ends the part, -1 is data, 0 needs more bytes
      if (after == avail) {
        verdict = eof_ ? +1 : 0;
      } else {
        char c = base[after];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          verdict = +1;
        } else if (c == '-') {
          verdict = after + 1 == avail ? (eof_ ? -1 : 0) : (base[after + 1] == '-' ? +1 : -1);
        } else {
          verdict = -1;
        }
      }
      if (verdict > 0) {
        start_ += nl_.size();
        state_ = State::AtBoundary;
        return std::string_view();
      }
      if (verdict < 0) {
        clear_ = start_ + 1;
        continue;
      }
    } else {
      size_t keep = std::min(avail, delim.size() - 1);
      if (avail > keep) {
        clear_ = start_ + avail - keep;
        continue;
      }
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (hit) continue;  // at the end of the body a boundary with nothing after it counts
      return fail(ErrorKind::Invalid, "multipart: unexpected EOF");
    }
  }
}

}  // namespace kavel::server
