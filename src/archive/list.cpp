/*
 * Turns libarchive entry headers into EntryInfo and visits every header of an archive in order
 * without reading any content.
 */
#include "archive/archive.h"
#include "archive/reader.h"

namespace kavel::archive {

EntryInfo entryInfo(struct archive_entry* e) {
  EntryInfo info;
  info.name = entryName(e);
  info.size = archive_entry_size(e);
  // Keeps any sub-second part the header carries; Pack itself stores whole seconds.
  info.modTime = Time(std::chrono::seconds(archive_entry_mtime(e)) +
                      std::chrono::nanoseconds(archive_entry_mtime_nsec(e)));
  // Hard-link entries count as not regular even when their type is a file.
  info.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
  return info;
}

Status ListEntries(const Source& source, const std::function<void(const EntryInfo&)>& visit) {
  TarReader reader(source);
  if (auto st = reader.open(); !st) return st;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error());
    struct archive_entry* e = *next;
    if (e == nullptr) return {};
    EntryInfo info = entryInfo(e);
    visit(info);
  }
}

}  // namespace kavel::archive
