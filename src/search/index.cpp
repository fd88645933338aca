#include "search/index.h"

#include <sqlite3.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "search/fts5_tokenizer.h"

namespace kavel::search {
namespace {

using sqlite::Database;
using sqlite::Statement;

// Raised whenever the tables or the tokenizer change; an index of another layout is rebuilt.
constexpr int kLayout = 3;
// Message texts are compressed together in blocks of about this many bytes: large enough
// to compress well, small enough that a snippet costs one small block to unpack.
constexpr size_t kBlockBytes = 64 << 10;
constexpr int kZstdLevel = 3;
constexpr auto kBusy = std::chrono::seconds(10);

const char* kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE sessions(sess INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, sha256 TEXT NOT NULL,
  decoder INTEGER NOT NULL, first_msg INTEGER NOT NULL, last_msg INTEGER NOT NULL,
  first_block INTEGER NOT NULL, last_block INTEGER NOT NULL);
CREATE TABLE msg(id INTEGER PRIMARY KEY, sess INTEGER NOT NULL, idx INTEGER NOT NULL,
  role INTEGER NOT NULL, time TEXT NOT NULL, block INTEGER NOT NULL, off INTEGER NOT NULL,
  len INTEGER NOT NULL);
CREATE TABLE block(id INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE VIRTUAL TABLE ft USING fts5(text, content='', tokenize='kavel');
)";

// A text cut to at most n bytes without splitting a code point.
std::string_view capText(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The first column of the first row of st run with arg bound (when given); st is reset.
Result<int64_t> scalar(Statement& st, const sqlite::Value& arg = {}) {
  if (!std::holds_alternative<std::monostate>(arg)) {
    if (auto b = st.bind(1, arg); !b) return fail(b.error());
  }
  auto row = st.step();
  if (!row) return fail(row.error());
  int64_t value = *row ? st.columnInt(0) : 0;
  st.reset();
  if (!*row) return fail(ErrorKind::NotFound, "no row");
  return value;
}

Result<int64_t> scalar(Database& db, std::string_view sql, const sqlite::Value& arg = {}) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  return scalar(*st, arg);
}

// Runs st once with the values bound in order; st is reset.
Status run(Statement& st, std::initializer_list<sqlite::Value> args) {
  int i = 1;
  for (const sqlite::Value& v : args) {
    if (auto b = st.bind(i++, v); !b) return b;
  }
  if (auto r = st.step(); !r) return fail(r.error());
  st.reset();
  return {};
}

// A compression context is made once per writer: making one per block costs more than the
// compression itself (its tables are cleared page by page).
Result<std::string> compress(ZSTD_CCtx* ctx, std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), text.data(), text.size(), kZstdLevel);
  if (ZSTD_isError(n)) return fail(ErrorKind::IO, "compress: {}", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Result<std::string> decompress(std::string_view data) {
  unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (16u << 20)) {
    return fail(ErrorKind::IO, "decompress: damaged block");
  }
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(),
                                                                       &ZSTD_freeDCtx);
  if (!ctx) return fail(ErrorKind::IO, "decompress: out of memory");
  std::string out(size, '\0');
  size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return fail(ErrorKind::IO, "decompress: {}", ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Result<std::unique_ptr<Database>> connect(const std::string& path, sqlite::Mode mode) {
  auto db = Database::Open(path, mode, kBusy);
  if (!db) return fail(db.error());
  auto out = std::make_unique<Database>(std::move(*db));
  if (auto st = RegisterTokenizer(out->handle()); !st) return fail(st.error());
  return out;
}

// Opens the index file and makes or checks its tables.
Result<std::unique_ptr<Database>> openFile(const std::string& path) {
  auto db = connect(path, sqlite::Mode::Create);
  if (!db) return fail(db.error());
  Database& d = **db;
  // The write-ahead log is cut back after each checkpoint, so it never outgrows a few MiB.
  // Pages freed by the full-text merges are given back to the file system by Tidy, so the
  // file stays the size of what it holds (this takes effect only in a new file, before its
  // first page is written).
  if (auto st = d.exec("PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; PRAGMA "
                       "synchronous = NORMAL; "
                       "PRAGMA journal_size_limit = 4194304");
      !st) {
    return fail(st.error());
  }
  auto tables = scalar(d, "SELECT count(*) FROM sqlite_schema");
  if (!tables) return fail(tables.error());
  if (*tables == 0) {
    auto tx = sqlite::Transaction::Begin(d, true);
    if (!tx) return fail(tx.error());
    if (auto st = d.exec(kSchema); !st) return fail(st.error());
    auto put = d.prepare("INSERT INTO meta(key, value) VALUES ('layout', ?1)");
    if (!put) return fail(put.error());
    if (auto b = put->bind(1, int64_t{kLayout}); !b) return fail(b.error());
    if (auto r = put->step(); !r) return fail(r.error());
    if (auto st = tx->commit(); !st) return fail(st.error());
  }
  auto layout = scalar(d, "SELECT value FROM meta WHERE key = 'layout'");
  if (!layout) return fail(ErrorKind::Invalid, "{}: not a search index", path);
  if (*layout != kLayout) {
    return fail(ErrorKind::Invalid, "{}: index layout {} is not {}", path, *layout, kLayout);
  }
  // Reads a page of each table, so a damaged file is found here rather than by a search.
  for (const char* sql : {"SELECT count(*) FROM (SELECT 1 FROM sessions LIMIT 1)",
                          "SELECT count(*) FROM (SELECT 1 FROM msg LIMIT 1)",
                          "SELECT count(*) FROM ft WHERE ft MATCH 'kavel'"}) {
    if (auto r = scalar(d, sql); !r) return fail(r.error());
  }
  return db;
}

void removeFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

}  // namespace

Result<std::unique_ptr<Index>> Index::Open(const std::string& path) {
  std::unique_ptr<Index> idx(new Index(path));
  idx->cctx_.reset(ZSTD_createCCtx());
  if (!idx->cctx_) return fail(ErrorKind::IO, "open {}: out of memory", path);
  if (auto st = idx->openWriter(); !st) {
    // Derived data: a file that cannot be used is made again from the store.
    removeFiles(path);
    if (auto again = idx->openWriter(); !again) return fail(again.error());
  }
  return idx;
}

Index::~Index() = default;

void Index::FreeCompressor::operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }

