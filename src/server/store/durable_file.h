// Whole-file writes that are on disk before they are acknowledged, under the exact temporary
// names the data directory uses (<id>.json.tmp, tokens.json.tmp), so that recovery at start
// can recognise an interrupted write. Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::server {

// Writes data to path (created or truncated, mode set to `mode`) and flushes it to disk.
Status writeSynced(const std::string& path, std::string_view data, mode_t mode);
// Renames from over to. Errors are IO: "rename FROM TO: reason".
Status renameFile(const std::string& from, const std::string& to);
// writeSynced to path + ".tmp", rename it over path, flush the directory. On failure the
// temporary file is removed and path is untouched.
Status replaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace kavel::server
