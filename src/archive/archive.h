// The session archive: the one file in which a session travels between machines. It is a
// single gzip member (level 6, no name or time in its header) around a pax-restricted tar
// stream of regular-file entries named relative to the session's base directory (the home
// or the project directory). Packing the same unchanged files in the same order gives the
// same bytes, which is how the server recognises an unchanged push.
//
// Pack is used by the push, UnpackRemap by pull and the daemon's restore, ListEntries by
// `pull --dry-run`. All of them stream through fixed-size buffers and never hold a file or
// the archive in memory. Each call is independent and uses only its own state, so calls may
// run on different threads at once; a Sink or Source is used by one call at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::archive {

// Where Pack writes the archive: a file descriptor (written with write(2), never closed
// here) or a callback that takes each compressed chunk in order.
class Sink {
 public:
  using WriteFn = std::function<Status(std::string_view chunk)>;
  static Sink fd(int fd) { return Sink(fd, nullptr); }
  static Sink callback(WriteFn fn) { return Sink(-1, std::move(fn)); }

  Status write(std::string_view chunk) const;

 private:
  Sink(int fd, WriteFn fn) : fd_(fd), fn_(std::move(fn)) {}
  int fd_;
  WriteFn fn_;
};

// Where UnpackRemap and ListEntries read the archive from: a file descriptor (read with
// read(2), never closed here) or a callback that fills up to `cap` bytes of `buf` and
// returns how many it filled, 0 at the end of the stream. The input is read once, in order,
// so a download can be consumed as it arrives.
class Source {
 public:
  using ReadFn = std::function<Result<size_t>(char* buf, size_t cap)>;
  static Source fd(int fd) { return Source(fd, nullptr); }
  static Source callback(ReadFn fn) { return Source(-1, std::move(fn)); }

  Result<size_t> read(char* buf, size_t cap) const;

 private:
  Source(int fd, ReadFn fn) : fd_(fd), fn_(std::move(fn)) {}
  int fd_;
  ReadFn fn_;
};

// Packs `files` (absolute, or relative to `base`) into the sink, in list order, and returns
// how many files it wrote. Directories and other non-regular files are skipped and not
// counted; a symbolic link to a regular file is packed as that file. Errors: "relativize
// %s: %w", "file %s escapes base directory", or the file-system error of a file that
// vanished or cannot be read. On any error the sink holds half an archive, which the caller
// discards.
Result<int> Pack(const Sink& sink, const std::string& base, const std::vector<std::string>& files);

// Where Pack takes the content of a listed file from instead of the file itself: the listed
// path (exactly as in the list) to the path of a file holding the content to store. The
// entry keeps the listed file's name, mode, owner and modification time; its size is the
// substitute's. That is how a push stores masked copies of transcripts under their own
// names without touching them.
using Substitutes = std::map<std::string, std::string>;
Result<int> Pack(const Sink& sink, const std::string& base, const std::vector<std::string>& files,
                 const Substitutes& substitutes);

// The entry names of listed files (exactly as in the list) that are not named by their path
// relative to the base: a session's files in an agent home moved outside the base are stored
// under the home's default name. Each name must be a safe relative name ("file %s has unsafe
// entry name %q" otherwise).
using EntryNames = std::map<std::string, std::string>;
Result<int> Pack(const Sink& sink, const std::string& base, const std::vector<std::string>& files,
                 const Substitutes& substitutes, const EntryNames& names);

// Maps an archive entry name to the name to restore it under; an empty result skips the
// entry without counting it as written or skipped.
using RenameFn = std::function<std::string(const std::string& name)>;

// Limits a restore to the storage directories of one agent. An entry name (after renaming
// and lexical cleaning) is allowed when it equals one of the prefixes or lies below it
// (".claude/projects" and ".claude/projects/" both allow ".claude/projects/x/y.jsonl";
// ".aider.chat.history.md" allows just that file); a prefix segment "*" stands for any one
// segment (".cursor/projects/*/agent-transcripts"). Any other entry fails the restore with
// "archive entry %q is outside the %s session storage" (name, agent). An empty prefix list
// allows nothing: that is how an agent with no known storage is refused.
struct Confinement {
  std::string agent;
  std::vector<std::string> prefixes;
};

// Entries that stand for something other than a file (the rows of a session that an agent
// keeps in a database): every entry whose name, after renaming and the safety checks, is
// `prefix` or lies below it is handed to `take` with its content instead of being written.
// `take` returns true when it wrote what the entry stands for (counted as written) and false
// when that was there already (the name goes to the skipped list); an error stops the
// unpack.
struct EntryHandler {
  std::string prefix;  // a clean relative path
  std::function<Result<bool>(const std::string& name, const Source& content)> take;
};