Status Index::openWriter() {
  statements_.clear();
  writer_.reset();
  auto db = openFile(path_);
  if (!db) return fail(db.error());
  writer_ = std::move(*db);
  return {};
}

Status Index::Reset() {
  {
    std::lock_guard lock(poolMu_);
    idle_.clear();
    ++generation_;
  }
  statements_.clear();
  writer_.reset();
  batch_ = lost_ = false;
  removeFiles(path_);
  changed();
  return openWriter();
}

bool Index::Healthy() {
  if (!writer_) return false;
  auto st = writer_->prepare("PRAGMA quick_check(1)");
  if (!st) return false;
  auto row = st->step();
  return row && *row && st->columnText(0) == "ok";
}

Result<Index::Reader> Index::reader() {
  uint64_t generation;
  {
    std::lock_guard lock(poolMu_);
    generation = generation_;
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Reader{std::move(db), generation};
    }
  }
  auto db = connect(path_, sqlite::Mode::ReadWrite);
  if (!db) return fail(db.error());
  return Reader{std::move(*db), generation};
}

void Index::giveBack(Reader r) {
  std::lock_guard lock(poolMu_);
  // A handful of idle readers covers the request threads that search at once; a reader of
  // a file that Reset threw away is closed.
  if (r.generation == generation_ && idle_.size() < 8) idle_.push_back(std::move(r.db));
}

Result<Statement*> Index::cached(const char* sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) {
    it->second.reset();  // a use that ended early may have left it part-way
    return &it->second;
  }
  auto st = writer_->prepare(sql);
  if (!st) return fail(st.error());
  return &statements_.emplace(sql, std::move(*st)).first->second;
}

Result<int64_t> Index::scalarLocked(const char* sql, const sqlite::Value& arg) {
  auto st = cached(sql);
  if (!st) return fail(st.error());
  return scalar(**st, arg);
}

Status Index::runLocked(const char* sql, std::initializer_list<sqlite::Value> args) {
  auto st = cached(sql);
  if (!st) return fail(st.error());
  return run(**st, args);
}

Result<std::unordered_map<std::string, IndexedSession>> Index::Indexed() {
  if (!writer_) return fail(ErrorKind::IO, "{}: index is not open", path_);
  auto st = writer_->prepare("SELECT id, sha256, decoder FROM sessions");
  if (!st) return fail(st.error());
  std::unordered_map<std::string, IndexedSession> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out[st->columnText(0)] = IndexedSession{st->columnText(1), int(st->columnInt(2))};
  }
  return out;
}

