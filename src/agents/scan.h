// Small operations shared by the detectors: reading the head of a JSON-lines transcript,
// turning a prompt into a one-line title, the newest modification time of a file list, the
// regular files below a directory, and the fixed text patterns detectors look for.
// Internal to the agents module; every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::agents {

// Buffer bounds of scanJSONLines: it starts at kLineBufferStart bytes and grows for a long
// line up to kLineBufferMax; a longer line ends the scan.
inline constexpr size_t kLineBufferStart = 64 * 1024;
inline constexpr size_t kLineBufferMax = 32 * 1024 * 1024;
// The JSON-lines detectors only ever look at this many lines of a transcript.
inline constexpr int kHeadLines = 100;

// Returns true to go on, false to stop.
using JSONObjectVisitor = std::function<bool(const nlohmann::json& object)>;

// Returns true to go on, false to stop.
using LineVisitor = std::function<bool(std::string_view line)>;

// Calls visit with each line of the file (at most lineLimit lines, blank and invalid ones
// counted), without its line feed, until visit returns false. An over-long line or a read
// failure ends the scan quietly; only failing to open the file is an error. When modTime or
// size is given, it receives the file's modification time or size (taken from the open file,
// which spares a second lookup of the path).
Status scanLines(const std::string& path, int lineLimit, const LineVisitor& visit,
                 Time* modTime = nullptr, uint64_t* size = nullptr);
// The same for the file `name` of the open directory dirFd, which spares looking up every
// component of a long path once more for each of many files of one directory; path names
// the file in errors.
Status scanLines(int dirFd, const std::string& name, const std::string& path, int lineLimit,
                 const LineVisitor& visit, Time* modTime = nullptr, uint64_t* size = nullptr);

// scanLines over a zstd-compressed file (one or more frames), decompressed as it is read:
// only the head that the line limit needs is ever decompressed. Data that is not zstd, or a
// corrupt frame, ends the scan quietly, as a read failure does.
Status scanZstdLines(const std::string& path, int lineLimit, const LineVisitor& visit,
                     Time* modTime = nullptr);

// Calls visit with each line of the file (at most lineLimit lines, blank and invalid ones
// counted) that parses as one JSON object, until visit returns false. An over-long line or
// a read failure ends the scan quietly; only failing to open the file is an error.
// When modTime or size is given, it receives the file's modification time or size (taken
// from the open file, which spares a second lookup of the path).
Status scanJSONLines(const std::string& path, int lineLimit, const JSONObjectVisitor& visit,
                     Time* modTime = nullptr, uint64_t* size = nullptr);

// scanJSONLines over a zstd-compressed file (see scanZstdLines).
Status scanZstdJSONLines(const std::string& path, int lineLimit, const JSONObjectVisitor& visit,
                         Time* modTime = nullptr);

// One line of a JSON-lines scan: surrounding white space removed, skipped (true) unless it
// parses as an object, else the visitor's answer (false also when the visitor throws).
bool visitLine(std::string_view line, const JSONObjectVisitor& visit);

// Whether the file's bytes contain `needle` anywhere, read in bounded chunks. A file that
// cannot be opened or read contains nothing.
bool fileContains(const std::string& path, std::string_view needle);

// The whole content of a regular file of at most maxBytes bytes. Anything else (a pipe, a
// device, a directory) is an error rather than a read that could block or never end.
Result<std::string> readRegularFile(const std::string& path, uint64_t maxBytes);

// Parses a JSON text without throwing. Invalid UTF-8 does not make it fail: each invalid
// byte is read as U+FFFD, as the agents' own JSON readers do.
std::optional<nlohmann::json> parseJSON(std::string_view text);

// The text as a one-line title of at most 80 characters, or empty when it is a markup or
// caveat block rather than something a person typed.
std::string cleanTitle(std::string_view text);

// Latest modification time among the paths (following symbolic links), kZeroTime if none
// could be examined. When bytes is given, it receives the sum of the sizes of the files
// that could be examined.
Time newestMtime(const std::vector<std::string>& paths, uint64_t* bytes = nullptr);

// Every regular file below root, depth-first in lexical order, without following symbolic
// links; unreadable parts are skipped. A root that is itself a regular file gives itself.
std::vector<std::string> regularFilesUnder(const std::string& root);

// The text with every character that is not an ASCII letter or digit as "-", a whole UTF-8
// character as one and each byte outside one as one: Cursor CLI's flattening of a path, and
// how a custom agent's nested session path becomes an id.
std::string flattenPath(std::string_view path);

// Leftmost UUID (8-4-4-4-12 hexadecimal digits) inside the text, or empty.
std::string_view findUUID(std::string_view text);
// Whether the text is a valid custom agent name: [a-z0-9][a-z0-9-]*.
bool validAgentName(std::string_view name);


// The project placeholders of custom session patterns.
enum class Placeholder { Sha256, Md5, Munged, Dashed, Basename };
struct PlaceholderMatch {
  size_t pos = 0;
  size_t len = 0;
  Placeholder kind = Placeholder::Sha256;
};
// Leftmost placeholder at or after `from`, or nullopt.
std::optional<PlaceholderMatch> findPlaceholder(std::string_view text, size_t from = 0);
// The path with every "/", "\\" and ":" as "-" (the {dashed} placeholder): how Pi and Factory
// Droid name a project's folder.
std::string DashedPath(std::string_view path);

// The session id of a custom agent's match at the clean relative path `rel` (relative to the
// base directory) for the sessions pattern `sessions` as written in agents.json.
std::string sessionID(std::string_view sessions, std::string_view rel, bool isDir);

// String members of JSON objects, or nullptr when missing or not a string.
const std::string* stringMember(const nlohmann::json& object, std::string_view key);
// The object member, or nullptr when missing or not an object.
const nlohmann::json* objectMember(const nlohmann::json& object, std::string_view key);

// The text of a message `content`: the text itself, or the first non-empty `text` member of
// an object in a list; empty for anything else.
std::string contentText(const nlohmann::json* content);

// The title of a message `content`: cleanTitle of a text, or of the first `text` member of
// a list element that cleans to something. Context blocks an editor puts before the prompt
// in the same message (an open file, a selection) are thereby passed over.
std::string contentTitle(const nlohmann::json* content);

}  // namespace kavel::agents
