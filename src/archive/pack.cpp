// Pack: writes a session's files as a deterministic .tar.gz. Everything that varies between
// two runs over unchanged files is kept out of the bytes: the gzip header has no name or
// time, times are whole seconds, no access or change time is stored, and entries follow the
// caller's list order.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "archive/archive.h"
#include "archive/utf8_locale.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::archive {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// User and group names by id, looked up once per id: a session can have thousands of files
// that all belong to the same user.
class OwnerNames {
 public:
  const std::string& user(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
      name = res->pw_name;
    }
    return users_.emplace(uid, std::move(name)).first->second;
  }
  const std::string& group(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    struct group gr, *res = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
      name = res->gr_name;
    }
    return groups_.emplace(gid, std::move(name)).first->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// libarchive's pax-restricted writer, which writes plain ustar headers and adds a pax
// extended header only for values ustar cannot hold, behind its gzip filter.
class TarWriter {
 public:
  explicit TarWriter(const Sink& sink) : sink_(sink), a_(archive_write_new()) {}
  ~TarWriter() { archive_write_free(a_); }
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status open() {
    if (a_ == nullptr) return fail(ErrorKind::IO, "create tar writer: out of memory");
    if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        // Names are stored as UTF-8 in pax headers whatever the process locale is, so that
        // every reader decodes them the same way.
        archive_write_set_format_option(a_, "pax", "hdrcharset", "UTF-8") < ARCHIVE_WARN ||
        archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        // Level 6 as gzip's default; no time stamp (and libarchive writes no name) in the
        // gzip header, so the bytes depend on the files alone.
        archive_write_set_filter_option(a_, "gzip", "compression-level", "6") != ARCHIVE_OK ||
        archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        // The compressed stream ends where gzip ends, not padded out to a tape block.
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, &TarWriter::onWrite, nullptr, nullptr) !=
            ARCHIVE_OK) {
      return fail(error("open tar writer"));
    }
    return {};
  }

  // The error of the last failed call: the sink's own error when the sink failed, so that
  // the caller sees its kind, else libarchive's message.
  Error error(std::string_view step) const {
    if (sinkError_) return *sinkError_;
    const char* msg = archive_error_string(a_);
    return Error(ErrorKind::IO, fmt::format("{}: {}", step, msg ? msg : "unknown error"));
  }

  struct archive* get() {
    return a_;
  }

 private:
  static la_ssize_t onWrite(struct archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<TarWriter*>(self);
    if (auto st = w->sink_.write(std::string_view(static_cast<const char*>(buf), n)); !st) {
      w->sinkError_ = st.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  const Sink& sink_;
  struct archive* a_;
  std::optional<Error> sinkError_;
};

using EntryPtr = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// The whole-second modification time: halves round up, as they do for negative times too.
int64_t roundedSeconds(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) + (ts.tv_nsec >= 500'000'000 ? 1 : 0);
}

void setOwner(struct archive_entry* e, const struct stat& st, OwnerNames& owners) {
  archive_entry_set_uid(e, st.st_uid);
  archive_entry_set_gid(e, st.st_gid);
  if (const std::string& u = owners.user(st.st_uid); !u.empty()) {
    if (validUTF8(u))
      archive_entry_set_uname_utf8(e, u.c_str());
    else
      archive_entry_set_uname(e, u.c_str());
  }
  if (const std::string& g = owners.group(st.st_gid); !g.empty()) {
    if (validUTF8(g))
      archive_entry_set_gname_utf8(e, g.c_str());
    else
      archive_entry_set_gname(e, g.c_str());
  }
}