Result<std::string> Index::chunkText(Database& db, int64_t chunk) {
  auto st = db.prepare("SELECT data FROM block WHERE id = ?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, chunk); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "{}: block {} is missing", path_, chunk);
  sqlite::Value v = st->column(0);
  const auto* blob = std::get_if<sqlite::Blob>(&v);
  if (blob == nullptr) return fail(ErrorKind::IO, "{}: block {} is damaged", path_, chunk);
  return decompress(blob->bytes);
}

Status Index::removeLocked(int64_t sess) {
  auto range =
      cached("SELECT first_msg, last_msg, first_block, last_block FROM sessions WHERE sess = ?1");
  if (!range) return fail(range.error());
  Statement& r = **range;
  if (auto b = r.bind(1, sess); !b) return fail(b.error());
  auto row = r.step();
  if (!row) return fail(row.error());
  if (!*row) return {};
  Rows rows{r.columnInt(0), r.columnInt(1), r.columnInt(2), r.columnInt(3)};
  r.reset();
  if (auto st = forgetLocked(rows); !st) return st;
  return runLocked("DELETE FROM sessions WHERE sess = ?1", {sess});
}

Status Index::forgetLocked(const Rows& rows) {
  Database& db = *writer_;
  // A contentless FTS5 table forgets a row when given the text it indexed.
  auto msgs = cached("SELECT id, block, off, len FROM msg WHERE id BETWEEN ?1 AND ?2");
  auto forget = cached("INSERT INTO ft(ft, rowid, text) VALUES ('delete', ?1, ?2)");
  if (!msgs) return fail(msgs.error());
  if (!forget) return fail(forget.error());
  Statement& m = **msgs;
  Statement& f = **forget;
  if (auto b = m.bind(1, rows.firstMsg); !b) return fail(b.error());
  if (auto b = m.bind(2, rows.lastMsg); !b) return fail(b.error());
  int64_t loaded = -1;
  std::string text;
  for (;;) {
    auto r = m.step();
    if (!r) return fail(r.error());
    if (!*r) break;
    int64_t block = m.columnInt(1), off = m.columnInt(2), len = m.columnInt(3);
    if (block != loaded) {
      auto t = chunkText(db, block);
      if (!t) return fail(t.error());
      text = std::move(*t);
      loaded = block;
    }
    if (off < 0 || len < 0 || size_t(off + len) > text.size()) {
      return fail(ErrorKind::IO, "{}: message {} is damaged", path_, m.columnInt(0));
    }
    if (auto b = f.bind(1, m.columnInt(0)); !b) return fail(b.error());
    if (auto b = f.bind(2, text.substr(off, len)); !b) return fail(b.error());
    if (auto s = f.step(); !s) return fail(s.error());
    f.reset();
  }
  if (auto st = runLocked("DELETE FROM msg WHERE id BETWEEN ?1 AND ?2",
                          {rows.firstMsg, rows.lastMsg});
      !st)
    return st;
  return runLocked("DELETE FROM block WHERE id BETWEEN ?1 AND ?2",
                   {rows.firstBlock, rows.lastBlock});
}

Status Index::write(const std::function<Status()>& body) {
  if (!writer_) return fail(ErrorKind::IO, "{}: index is not open", path_);
  Database& db = *writer_;
  if (batch_ && lost_) return fail(ErrorKind::IO, "{}: the batch was rolled back", path_);
  if (!batch_) {
    if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return st;
  }
  undone_ = false;
  Status st = body();
  if (!batch_) {
    if (st) st = db.exec("COMMIT");
    if (st) {
      changed();
      return {};
    }
    (void)db.exec("ROLLBACK");
    return st;
  }
  // A session in a batch has no savepoint of its own: FTS5 writes its pending terms out as a
  // new segment at every savepoint, which would make one small segment per session and undo
  // most of what batching saves. A failed session takes back what it wrote itself; when it
  // cannot (the index failed mid-way) or SQLite rolled back the whole transaction (a full
  // disk, I/O), the batch is lost and its sessions are written again after Commit says so.
  if (!st && (!undone_ || sqlite3_get_autocommit(db.handle()) != 0)) lost_ = true;
  return st;
}

Status Index::Begin() {
  if (!writer_) return fail(ErrorKind::IO, "{}: index is not open", path_);
  if (batch_) return {};
  if (auto st = writer_->exec("BEGIN IMMEDIATE"); !st) return st;
  batch_ = true;
  lost_ = false;
  return {};
}

Status Index::Commit() {
  if (!batch_) return {};
  batch_ = false;
  if (!writer_) return fail(ErrorKind::IO, "{}: index is not open", path_);
  if (lost_) {
    lost_ = false;
    if (sqlite3_get_autocommit(writer_->handle()) == 0) (void)writer_->exec("ROLLBACK");
    return fail(ErrorKind::IO, "{}: the batch was rolled back", path_);
  }
  if (auto st = writer_->exec("COMMIT"); !st) {
    (void)writer_->exec("ROLLBACK");
    return st;
  }
  changed();
  return {};
}

Status Index::Tidy() {
  if (!writer_ || batch_) return {};
  if (auto st = writer_->exec("PRAGMA incremental_vacuum"); !st) return st;
  return writer_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Status Index::Remove(const std::string& id) {
  return write([&]() -> Status {
    auto sess = scalarLocked("SELECT sess FROM sessions WHERE id = ?1", id);
    if (!sess) return sess.error().is(ErrorKind::NotFound) ? Status{} : fail(sess.error());
    return removeLocked(*sess);
  });
}

Status Index::Replace(const std::string& id, const IndexedSession& from, const Producer& produce) {
  return write([&] { return replaceLocked(id, from, produce); });
}

Status Index::replaceLocked(const std::string& id, const IndexedSession& from,
                            const Producer& produce) {
  auto old = scalarLocked("SELECT sess FROM sessions WHERE id = ?1", id);
  if (!old && !old.error().is(ErrorKind::NotFound)) return fail(old.error());
  auto sess = scalarLocked("SELECT coalesce(max(sess), 0) + 1 FROM sessions");
  auto firstMsg = scalarLocked("SELECT coalesce(max(id), 0) + 1 FROM msg");
  auto firstBlock = scalarLocked("SELECT coalesce(max(id), 0) + 1 FROM block");
  if (!sess) return fail(sess.error());
  if (!firstMsg) return fail(firstMsg.error());
  if (!firstBlock) return fail(firstBlock.error());

  auto putMsg = cached(
      "INSERT INTO msg(id, sess, idx, role, time, block, off, len) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  auto putText = cached("INSERT INTO ft(rowid, text) VALUES (?1, ?2)");
  auto putBlock = cached("INSERT INTO block(id, data) VALUES (?1, ?2)");
  if (!putMsg) return fail(putMsg.error());
  if (!putText) return fail(putText.error());
  if (!putBlock) return fail(putBlock.error());

  int64_t nextMsg = *firstMsg, block = *firstBlock;
  std::string pending;
  Status failed;
  auto flush = [&]() -> Status {
    if (pending.empty()) return {};
    auto data = compress(cctx_.get(), pending);
    if (!data) return fail(data.error());
    if (auto st = run(**putBlock, {block, sqlite::Blob{std::move(*data)}}); !st) return st;
    pending.clear();
    ++block;
    return {};
  };
  auto add = [&](IndexedMessage&& m) -> bool {
    std::string_view text = capText(m.text, kMaxIndexedBytes);
    if (pending.size() + text.size() > kBlockBytes) {
      if (failed = flush(); !failed) return false;
    }
    Statement& pm = **putMsg;
    Statement& pt = **putText;
    for (auto [i, v] : {std::pair<int, sqlite::Value>{1, nextMsg},
                        {2, *sess},
                        {3, m.index},
                        {4, int64_t{m.role}},
                        {5, std::move(m.time)},
                        {6, block},
                        {7, int64_t(pending.size())},
                        {8, int64_t(text.size())}}) {
      if (failed = pm.bind(i, v); !failed) return false;
    }
    if (auto r = pm.step(); !r) {
      failed = fail(r.error());
      return false;
    }
    pm.reset();
    if (failed = pt.bind(1, nextMsg); !failed) return false;
    if (failed = pt.bind(2, std::string(text)); !failed) return false;
    if (auto r = pt.step(); !r) {
      failed = fail(r.error());
      return false;
    }
    pt.reset();
    pending.append(text);
    ++nextMsg;
    return true;
  };
  Status produced = produce(add);
  if (!failed) return failed;
  if (auto st = flush(); !st) return st;
  if (!produced) {
    // The old messages stay; the new ones written so far are taken back.
    if (auto st = forgetLocked(Rows{*firstMsg, nextMsg - 1, *firstBlock, block - 1}); !st)
      return st;
    undone_ = true;
    return produced;
  }
  // The old messages go only once the new ones are all in, so that a producer failing
  // half-way leaves them in place without a savepoint (see write).
  if (old) {
    if (auto st = removeLocked(*old); !st) return st;
  }
  if (auto st = runLocked("INSERT INTO sessions(sess, id, sha256, decoder, first_msg, last_msg, "
                          "first_block, last_block) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                          {*sess, id, from.sha256, int64_t{from.decoder}, *firstMsg, nextMsg - 1,
                     *firstBlock, block - 1});
      !st)
    return st;
  return {};
}

Result<std::shared_ptr<const Index::Ranges>> Index::ranges(Database& db) {
  uint64_t version;
  {
    std::lock_guard lock(poolMu_);
    if (ranges_) return ranges_;
    version = version_;
  }
  auto st = db.prepare("SELECT first_msg, last_msg, id FROM sessions ORDER BY first_msg");
  if (!st) return fail(st.error());
  auto out = std::make_shared<Ranges>();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (st->columnInt(1) < st->columnInt(0)) continue;  // a session without messages
    out->push_back(Range{st->columnInt(0), st->columnInt(1), st->columnText(2)});
  }
  std::lock_guard lock(poolMu_);
  // Kept only when no write came in between; otherwise it serves this search alone.
  if (version == version_) ranges_ = out;
  return std::shared_ptr<const Ranges>(out);
}

void Index::changed() {
  std::lock_guard lock(poolMu_);
  ++version_;
  ranges_.reset();
}

Result<std::vector<SessionHit>> Index::Search(const Query& q) {
  auto db = reader();
  if (!db) return fail(db.error());
  std::vector<SessionHit> hits;
  {
    // One snapshot for the sessions' message ranges and the matches.
    auto tx = sqlite::Transaction::Begin(*db->db, false);
    if (!tx) return fail(tx.error());
    auto rs = ranges(*db->db);
    if (!rs) return fail(rs.error());
    const Ranges& r = **rs;
    auto st = db->db->prepare("SELECT rowid, bm25(ft) FROM ft WHERE ft MATCH ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, q.match); !b) return fail(b.error());
    // A session's messages have consecutive rows, so a row's session is found by a binary
    // search over the ranges instead of a lookup in the database for every match.
    std::vector<size_t> hitOf(r.size(), SIZE_MAX);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      int64_t msg = st->columnInt(0);
      double rank = std::get<double>(st->column(1));
      auto it = std::upper_bound(r.begin(), r.end(), msg,
                                 [](int64_t m, const Range& x) { return m < x.first; });
      if (it == r.begin()) continue;
      --it;
      if (msg > it->last) continue;
      size_t& h = hitOf[size_t(it - r.begin())];
      if (h == SIZE_MAX) {
        h = hits.size();
        hits.push_back(SessionHit{it->id, 1, rank, msg});
        continue;
      }
      SessionHit& hit = hits[h];
      ++hit.matches;
      if (rank < hit.rank || (rank == hit.rank && msg < hit.message)) {
        hit.rank = rank, hit.message = msg;
      }
    }
    st->reset();
    if (auto c = tx->commit(); !c) return fail(c.error());
  }
  giveBack(std::move(*db));
  std::sort(hits.begin(), hits.end(), [](const SessionHit& a, const SessionHit& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.id < b.id;
  });
  return hits;
}

Result<StoredMessage> Index::Message(int64_t row) {
  auto db = reader();
  if (!db) return fail(db.error());
  StoredMessage m;
  {
    auto st = db->db->prepare("SELECT idx, role, time, block, off, len FROM msg WHERE id = ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, row); !b) return fail(b.error());
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) return fail(ErrorKind::NotFound, "{}: no message {}", path_, row);
    m.index = st->columnInt(0);
    m.role = int(st->columnInt(1));
    m.time = st->columnText(2);
    int64_t off = st->columnInt(4), len = st->columnInt(5);
    auto text = chunkText(*db->db, st->columnInt(3));
    if (!text) return fail(text.error());
    if (off < 0 || len < 0 || size_t(off + len) > text->size()) {
      return fail(ErrorKind::IO, "{}: message {} is damaged", path_, row);
    }
    m.text = text->substr(off, len);
  }
  giveBack(std::move(*db));
  return m;
}

}  // namespace kavel::search
