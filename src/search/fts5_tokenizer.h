// Registers the index's tokenizer (tokenizer.h) with FTS5 on one SQLite connection under the
// name "kavel", for tables created with `tokenize = 'kavel'`. Every connection that creates,
// writes or queries such a table must register it first.
#pragma once

#include "platform/error.h"

struct sqlite3;

namespace kavel::search {

inline constexpr const char* kTokenizerName = "kavel";

Status RegisterTokenizer(sqlite3* db);

}  // namespace kavel::search
