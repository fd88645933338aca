// Internal to the agents module: the fixed words of the opencode session export, shared by
// its writer and its reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavel::agents {

// The first line's "export" and "version" members.
inline constexpr std::string_view kExportKind = "opencode session";
inline constexpr int kExportVersion = 1;
// A BLOB value is written as {"blob_hex": "<lower-case hex>"}; every other value is the
// JSON null, number or string it is.
inline constexpr std::string_view kBlobKey = "blob_hex";
// The longest line a reader accepts: one row, with a part that may hold a whole file.
inline constexpr size_t kMaxExportLine = 256 * 1024 * 1024;

}  // namespace kavel::agents
