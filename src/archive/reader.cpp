#include "archive/reader.h"

namespace kavel::archive {
namespace {
constexpr size_t kReadBuffer = 128 * 1024;
}

TarReader::TarReader(const Source& source)
    : source_(source), a_(archive_read_new()), buf_(kReadBuffer) {}

TarReader::~TarReader() {
  if (a_ != nullptr) archive_read_free(a_);
}

Status TarReader::open() {
  if (a_ == nullptr) return fail(ErrorKind::IO, "create tar reader: out of memory");
  // The gzip filter is appended rather than detected: bidding would also accept a bare tar
  // stream or another compression, and only gzip is a session archive.
  if (archive_read_support_format_tar(a_) != ARCHIVE_OK ||
      archive_read_append_filter(a_, ARCHIVE_FILTER_GZIP) != ARCHIVE_OK ||
      archive_read_open2(a_, this, nullptr, &TarReader::onRead, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(error());
  }
  return {};
}

la_ssize_t TarReader::onRead(struct archive* a, void* self, const void** buf) {
  auto* r = static_cast<TarReader*>(self);
  auto n = r->source_.read(r->buf_.data(), r->buf_.size());
  if (!n) {
    r->sourceError_ = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *buf = r->buf_.data();
  return static_cast<la_ssize_t>(*n);
}

Result<struct archive_entry*> TarReader::next() {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return nullptr;
  // A warning (an unknown pax keyword, a name in another character set) still delivers a
  // usable header.
  if (rc < ARCHIVE_WARN) return fail(error());
  return e;
}

Result<TarReader::Block> TarReader::readBlock() {
  const void* data = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = archive_read_data_block(a_, &data, &size, &offset);
  if (rc == ARCHIVE_EOF) return Block{};
  if (rc < ARCHIVE_WARN) return fail(error());
  return Block{std::string_view(static_cast<const char*>(data), size), offset};
}

Error TarReader::error() const {
  if (sourceError_) return *sourceError_;
  const char* msg = a_ ? archive_error_string(a_) : nullptr;
  return Error(ErrorKind::Invalid, msg ? msg : "unreadable archive");
}

std::string entryName(struct archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return utf8;
  if (const char* raw = archive_entry_pathname(e)) return raw;
  return {};
}

}  // namespace kavel::archive
