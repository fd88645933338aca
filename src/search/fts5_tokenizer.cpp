#include "search/fts5_tokenizer.h"

#include <sqlite3.h>

#include "search/tokenizer.h"

namespace kavel::search {
namespace {

// The tokenizer keeps no state; FTS5 still wants an object per table.
struct Instance {};

int create(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(new (std::nothrow) Instance);
  return *out != nullptr ? SQLITE_OK : SQLITE_NOMEM;
}

void destroy(Fts5Tokenizer* t) { delete reinterpret_cast<Instance*>(t); }

struct Forward {
  void* ctx;
  int (*xToken)(void*, int, const char*, int, int, int);
};

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
             int (*xToken)(void*, int, const char*, int, int, int)) {
  // A query's strings are split into parts only, so that a typed identifier is a phrase of
  // its parts; documents also carry the joined identifiers.
  TokenMode mode = (flags & FTS5_TOKENIZE_QUERY) != 0 ? TokenMode::Query : TokenMode::Document;
  Forward f{ctx, xToken};
  int rc = Tokenize(std::string_view(text, n > 0 ? size_t(n) : 0), mode, &f,
                    [](void* c, std::string_view tok, size_t start, size_t end, bool colocated) {
                      auto* fw = static_cast<Forward*>(c);
                      return fw->xToken(fw->ctx, colocated ? FTS5_TOKEN_COLOCATED : 0, tok.data(),
                                        int(tok.size()), int(start), int(end));
                    });
  // FTS5 stops a tokenizer with SQLITE_DONE when it has what it needs; that is no error.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

Status RegisterTokenizer(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return fail(ErrorKind::IO, "register tokenizer: {}", sqlite3_errmsg(db));
  }
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr) return fail(ErrorKind::IO, "register tokenizer: FTS5 is not available");
  fts5_tokenizer t{create, destroy, tokenize};
  if (int rc = api->xCreateTokenizer(api, kTokenizerName, nullptr, &t, nullptr); rc != SQLITE_OK) {
    return fail(ErrorKind::IO, "register tokenizer: {}", sqlite3_errstr(rc));
  }
  return {};
}

}  // namespace kavel::search
