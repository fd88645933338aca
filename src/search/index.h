// One tenant's search index: an SQLite file holding an FTS5 table of message texts (each cut
// to kMaxIndexedBytes) with the index's own tokenizer, and beside it the texts themselves,
// compressed in blocks, for snippets and for removing a session's old rows. The index is
// derived data: Open makes a missing file, and replaces one that cannot be read or was made
// by another layout, so a damaged index costs a rebuild and never a start.
//
// One writer thread calls Replace, Remove, Indexed, Reset and the batch and tidy calls; any
// number of threads search at once (WAL mode, each search on a read connection of its own
// from a small pool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/sqlite.h"
#include "search/query.h"

// zstd's compression context, named as zstd.h names it.
struct ZSTD_CCtx_s;
using ZSTD_CCtx = ZSTD_CCtx_s;

namespace kavel::search {

// The most bytes of one message's text that are indexed (and kept for snippets).
inline constexpr size_t kMaxIndexedBytes = 32 << 10;

// A message as the index takes it; role is a small number the caller gives meaning to.
struct IndexedMessage {
  int64_t index = 0;
  int role = 0;
  std::string time;
  std::string text;
};

// What the index holds of a session: the archive digest and decoder version it was made from.
struct IndexedSession {
  std::string sha256;
  int decoder = 0;
  bool operator==(const IndexedSession&) const = default;
};

// One session that matches a query, with its best message.
struct SessionHit {
  std::string id;
  int64_t matches = 0;  // its messages that match
  double rank = 0;      // bm25 of the best message: lower is better
  int64_t message = 0;  // the index's row of the best message (see Message)
};

// A stored message read back.
struct StoredMessage {
  int64_t index = 0;
  int role = 0;
  std::string time;
  std::string text;
};

class Index {
 public:
  // Opens the index at path, creating it, or replacing it when it is unreadable.
  static Result<std::unique_ptr<Index>> Open(const std::string& path);
  ~Index();

  // Every indexed session by id.
  Result<std::unordered_map<std::string, IndexedSession>> Indexed();

  // Replaces the messages of session id with those that produce hands to add (in one
  // transaction: a failure of produce or of the index leaves the old messages). add returns
  // false when the caller should stop producing (the index failed).
  using Producer = std::function<Status(const std::function<bool(IndexedMessage&&)>& add)>;
  Status Replace(const std::string& id, const IndexedSession& from, const Producer& produce);

  // Removes a session's messages; nothing to remove is no error.
  Status Remove(const std::string& id);

  // Between Begin and Commit, Replace and Remove write into one transaction; a session whose
  // producer fails takes back what it wrote and leaves the others of the batch. Searches
  // see the batch after Commit. Writing many sessions at once makes far fewer and larger
  // full-text segments, which is most of the cost of indexing. Commit fails when the batch
  // was lost (the database rolled it back after an error): its sessions must be written
  // again.
  Status Begin();
  Status Commit();
  bool InBatch() const { return batch_; }

  // Gives the file's free pages back, copies the write-ahead log into the database file and
  // cuts the log to nothing; called when the writer has nothing else to do.
  Status Tidy();

  // Every session with a message matching the query, best first.
  Result<std::vector<SessionHit>> Search(const Query& q);

  // The message of a hit.
  Result<StoredMessage> Message(int64_t row);

  // Throws the file away and starts an empty one (after a write found the file damaged).
  Status Reset();

  // Whether the file reads as a sound database (SQLite's quick check).
  bool Healthy();

  const std::string& path() const { return path_; }

 private:
  explicit Index(std::string path) : path_(std::move(path)) {}
  Status openWriter();
  struct Reader {
    std::unique_ptr<sqlite::Database> db;
    uint64_t generation = 0;
  };
  Result<Reader> reader();
  void giveBack(Reader r);
  // The rows of a session's messages and text blocks, first and last of each.
  struct Rows {
    int64_t firstMsg, lastMsg, firstBlock, lastBlock;
  };
  Status removeLocked(int64_t sess);
  Status forgetLocked(const Rows& rows);
  // The writer's statements are prepared once and kept: preparing them again for every
  // session costs more than running them. Returned reset, with their old values bound.
  Result<sqlite::Statement*> cached(const char* sql);
  Result<int64_t> scalarLocked(const char* sql, const sqlite::Value& arg = {});
  Status runLocked(const char* sql, std::initializer_list<sqlite::Value> args);
  // Runs body as one write: a transaction of its own, or a part of the open batch.
  Status write(const std::function<Status()>& body);
  Status replaceLocked(const std::string& id, const IndexedSession& from, const Producer& produce);
  Result<std::string> chunkText(sqlite::Database& db, int64_t chunk);

  // Each session's first and last message row, in row order; made by the first search after
  // a write and shared by the searches after it.
  struct Range {
    int64_t first, last;
    std::string id;
  };
  using Ranges = std::vector<Range>;
  Result<std::shared_ptr<const Ranges>> ranges(sqlite::Database& db);
  void changed();  // after a committed write

  std::string path_;
  std::unique_ptr<sqlite::Database> writer_;
  // Declared after writer_, so they are finalized before it closes; keyed by the text's
  // address, as each is a literal.
  std::unordered_map<const char*, sqlite::Statement> statements_;
  bool batch_ = false;  // a transaction of the writer is open between Begin and Commit
  bool lost_ = false;   // the open batch was rolled back by the database after an error
  bool undone_ = false;  // the failed write took back everything it had written
  struct FreeCompressor {
    void operator()(ZSTD_CCtx* ctx) const;
  };
  std::unique_ptr<ZSTD_CCtx, FreeCompressor> cctx_;  // the writer's, kept between blocks
  std::mutex poolMu_;
  std::vector<std::unique_ptr<sqlite::Database>> idle_;
  uint64_t generation_ = 0;  // raised by Reset; readers of an older file are not pooled again
  uint64_t version_ = 0;     // raised by every write; guarded by poolMu_ like ranges_
  std::shared_ptr<const Ranges> ranges_;
};

}  // namespace kavel::search
