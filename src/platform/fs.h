// File-system helpers: directory listings in byte order of names, depth-first walks that
// never follow symbolic links unless asked, whole-file reads, and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::fs {

enum class FileType { Regular, Directory, Symlink, Other };

struct DirEntry {
  std::string name;
  FileType type;  // as lstat reports it: a link is a Symlink whatever it points to
};

struct FileInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;
  Time modTime = kZeroTime;
  mode_t mode = 0;  // permission bits
};

// Entries of a directory (without "." and ".."), sorted by name in byte order. Errors:
// NotFound when missing, IO otherwise ("open PATH: permission denied").
Result<std::vector<DirEntry>> listDir(const std::string& path);
// The same for a directory the caller has just opened (O_DIRECTORY) and keeps open, so that
// it can go on to open or remove entries relative to it; path is for error texts. The
// listing reads from the descriptor's position, which is then at the end.
Result<std::vector<DirEntry>> listDirFd(int fd, const std::string& path);

Result<FileInfo> stat(const std::string& path);   // follows symbolic links
Result<FileInfo> lstat(const std::string& path);  // does not
bool exists(const std::string& path);             // lstat succeeds
bool isDir(const std::string& path);              // stat says directory
bool isRegular(const std::string& path);          // stat says regular file

// Depth-first walk from root in byte order of names. The visitor receives the full path
// (root joined with the relative path), the relative path ("" for the root itself) and the
// lstat type; returning false for a directory skips its contents. Unreadable directories
// are skipped silently. Links to directories are descended only when followLinks is true
// (then loops are cut by remembering visited directories).
enum class WalkAction { Continue, SkipDir, Stop };
using WalkVisitor =
    std::function<WalkAction(const std::string& path, const std::string& rel, FileType type)>;
void walk(const std::string& root, const WalkVisitor& visit, bool followLinks = false);

Result<std::string> readFile(const std::string& path);
// Reads at most maxBytes; a larger file is a TooLarge error.
Result<std::string> readFileLimited(const std::string& path, uint64_t maxBytes);
// Writes in place (truncating), creating the file with mode when missing.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Writes to a temporary file in the same directory, flushes it to disk and renames it over
// path, so readers never see half a file. The directory is flushed after the rename.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Whether makeDirs flushes the parent of every directory it creates, so that a file
// published inside a new directory is still reachable after a crash.
enum class DirSync { None, Parents };
// mkdir -p with the given mode for the directories it creates.
Status makeDirs(const std::string& path, mode_t mode, DirSync sync = DirSync::None);
Status removeFile(const std::string& path);  // missing is not an error
Status removeAll(const std::string& path);   // missing is not an error; never follows links
Status fsyncDir(const std::string& path);
// Bytes that an unprivileged user may still write on the file system holding path, or its
// nearest existing parent when path does not exist yet. Errors: "statfs PATH: reason".
Result<uint64_t> freeSpace(const std::string& path);

// A temporary directory removed (recursively) when the object goes away; for tests.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kavel::fs
