// Reading the head of a zstd-compressed JSON-lines transcript (Codex CLI compresses rollouts
// that have been idle for a week). The decompressor streams, so the work is bounded by the
// lines asked for, never by the size of the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "agents/scan.h"
#include "platform/file.h"

namespace kavel::agents {
namespace {

struct DStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

}  // namespace

Status scanZstdJSONLines(const std::string& path, int lineLimit, const JSONObjectVisitor& visit,
                         Time* modTime) {
  return scanZstdLines(
      path, lineLimit, [&](std::string_view line) { return visitLine(line, visit); }, modTime);
}

Status scanZstdLines(const std::string& path, int lineLimit, const LineVisitor& visit,
                     Time* modTime) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  fs::File closer(fd);
  if (modTime != nullptr) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      *modTime = Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
  }
  std::unique_ptr<ZSTD_DStream, DStreamFree> dstream(ZSTD_createDStream());
  if (!dstream || ZSTD_isError(ZSTD_initDStream(dstream.get()))) return {};

  const size_t inCap = ZSTD_DStreamInSize();
  const size_t outCap = ZSTD_DStreamOutSize();
  auto in = std::make_unique_for_overwrite<char[]>(inCap);
  auto out = std::make_unique_for_overwrite<char[]>(outCap);
  std::string pending;  // the decompressed text of a line not yet ended
  int lines = 0;
  // Feeds decompressed text; false once the scan is over.
  auto feed = [&](std::string_view text) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + text.size() > kLineBufferMax) return false;  // over-long line
        pending.append(text);
        return true;
      }
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
      bool more;
      if (pending.empty()) {
        more = visit(line);
      } else {
        if (pending.size() + line.size() > kLineBufferMax) return false;
        pending.append(line);
        more = visit(pending);
        pending.clear();
      }
      if (++lines >= lineLimit || !more) return false;
    }
    return true;
  };

  for (;;) {
    ssize_t n = ::read(fd, in.get(), inCap);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    ZSTD_inBuffer input{in.get(), static_cast<size_t>(n), 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.get(), outCap, 0};
      size_t rc = ZSTD_decompressStream(dstream.get(), &output, &input);
      if (ZSTD_isError(rc)) return {};
      if (!feed(std::string_view(out.get(), output.pos))) return {};
    }
  }
  // Whatever the decompressor still holds, then a last line without a line feed.
  for (;;) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    ZSTD_outBuffer output{out.get(), outCap, 0};
    size_t rc = ZSTD_decompressStream(dstream.get(), &output, &input);
    if (ZSTD_isError(rc) || output.pos == 0) break;
    if (!feed(std::string_view(out.get(), output.pos))) return {};
  }
  if (!pending.empty() && lines < lineLimit) (void)visit(pending);
  return {};
}

}  // namespace kavel::agents
