#include "secrets/files.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/file.h"

namespace kavel::secrets {

namespace {

constexpr size_t kChunk = 4 << 20;
// Looking for a file's first value reads in smaller chunks, so that a file whose value comes
// early is not scanned nearly whole before it is read again to be masked.
constexpr size_t kFirstHitChunk = 256 << 10;
// Reads go in pieces of this size, so a small file costs a small buffer.
constexpr size_t kReadSize = 256 << 10;
// A line longer than this is cut (at a character boundary) rather than held whole.
constexpr size_t kMaxLine = 64 << 20;
constexpr size_t kKeyBlockWindow = 128 << 10;
constexpr int kZstdLevel = 3;

struct DStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

bool isZstdPath(const std::string& path) { return path.ends_with(".zst"); }

// Bytes of a file, decompressed when it is zstd.
class ByteSource {
 public:
  Status open(const std::string& path, bool zstd) {
    path_ = path;
    file_ = fs::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), path);
    if (!file_.isOpen()) return fail(sysError("open", path, errno));
    if (zstd) {
      dstream_.reset(ZSTD_createDStream());
      if (!dstream_ || ZSTD_isError(ZSTD_initDStream(dstream_.get()))) {
        return fail(ErrorKind::IO, "decompress {}: cannot start zstd", path);
      }
      in_.resize(ZSTD_DStreamInSize());
    }
    return {};
  }

  // Appends up to about `want` bytes to `out`; 0 at the end.
  Result<size_t> read(std::string& out, size_t want) {
    want = std::min(want, kReadSize);
    if (!dstream_) {
      size_t old = out.size();
      out.resize(old + want);
      auto n = file_.read(out.data() + old, want);
      out.resize(old + (n ? *n : 0));
      if (!n) return fail(n.error());
      return *n;
    }
    size_t produced = 0;
    while (produced == 0) {
      if (inPos_ == inLen_) {
        if (inEof_) {
          if (!frameDone_) return fail(ErrorKind::Invalid, "decompress {}: truncated", path_);
          return 0;
        }
        auto n = file_.read(in_.data(), in_.size());
        if (!n) return fail(n.error());
        inLen_ = *n;
        inPos_ = 0;
        if (*n == 0) {
          inEof_ = true;
          continue;
        }
      }
      size_t old = out.size();
      out.resize(old + want);
      ZSTD_inBuffer in{in_.data(), inLen_, inPos_};
      ZSTD_outBuffer o{out.data() + old, want, 0};
      size_t r = ZSTD_decompressStream(dstream_.get(), &o, &in);
      if (ZSTD_isError(r)) {
        out.resize(old);
        return fail(ErrorKind::Invalid, "decompress {}: {}", path_, ZSTD_getErrorName(r));
      }
      frameDone_ = (r == 0);
      inPos_ = in.pos;
      out.resize(old + o.pos);
      produced = o.pos;
    }
    return produced;
  }

 private:
  std::string path_;
  fs::File file_;
  std::unique_ptr<ZSTD_DStream, DStreamFree> dstream_;
  std::vector<char> in_;
  size_t inPos_ = 0, inLen_ = 0;
  bool inEof_ = false;
  bool frameDone_ = true;
};

// Cuts a byte stream into chunks that end at a line end. A private key block that begins
// near a cut moves to the next chunk whole, so its base64 lines are never left unmasked.
class Chunker {
 public:
  explicit Chunker(ByteSource& src, size_t size = kChunk)
      : src_(src), size_(size), pending_(std::exchange(spareBuffer(), {})) {
    pending_.clear();
  }
  ~Chunker() {
    // A buffer that an over-long line grew is not kept.
    if (pending_.capacity() <= 2 * kChunk) spareBuffer() = std::move(pending_);
  }
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // The next chunk, valid until the next call; empty at the end.
  Result<std::string_view> next() {
    pending_.erase(0, used_);
    used_ = 0;
    while (!eof_ && pending_.size() < size_) {
      auto n = src_.read(pending_, size_);
      if (!n) return fail(n.error());
      if (*n == 0) eof_ = true;
    }
    if (pending_.empty()) return std::string_view();
    size_t cut = pending_.size();
    if (!eof_) {
      size_t nl = pending_.rfind('\n');
      while (nl == std::string::npos && !eof_ && pending_.size() < kMaxLine) {
        auto n = src_.read(pending_, size_);
        if (!n) return fail(n.error());
        if (*n == 0) eof_ = true;
        nl = pending_.rfind('\n');
      }
      if (eof_ && nl == std::string::npos) {
        cut = pending_.size();
      } else if (nl != std::string::npos) {
        cut = nl + 1;
      } else {
        // An over-long line: cut before the last character's first byte.
        cut = pending_.size();
        while (cut > 0 && (static_cast<unsigned char>(pending_[cut - 1]) & 0xC0) == 0x80) --cut;
        if (cut > 0 && static_cast<unsigned char>(pending_[cut - 1]) >= 0xC0) --cut;
      }
      if (cut < pending_.size()) {
        size_t from = cut > kKeyBlockWindow ? cut - kKeyBlockWindow : 0;
        std::string_view tail(pending_.data() + from, cut - from);
        size_t b = tail.rfind("-----BEGIN ");
        if (b != std::string_view::npos && tail.find("-----END ", b) == std::string_view::npos) {
          size_t lineStart = tail.rfind('\n', b);
          size_t at = from + (lineStart == std::string_view::npos ? b : lineStart + 1);
          if (at > 0) cut = at;
        }
      }
    }
    used_ = cut;
    return std::string_view(pending_.data(), cut);
  }

