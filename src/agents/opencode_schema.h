// Internal to the agents module: the columns of the opencode.db tables kavel touches, as the
// database at hand has them, read once per connection before any row is.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sqlite.h"

namespace kavel::agents {

struct OpencodeSchema {
  // Table name to its columns in table order, for the tables of OpencodeRequiredColumns.
  std::map<std::string, std::vector<std::string>> columns;
};

// The schema of the database, or an Invalid error "PATH lacks table X, column Y.z ..."
// naming everything kavel relies on that is missing.
Result<OpencodeSchema> readOpencodeSchema(sqlite::Database& db);

}  // namespace kavel::agents