// How much a restore may write, so that an archive from any token holder cannot fill the
// disk it is restored onto. The entries that would be written (files and handled entries,
// by the sizes their headers give) may add up to `ratio` times the archive's compressed
// size, or `floor` when that is more, and never to more than the free space of the
// destination's file system.
//
// Gzip shrinks the JSON Lines of a transcript 5 to 20 times, and even a log of one tool's
// output repeated over and over rarely beyond 50; a run of zeros, the cheapest bomb, shrinks
// about a thousand times. A hundred times leaves genuine sessions twice the room of the most
// repetitive ones while stopping a bomb at a tenth of its size. The floor lets the small
// archives through whose ratio says little: a few hundred MiB never endangers a disk that
// holds a working copy of an agent's sessions.
struct Budget {
  static constexpr uint64_t kRatio = 100;
  static constexpr uint64_t kFloor = uint64_t{256} << 20;

  uint64_t ratio = kRatio;
  uint64_t floor = kFloor;
  // Free bytes on the file system of a directory; empty: fs::freeSpace. Tests stand in here.
  std::function<Result<uint64_t>(const std::string& dir)> freeSpace;
};

// A directory apart from the destination that takes the entries named `prefix` or below it
// (after renaming and the checks of name, confinement and handler): the part of an agent's
// storage its user moved away from the home directory the rest is restored under. The rest
// of such a name is written below `dir`, through the same link-refusing walk as below the
// destination, so an entry that passed the checks lands below `dir` and nowhere else.
struct Mount {
  std::string prefix;  // a clean relative path
  std::string dir;     // absolute
};

struct UnpackOptions {
  bool force = false;                      // overwrite existing files (never through a link)
  RenameFn rename;                         // empty: entries keep their names
  std::optional<Confinement> confinement;  // none: any safe name may be written
  std::optional<EntryHandler> handler;     // none: every entry is a file
  std::optional<Budget> budget;            // none: as much as the archive holds
  std::vector<Mount> mounts;               // none: every file goes below the destination
};

struct Unpacked {
  int written = 0;
  std::vector<std::string> skipped;  // names (after renaming) that already existed
  int handled = 0;                   // entries given to the EntryHandler (written or skipped)
};

// Unpacks the regular-file entries of the archive under `destination` and returns how many
// it wrote and which names it left alone because something already existed there (without
// the force flag). Non-regular entries are ignored. Nothing is ever written through a
// symbolic link, neither at the target nor in a directory between the destination and the
// target; with the force flag a link at the target is replaced by the file. Each file is
// written under a temporary name beside its target and renamed into place once complete,
// so a truncated archive never leaves a half-written file. Errors: "invalid gzip stream:
// %w", "archive entry %q has unsafe path", "archive entry %q is outside the %s session
// storage", the read error of a truncated or corrupt archive, or a file-system error; files
// written before the error stay on disk.
//
// With a budget the archive is first copied to an unnamed temporary file and read twice:
// the first reading checks every entry's name and adds up its size without writing
// anything, and refuses the archive when that breaks a rule or passes the budget (TooLarge:
// "its files would take %s or more, over the restore limit of %s for a %s archive (%d times
// the archive's size, no less than %s)" or "its files would take %s or more, more than the
// %s free in %s"); the second writes. Should an entry then hold more than its header said
// and the bytes written pass the limit, the restore stops (TooLarge: "archive entry %q holds
// more than its header says and would take the restore past its limit of %s") and the files
// it had written are removed again.
Result<Unpacked> UnpackRemap(const Source& source, const std::string& destination,
                             const UnpackOptions& options);

// Shorthand with the arguments in their usual order.
inline Result<Unpacked> UnpackRemap(const Source& source, const std::string& destination,
                                    bool force, RenameFn rename = nullptr) {
  return UnpackRemap(
      source, destination,
      UnpackOptions{force, std::move(rename), std::nullopt, std::nullopt, std::nullopt, {}});
}

// One entry of an archive as ListEntries reports it, whatever its type.
struct EntryInfo {
  std::string name;
  int64_t size = 0;
  Time modTime = kZeroTime;
  bool regular = false;  // a regular file (what Pack writes); false for directories, links, ...
};

// Calls `visit` for every entry of the archive in order. Errors: the gzip or tar read error
// as it comes (not wrapped).
Status ListEntries(const Source& source, const std::function<void(const EntryInfo&)>& visit);

// Calls `visit` for every regular-file entry of the archive in order, with its content as a
// Source that reads it once, in order, and only during the call; whatever `visit` leaves
// unread is skipped. `visit` returns false to stop early. Errors: the gzip or tar read error
// as it comes (not wrapped), or the error `visit` returns.
Status ForEachFile(const Source& source,
                   const std::function<Result<bool>(const EntryInfo&, const Source&)>& visit);

// True when `name` is a safe relative entry name: not empty, not absolute, no backslash, and
// not climbing out of its base once cleaned ("." passes; "a/../../x" does not).
bool isLocalName(std::string_view name);

}  // namespace kavel::archive
