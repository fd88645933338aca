// Where an agent looks for the sessions of a project on this machine: the folders that some
// agents name after the project path (Claude Code's munged path, Gemini CLI's digest or
// named folder with its registry, Cursor CLI's digest and flattened path, and the folders of
// the agents described as data: their pattern's folder named by a placeholder, the project
// path their transcripts record, their resume index). A session pushed
// from a project that lives under another path elsewhere is renamed into the folders the
// agent here derives from the local path.
//
// Called by the restore on the caller's thread; the Gemini CLI registry is read when a
// rename first meets a named folder and written by `finish`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "platform/error.h"

namespace kavel::agents {

// Maps an archive entry name (relative to the home directory) to the name to write under;
// "" skips the entry.
using EntryRename = std::function<std::string(const std::string& name)>;

struct Placement {
  EntryRename rename;              // empty: the entries keep their names
  std::function<Status()> finish;  // empty when there is nothing to write afterwards
  // Whether the files land where the agent here looks (renamed or already right); false
  // when the agent keeps the project path inside its files, or the session names no project.
  bool placed = false;
};

// The placement of a home-based session of `agent` pushed from the project at `project`
// and restored for the local project directory `localDir` under `home`. Sessions of other
// bases, or of agents whose folders are not named after the project, are not placed.
Placement PlacementOf(std::string_view agent, std::string_view base, const std::string& project,
                      const std::string& localDir, const std::string& home);

// Replaces the project path `from` by `to` wherever the transcript at `path` records it as
// the text member `key` ("\"cwd\":\"/home/a/app\"", with or without a space after the
// colon); every other byte stays as it was, and so do the file's mode and time. The file
// is rewritten under a temporary name beside it and renamed over it; a symbolic link at
// `path` is refused. Nothing is written when the path is not recorded.
Status RewriteRecordedProject(const std::string& path, std::string_view key,
                              const std::string& from, const std::string& to);

// Claude Code's rename of ".claude/projects/<munged project>/..." to the folder of
// localDir; empty when the session has no project, localDir is empty, or both munge to one
// name.
EntryRename ClaudeProjectRename(const std::string& project, const std::string& localDir);

// Where the home-based files of a session of `agent` are unpacked on this machine. Archives
// name an agent's files below its home's default place (.claude, ...); where the user moved
// that home through the environment, the entries are renamed into it.
struct RestoreRoot {
  std::string dir;                    // the directory entries are unpacked under
  EntryRename rename;                 // empty: the entries keep their names
  std::vector<std::string> prefixes;  // the storage prefixes, relative to dir
  // Moved places outside dir: the entries named below `name` (after renaming) are written
  // below `dir` of the place instead.
  std::vector<MovedStorage> mounts;
};
// `prefixes` is the agent's session storage relative to home. The unpack goes into the one
// moved place that holds all of the agent's storage when that lies outside home; else under
// home, moved places inside home by their names there and those outside it as mounts
// (storage split between a place outside home and home itself).
Result<RestoreRoot> RestoreRootOf(std::string_view agent, const std::string& home,
                                  const std::vector<std::string>& prefixes);

}  // namespace kavel::agents
