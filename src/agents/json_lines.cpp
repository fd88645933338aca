// Reading JSON-lines transcripts while the agents may still be writing them: lines are read
// in chunks into one buffer that grows only for a long line, so a transcript costs a single
// read of its head, and no line can make the scan hold more than kLineBufferMax bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "agents/scan.h"
#include "platform/file.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

// What the detectors need usually sits on the first line or the first few, a few hundred
// bytes to a few KiB into a file of hundreds of KiB, so the first read is one small block and
// each later one at most doubles what has been read: a scan that stops early never reads
// much more than twice what it looked at, and one that goes on still reads in few calls.
constexpr size_t kFirstRead = 4 * 1024;

}  // namespace

bool visitLine(std::string_view line, const JSONObjectVisitor& visit) {
  line = trim(line, " \t\n\r\v\f");
  if (line.empty() || line.front() != '{') return true;
  auto object = parseJSON(line);
  if (!object || !object->is_object()) return true;
  try {
    return visit(*object);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<nlohmann::json> parseJSON(std::string_view text) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_discarded()) return doc;
  if (validUTF8(text)) return std::nullopt;
  std::string fixed = replaceInvalidUTF8(text);
  doc = nlohmann::json::parse(fixed, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

Status scanJSONLines(const std::string& path, int lineLimit, const JSONObjectVisitor& visit,
                     Time* modTime, uint64_t* size) {
  return scanLines(
      path, lineLimit, [&](std::string_view line) { return visitLine(line, visit); }, modTime,
      size);
}

Status scanLines(const std::string& path, int lineLimit, const LineVisitor& visit,
                 Time* modTime, uint64_t* size) {
  return scanLines(AT_FDCWD, path, path, lineLimit, visit, modTime, size);
}

Status scanLines(int dirFd, const std::string& name, const std::string& path, int lineLimit,
                 const LineVisitor& visit, Time* modTime, uint64_t* size) {
  // Non-blocking, so that a pipe where a transcript should be reads as empty instead of
  // waiting forever for a writer.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  fs::File closer(fd);
  if (modTime != nullptr || size != nullptr) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      if (modTime != nullptr) {
        *modTime = Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      }
      if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    }
  }

  size_t cap = kLineBufferStart;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  size_t start = 0;     // first byte of the current line
  size_t end = 0;       // end of the data read so far
  size_t scanFrom = 0;  // where the search for the next line feed resumes
  bool eof = false;
  size_t readSoFar = 0;  // bytes of the file read so far
  int lines = 0;

  while (lines < lineLimit) {
    std::string_view line;
    auto* nl = static_cast<char*>(std::memchr(buf.get() + scanFrom, '\n', end - scanFrom));
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(nl - buf.get());
      line = std::string_view(buf.get() + start, at - start);
      start = scanFrom = at + 1;
    } else if (eof) {
      if (start == end) break;
      line = std::string_view(buf.get() + start, end - start);
      start = scanFrom = end;
    } else {
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        start = 0;
      }
      scanFrom = end;
      if (end == cap) {
        if (cap >= kLineBufferMax) break;  // the line does not fit: stop here
        size_t grown = std::min(cap * 2, kLineBufferMax);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(bigger.get(), buf.get(), end);
        buf = std::move(bigger);
        cap = grown;
      }
      size_t want = std::min(cap - end, std::max(kFirstRead, readSoFar));
      ssize_t n = ::read(fd, buf.get() + end, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        eof = true;
      } else {
        end += static_cast<size_t>(n);
        readSoFar += static_cast<size_t>(n);
      }
      continue;
    }

    ++lines;
    if (!visit(line)) break;
  }
  return {};
}

bool fileContains(const std::string& path, std::string_view needle) {
  if (needle.empty()) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  fs::File closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // From the end backwards: what the callers look for (the last record of a conversation)
  // is usually near the end. Each chunk reaches needle-size-minus-one bytes into the one
  // after it, so a match across a chunk boundary is found too.
  constexpr size_t kChunk = 1 << 20;
  const size_t keep = needle.size() - 1;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk + keep);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t end = size;
  while (end > 0) {
    uint64_t begin = end > kChunk ? end - kChunk : 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(end + keep, size) - begin);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.get() + got, want - got, static_cast<off_t>(begin + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (::memmem(buf.get(), got, needle.data(), needle.size()) != nullptr) return true;
    end = begin;
  }
  return false;
}

Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  fs::File closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "{} is not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    return fail(ErrorKind::TooLarge, "{} is larger than {} bytes", path, maxBytes);
  }
  // Read until the end even if the file grew since fstat, but never past the limit.
  std::string data;
  data.resize(static_cast<size_t>(std::min<uint64_t>(st.st_size, maxBytes) + 1));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > maxBytes) {
        return fail(ErrorKind::TooLarge, "{} is larger than {} bytes", path, maxBytes);
      }
      data.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{got} * 2, maxBytes + 1)));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

const std::string* stringMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const nlohmann::json* objectMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string contentText(const nlohmann::json* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  for (const auto& part : *content) {
    const std::string* text = stringMember(part, "text");
    if (text != nullptr && !text->empty()) return *text;
  }
  return {};
}

}  // namespace kavel::agents
