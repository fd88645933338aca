#include <cstring>

#include "archive/archive.h"
#include "archive/reader.h"

namespace kavel::archive {

Status ForEachFile(const Source& source,
                   const std::function<Result<bool>(const EntryInfo&, const Source&)>& visit) {
  TarReader reader(source);
  if (auto st = reader.open(); !st) return st;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(next.error());
    struct archive_entry* e = *next;
    if (e == nullptr) return {};
    EntryInfo info = entryInfo(e);
    if (!info.regular) continue;
    // The content is handed out block by block as libarchive delivers it; a block larger
    // than the caller's buffer is served over several reads.
    std::string_view pending;
    bool done = false;
    auto content = Source::callback([&](char* buf, size_t cap) -> Result<size_t> {
      while (pending.empty() && !done) {
        auto block = reader.readBlock();
        if (!block) return fail(block.error());
        if (block->data.empty()) {
          done = true;
        } else {
          pending = block->data;
        }
      }
      size_t n = std::min(cap, pending.size());
      if (n > 0) std::memcpy(buf, pending.data(), n);
      pending.remove_prefix(n);
      return n;
    });
    auto more = visit(info, content);
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

}  // namespace kavel::archive
