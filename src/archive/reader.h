// Internal to the archive module: a libarchive reader over a Source that accepts exactly one
// format, a tar stream inside gzip. Used by UnpackRemap and ListEntries on the caller's
// thread; one reader per call.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/utf8_locale.h"

namespace kavel::archive {

class TarReader {
 public:
  explicit TarReader(const Source& source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Starts reading; fails when the stream does not begin as gzip data (or cannot be read).
  Status open();

  // The next entry header, or nullptr at the normal end of the archive. The entry stays
  // valid until the next call.
  Result<struct archive_entry*> next();

  // The next piece of the current entry's content at its offset; an empty view at its end.
  struct Block {
    std::string_view data;
    int64_t offset = 0;
  };
  Result<Block> readBlock();

  // The error of the last failed call: the source's own error when reading the input failed,
  // so that its kind survives, else libarchive's message.
  Error error() const;

 private:
  static la_ssize_t onRead(struct archive*, void* self, const void** buf);

  Utf8Locale utf8_;  // first in, last out: covers the reader's whole life
  const Source& source_;
  struct archive* a_;
  std::vector<char> buf_;
  std::optional<Error> sourceError_;
};

// The entry's name as the archive holds it: UTF-8 when it was stored as such (pax), else
// the raw bytes of the header, independent of the process locale.
std::string entryName(struct archive_entry* e);
// The entry's name, size, time and whether it is a regular file, as listings and readers
// hand them out.
EntryInfo entryInfo(struct archive_entry* e);

}  // namespace kavel::archive
