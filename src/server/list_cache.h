// Whole bodies of large unfiltered session lists, kept ready in files. A list of 100,000
// sessions is tens of MB; written from the records in gathered writes, every caller costs the
// server a copy of all of it into the socket. Kept as one file, the same body goes out with
// sendfile, whose pages the kernel hands to the socket without copying, and any number of
// callers share it. A body belongs to one tenant at one position of its change feed, which
// names exactly one list; the next change makes a new position and the old body is replaced
// the next time the list is asked for.
// The files have no name. They live on the file system of the directory given (the data
// directory), whose page cache sendfile serves faster than in-memory files, or in memory
// when none is given. A body is usually gone before the kernel would write it back; one
// that stays is written to that disk once, like any file.
// Memory: at most one body per tenant, none under minBytes (small lists cost little to
// write), and at most budget bytes in all, the least recently used dropped first.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/error.h"
#include "platform/file.h"
#include "server/http/message.h"
#include "server/store/backend.h"

namespace kavel::server {

class ListCache {
 public:
  ListCache(std::string dir, uint64_t minBytes, uint64_t budget);

  // The body of the list of tenant at position, as a file piece: the one kept, or one
  // written now from sessions (which must be that list) and kept for the callers after.
  // Nothing when the list is too small or too large to keep, or cannot be written (a full
  // disk); the caller then writes it from the records.
  std::optional<BodyPiece> body(const std::string& tenant, uint64_t position,
                                const EncodedSessions& sessions);

  uint64_t bytes() const;  // of the bodies kept

 private:
  struct Kept {
    uint64_t position = 0;
    std::shared_ptr<const fs::File> file;
    uint64_t size = 0;
    uint64_t used = 0;  // when last handed out, on the clock of uses_
  };
  Result<std::shared_ptr<const fs::File>> write(const EncodedSessions& sessions) const;
  void dropOldest(const std::string& keep);  // mu_ held

  const std::string dir_;  // "" for in-memory files
  const uint64_t minBytes_;
  const uint64_t budget_;
  mutable std::mutex mu_;  // guards what follows; never held while a body is written
  std::unordered_map<std::string, Kept> kept_;
  uint64_t bytes_ = 0;
  uint64_t uses_ = 0;
};

}  // namespace kavel::server