// Writes one file's header and exactly st.st_size bytes of content. A file that shrinks
// while it is read fails rather than being padded with zeros; one that grows is cut at the
// size in its header, which is a consistent prefix of an append-only transcript.
Status writeFile(TarWriter& tar, int fd, const std::string& full, const std::string& rel,
                 const struct stat& st, OwnerNames& owners, std::vector<char>& buf) {
  EntryPtr entry(archive_entry_new(), &archive_entry_free);
  if (!entry) return fail(ErrorKind::IO, "pack {}: out of memory", full);
  struct archive_entry* e = entry.get();
  archive_entry_copy_pathname(e, rel.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, st.st_mode & 07777);
  archive_entry_set_size(e, st.st_size);
  archive_entry_set_mtime(e, roundedSeconds(st.st_mtim), 0);
  setOwner(e, st, owners);
  if (archive_write_header(tar.get(), e) < ARCHIVE_WARN) {
    return fail(tar.error(fmt::format("write header of {}", rel)));
  }

  auto remaining = static_cast<uint64_t>(st.st_size);
  while (remaining > 0) {
    size_t want = remaining < buf.size() ? static_cast<size_t>(remaining) : buf.size();
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", full, errno));
    }
    if (n == 0) return fail(ErrorKind::IO, "read {}: file shrank while it was packed", full);
    la_ssize_t w = archive_write_data(tar.get(), buf.data(), static_cast<size_t>(n));
    if (w < 0) return fail(tar.error(fmt::format("write {}", rel)));
    remaining -= static_cast<uint64_t>(n);
  }
  if (archive_write_finish_entry(tar.get()) < ARCHIVE_WARN) {
    return fail(tar.error(fmt::format("write {}", rel)));
  }
  return {};
}

}  // namespace

Result<int> Pack(const Sink& sink, const std::string& base, const std::vector<std::string>& files) {
  return Pack(sink, base, files, Substitutes{});
}

Result<int> Pack(const Sink& sink, const std::string& base, const std::vector<std::string>& files,
                 const Substitutes& substitutes) {
  return Pack(sink, base, files, substitutes, EntryNames{});
}

Result<int> Pack(const Sink& sink, const std::string& base, const std::vector<std::string>& files,
                 const Substitutes& substitutes, const EntryNames& names) {
  Utf8Locale utf8;  // names are UTF-8 bytes; pax headers carry them unchanged
  TarWriter tar(sink);
  if (auto st = tar.open(); !st) return fail(st.error());

  OwnerNames owners;
  std::vector<char> buf(kCopyBuffer);
  int count = 0;
  for (const std::string& path : files) {
    std::string full = path.starts_with('/') ? path : paths::join(base, path);
    Result<std::string> rel;
    if (auto named = names.find(path); named != names.end()) {
      if (!isLocalName(named->second) || paths::clean(named->second) != named->second) {
        return fail(ErrorKind::Invalid, "file {} has unsafe entry name {}", path,
                    quote(named->second));
      }
      rel = named->second;
    } else {
      rel = paths::rel(base, full);
      if (!rel) return wrapErr(rel.error(), "relativize {}", path);
      if (!isLocalName(*rel)) {
        return fail(ErrorKind::Invalid, "file {} escapes base directory", path);
      }
    }

    struct stat st;
    if (::stat(full.c_str(), &st) != 0) return fail(sysError("stat", full, errno));
    if (!S_ISREG(st.st_mode)) continue;

    // O_NONBLOCK keeps a file swapped for a pipe after the stat from hanging the push.
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(sysError("open", full, errno));
    fs::File closer(fd, full);
    if (::fstat(fd, &st) != 0) return fail(sysError("stat", full, errno));
    if (!S_ISREG(st.st_mode)) continue;

    if (auto sub = substitutes.find(path); sub != substitutes.end()) {
      // The header describes the listed file; only the content (and so the size) differs.
      int sfd = ::open(sub->second.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (sfd < 0) return fail(sysError("open", sub->second, errno));
      fs::File subCloser(sfd, sub->second);
      struct stat sst;
      if (::fstat(sfd, &sst) != 0) return fail(sysError("stat", sub->second, errno));
      st.st_size = sst.st_size;
      if (auto w = writeFile(tar, sfd, sub->second, *rel, st, owners, buf); !w) {
        return fail(w.error());
      }
      ++count;
      continue;
    }

    if (auto w = writeFile(tar, fd, full, *rel, st, owners, buf); !w) return fail(w.error());
    ++count;
  }

  if (archive_write_close(tar.get()) != ARCHIVE_OK) return fail(tar.error("finish archive"));
  return count;
}

}  // namespace kavel::archive
