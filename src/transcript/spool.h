// Internal to the transcript module: copying an archive entry into an unnamed temporary file,
// for the formats that must be read more than once (a chat log whose later records rewrite
// earlier ones) or that only a library reading a file can open (an SQLite database). The
// file is gone once closed, however the process ends.
#pragma once

#include <string>

#include "archive/archive.h"
#include "platform/file.h"

namespace kavel::transcript {

// The entry's content in an unnamed file in the temporary directory, positioned at its start.
Result<fs::File> spoolToFile(const archive::Source& content);

// The entry's content copied to `path` (a new file).
Status copyToPath(const archive::Source& content, const std::string& path);

// Moves the file back to its start, so that Source::fd(file.fd()) reads it again.
bool rewind(fs::File& file);

}  // namespace kavel::transcript
