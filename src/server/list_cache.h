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
// Writing a body can wait on the disk, so a server that answers on its I/O threads has the
// bodies written in the background: callers that find none kept are answered from the
// records (body gives nothing) while one thread writes it, and the callers after share it.
// A body on disk is written only while its file system keeps keepFree bytes free after it.
// Memory: at most one body per tenant, none under minBytes (small lists cost little to
// write), and at most budget bytes in all, the least recently used dropped first.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/error.h"
#include "platform/file.h"
#include "server/http/message.h"
#include "server/store/backend.h"

namespace kavel::server {

class ListCache {
 public:
  // The free space a kept body on disk leaves on its file system unless told otherwise.
  static constexpr uint64_t kKeepFree = uint64_t(1) << 30;

  enum class Writes {
    Inline,      // the caller that finds no body kept writes it and gets it
    Background,  // one thread of the cache writes it; the caller gets nothing meanwhile
  };

  ListCache(std::string dir, uint64_t minBytes, uint64_t budget, Writes writes = Writes::Inline,
            uint64_t keepFree = kKeepFree);
  ~ListCache();  // a body still being written is finished first; queued ones are dropped
  ListCache(const ListCache&) = delete;
  ListCache& operator=(const ListCache&) = delete;

  // The body of the list of tenant at position, as a file piece: the one kept, or (Inline)
  // one written now from sessions, which must be that list, and kept for the callers after.
  // Nothing when the list is too small or too large to keep, cannot be written (a full
  // disk) or is still being written; the caller then writes it from the records.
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
  struct Wanted {
    uint64_t position = 0;
    EncodedSessions sessions;
  };
  Result<std::shared_ptr<const fs::File>> write(const EncodedSessions& sessions) const;
  // Keeps file as the body of tenant at position unless a later position is kept already.
  void keep(const std::string& tenant, uint64_t position, std::shared_ptr<const fs::File> file,
            uint64_t size);  // mu_ held
  void dropOldest(const std::string& keep);  // mu_ held
  // Asks the writer thread for the body, unless it is already asked for or being written
  // at this position or a later one.
  void want(const std::string& tenant, uint64_t position, const EncodedSessions& sessions);  // mu_ held
  void writeWanted();  // the writer thread

  const std::string dir_;  // "" for in-memory files
  const uint64_t minBytes_;
  const uint64_t budget_;
  const Writes writes_;
  const uint64_t keepFree_;
  mutable std::mutex mu_;  // guards what follows; never held while a body is written
  std::unordered_map<std::string, Kept> kept_;
  uint64_t bytes_ = 0;
  uint64_t uses_ = 0;
  // The writer's work: per tenant the latest list asked for, and the order they were asked.
  std::unordered_map<std::string, Wanted> wanted_;
  std::deque<std::string> queue_;
  std::unordered_map<std::string, uint64_t> writing_;  // tenant → position being written
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;  // started with the first body asked for in the background
};

}  // namespace kavel::server