 private:
  // The chunk buffer of the last chunker on this thread: a push masks file after file, and
  // growing a fresh buffer of several MiB for each (page faults and copies as it doubles)
  // cost more than scanning the bytes in it.
  static std::string& spareBuffer() {
    thread_local std::string spare;
    return spare;
  }

  ByteSource& src_;
  size_t size_;
  std::string pending_;
  size_t used_ = 0;
  bool eof_ = false;
};

bool isText(std::string_view chunk) {
  if (std::memchr(chunk.data(), 0, chunk.size()) != nullptr) return false;
  return simdjson::validate_utf8(chunk.data(), chunk.size());
}

bool parses(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return nlohmann::json::accept(line);
}

// The masked chunk, or false when a line that was JSON would not be after masking.
bool maskChunk(std::string_view chunk, const std::vector<Hit>& hits, std::string& out) {
  out.clear();
  size_t i = 0;
  size_t at = 0;
  std::vector<Hit> lineHits;
  std::string masked;
  while (at < chunk.size()) {
    size_t nl = chunk.find('\n', at);
    size_t end = nl == std::string_view::npos ? chunk.size() : nl + 1;
    std::string_view line = chunk.substr(at, end - at);
    lineHits.clear();
    // A hit may run over a line end (a private key block in plain text): the line grows to
    // take in the lines up to the end of the hit.
    while (i < hits.size() && hits[i].begin < end) {
      if (hits[i].end > end) {
        size_t nl2 = chunk.find('\n', hits[i].end);
        end = nl2 == std::string_view::npos ? chunk.size() : nl2 + 1;
        line = chunk.substr(at, end - at);
      }
      Hit h = hits[i];
      h.begin -= at;
      h.end -= at;
      lineHits.push_back(std::move(h));
      ++i;
    }
    if (lineHits.empty()) {
      out.append(line);
    } else {
      masked.clear();
      Masker::Apply(line, lineHits, masked);
      if (parses(line) && !parses(masked)) return false;
      out += masked;
    }
    at = end;
  }
  return true;
}

class ZstdWriter {
 public:
  Status open(fs::File& out) {
    out_ = &out;
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) return fail(ErrorKind::IO, "compress: out of memory");
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, kZstdLevel);
    buf_.resize(ZSTD_CStreamOutSize());
    return {};
  }
  Status write(std::string_view data, bool last) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      size_t r = ZSTD_compressStream2(cctx_.get(), &o, &in, mode);
      if (ZSTD_isError(r)) return fail(ErrorKind::IO, "compress: {}", ZSTD_getErrorName(r));
      if (auto st = out_->writeAll(buf_.data(), o.pos); !st) return st;
      if (last ? r == 0 : in.pos == in.size) return {};
    }
  }

 private:
  fs::File* out_ = nullptr;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
  std::vector<char> buf_;
};

}  // namespace

