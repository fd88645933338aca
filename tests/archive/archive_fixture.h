// Helpers for the archive tests: files in a temporary directory, packing to and unpacking
// from memory, and hand-built tar streams for archives that Pack would never write.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::archive::testing {

inline void writeText(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(fs::makeDirs(paths::dir(path), 0755));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Sink stringSink(std::string& out) {
  return Sink::callback([&out](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  });
}

// A source over bytes in memory, handing them out in small pieces so that readers see a
// stream that arrives bit by bit, as a download does.
inline Source stringSource(const std::string& data, size_t piece = 1000) {
  auto pos = std::make_shared<size_t>(0);
  return Source::callback([&data, pos, piece](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min({cap, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  });
}

inline Result<std::string> packToString(const std::string& base,
                                        const std::vector<std::string>& files,
                                        int* count = nullptr) {
  std::string out;
  auto r = Pack(stringSink(out), base, files);
  if (!r) return std::unexpected(r.error());
  if (count) *count = *r;
  return out;
}

// One entry of a hand-built tar stream. Type is the ustar type byte ('0' file, '5'
// directory, '2' symbolic link, '1' hard link, '\0' legacy file).
struct RawEntry {
  std::string name;
  std::string data;
  char type = '0';
  std::string linkname;
  unsigned mode = 0644;
  long mtime = 1700000000;
};

// A plain ustar stream (names up to 100 bytes) written byte by byte, so that a test can put
// anything in a header: names that libarchive's writer would clean up, empty names, links.
inline std::string rawTar(const std::vector<RawEntry>& entries, bool endBlocks = true) {
  std::string out;
  for (const RawEntry& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 1000u);
    std::snprintf(h + 116, 8, "%07o", 1000u);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(e.data.size()));
    std::snprintf(h + 136, 12, "%011lo", static_cast<unsigned long>(e.mtime));
    h[156] = e.type;
    std::memcpy(h + 157, e.linkname.data(), std::min<size_t>(e.linkname.size(), 100));
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out.append(e.data);
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  if (endBlocks) out.append(1024, '\0');
  return out;
}

// Compresses bytes as one gzip member with libarchive's "raw" format, which writes the
// data of a single entry and nothing else.
inline std::string gzipBytes(const std::string& data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](struct archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Runs a shell command and returns its exit status, standard output and standard error.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline CommandResult runShell(const std::string& cmd, const std::string& scratch) {
  std::string outPath = scratch + "/cmd.out", errPath = scratch + "/cmd.err";
  int rc = std::system(("{ " + cmd + "; } >" + outPath + " 2>" + errPath).c_str());
  CommandResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = readText(outPath);
  r.err = readText(errPath);
  return r;
}

}  // namespace kavel::archive::testing