namespace {

// Scans the file; with `firstHitOnly`, stops after the chunk of the first value found (the
// count and the binary flag then cover what was read).
Result<FileScan> scanFile(const std::string& path, const Masker& masker, const HitVisitor& visit,
                          bool firstHitOnly) {
  FileScan scan;
  scan.compressed = isZstdPath(path);
  ByteSource src;
  if (auto st = src.open(path, scan.compressed); !st) return fail(st.error());
  Chunker chunks(src, firstHitOnly ? kFirstHitChunk : kChunk);
  std::vector<Hit> hits;
  uint64_t line = 1;
  for (;;) {
    auto chunk = chunks.next();
    if (!chunk) {
      // A file named .zst that is not zstd: scan its bytes as they are.
      if (scan.compressed && chunk.error().is(ErrorKind::Invalid)) {
        FileScan raw;
        ByteSource plain;
        if (auto st = plain.open(path, false); !st) return fail(st.error());
        Chunker rawChunks(plain);
        for (;;) {
          auto c = rawChunks.next();
          if (!c) return fail(c.error());
          if (c->empty()) break;
          raw.binary = true;
          hits.clear();
          masker.Find(*c, hits);
          raw.hits += hits.size();
          if (visit)
            for (const Hit& h : hits) visit(0, h, *c);
        }
        return raw;
      }
      return fail(chunk.error());
    }
    if (chunk->empty()) break;
    if (!scan.binary && !isText(*chunk)) scan.binary = true;
    hits.clear();
    masker.Find(*chunk, hits);
    scan.hits += hits.size();
    size_t counted = 0;
    for (const Hit& h : hits) {
      line += static_cast<uint64_t>(
          std::count(chunk->begin() + counted, chunk->begin() + h.begin, '\n'));
      counted = h.begin;
      if (visit) visit(scan.binary ? 0 : line, h, *chunk);
    }
    line += static_cast<uint64_t>(std::count(chunk->begin() + counted, chunk->end(), '\n'));
    if (firstHitOnly && scan.hits > 0) break;
  }
  return scan;
}

}  // namespace

Result<FileScan> ScanFile(const std::string& path, const Masker& masker, const HitVisitor& visit) {
  return scanFile(path, masker, visit, false);
}

Result<MaskedFile> MaskFile(const std::string& path, const Masker& masker,
                            const std::string& outPath) {
  MaskedFile result;
  if (!masker.enabled()) return result;
  auto noteKind = [&](uint64_t, const Hit& h, std::string_view) {
    if (std::find(result.kinds.begin(), result.kinds.end(), h.kind) == result.kinds.end()) {
      result.kinds.push_back(h.kind);
    }
  };
  // Most files hold no credential: one read finds that. A file that does is read again from
  // its start and masked; the first read stops at its first value.
  auto scan = scanFile(path, masker, nullptr, true);
  if (!scan) return fail(scan.error());
  if (scan->hits == 0) return result;

  // A held-back file is reported with everything found in it, which takes a whole scan.
  auto holdBack = [&](std::string reason) -> Result<MaskedFile> {
    ::unlink(outPath.c_str());
    result = MaskedFile{};
    auto whole = ScanFile(path, masker, noteKind);
    if (!whole) return fail(whole.error());
    result.masked = whole->hits;
    result.state = FileState::HeldBack;
    result.reason = std::move(reason);
    return result;
  };
  if (scan->binary) return holdBack("not a text file kavel can mask");

  ::unlink(outPath.c_str());
  fs::File out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
               outPath);
  if (!out.isOpen()) return fail(sysError("create", outPath, errno));

  ByteSource src;
  if (auto st = src.open(path, scan->compressed); !st) return fail(st.error());
  Chunker chunks(src);
  ZstdWriter zw;
  if (scan->compressed) {
    if (auto st = zw.open(out); !st) return fail(st.error());
  }
  std::vector<Hit> hits;
  std::string masked;
  size_t total = 0;
  for (;;) {
    auto chunk = chunks.next();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    // The file may have changed since the scan; what it holds now is what is sent.
    if (!isText(*chunk)) {
      out = fs::File();
      return holdBack("not a text file kavel can mask");
    }
    hits.clear();
    masker.Find(*chunk, hits);
    total += hits.size();
    for (const Hit& h : hits) noteKind(0, h, *chunk);
    if (!maskChunk(*chunk, hits, masked)) {
      out = fs::File();
      return holdBack("masking would break a JSON line");
    }
    Status st =
        scan->compressed ? zw.write(masked, false) : out.writeAll(masked.data(), masked.size());
    if (!st) return fail(st.error());
  }
  if (scan->compressed) {
    if (auto st = zw.write({}, true); !st) return fail(st.error());
  }
  if (auto st = out.close(); !st) return fail(st.error());
  result.state = FileState::Masked;
  result.masked = total;
  return result;
}

}  // namespace kavel::secrets
