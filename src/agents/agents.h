// Agent discovery: finds the sessions that AI coding agents left on this machine. Each agent
// has a Detector that knows where that agent keeps its transcripts; Detect runs them all
// (the built-in ones, then the custom agents of agents.json) and returns what they found,
// newest first, with warning texts for whatever could not be read. Discovery only reads the
// file system and never fails as a whole.
//
// Callers: the agents command, push, the daemon, the restore (MungeClaudePath and
// SessionStorageOf). Every function runs on the caller's thread and shares no state between
// calls, so concurrent calls from different threads are safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::agents {

// The two directory kinds a session's files are stored relative to.
inline constexpr std::string_view kBaseHome = "home";
inline constexpr std::string_view kBaseProject = "project";

// One session found on this machine.
struct LocalSession {
  std::string Agent;               // name of the detector that found it
  std::string SessionID;           // the agent's own identifier of the session
  std::string Project;             // absolute project directory, or empty when it cannot be told
  std::string Base;                // kBaseHome or kBaseProject
  std::string BaseDir;             // absolute path of that directory at detection time
  std::vector<std::string> Files;  // absolute paths inside BaseDir, never empty
  std::string Title;               // one line of at most 80 characters, or empty
  Time ModTime = kZeroTime;        // newest modification time among Files
  // The sum of the sizes of Files taken when the detector examined them for ModTime (a
  // file it could not examine counts 0); none when the detector did not take them. Spares
  // the daemon a second stat of every file to tell a changed session.
  std::optional<int64_t> Bytes;

  // Set for a session kept in rows of an agent's database rather than in files of its own:
  // the database file. Files then holds the one entry that push exports those rows under.
  std::string Database;
  // With Database: the session's number of rows in each of its tables, which together with
  // ModTime tells a changed session from an unchanged one.
  std::vector<int64_t> RowCounts;

  // The session's identity across machines: agent|host|project|id, with "-" for an empty
  // project.
  std::string Key(std::string_view host) const;
  // The key written into `out` (its old text replaced), for a caller reusing one buffer.
  void KeyInto(std::string_view host, std::string& out) const;
};

// What a caller already knows of sessions it has seen before, offered to detection so that
// a transcript unchanged since can be taken without being read again. The daemon offers its
// state: on an idle pass over thousands of sessions, reading every transcript's head is
// most of the work, and the project it would give is the one the session was pushed under.
class KnownSessions {
 public:
  virtual ~KnownSessions() = default;
  // The project directory of `s`, a session whose files were listed and examined but whose
  // transcript was not read (so its Project is not yet told and it has no Title), when the
  // caller knows this very session unchanged since it last saw it: same agent, id, files,
  // modification time and sizes. Answers only a project for which `fits` holds, and only
  // when exactly one does.
  // Called on the detecting thread, one call at a time.
  virtual std::optional<std::string> ProjectOf(
      const LocalSession& s, const std::function<bool(std::string_view)>& fits) const = 0;
};

// One agent's session finder. Implementations hold no mutable state.
class Detector {
 public:
  virtual ~Detector() = default;
  // home is the absolute home directory; project an absolute, lexically cleaned project
  // directory, or empty for "every project". Missing storage gives no sessions and no error.
  virtual Result<std::vector<LocalSession>> Detect(const std::string& home,
                                                   const std::string& project) const = 0;
  // Detect, adding to `warnings` what made it pass over part of the agent's storage while it
  // still reports the sessions found elsewhere. Most detectors have nothing to add.
  virtual Result<std::vector<LocalSession>> DetectWithWarnings(
      const std::string& home, const std::string& project,
      std::vector<std::string>& warnings) const {
    (void)warnings;
    return Detect(home, project);
  }
  // DetectWithWarnings, taking from `known` what it would otherwise read. Only a detector
  // that reads a session's project from its transcript has a use for it; the others detect
  // as without.
  virtual Result<std::vector<LocalSession>> DetectKnown(const std::string& home,
                                                        const std::string& project,
                                                        std::vector<std::string>& warnings,
                                                        const KnownSessions& known) const {
    (void)known;
    return DetectWithWarnings(home, project, warnings);
  }
  virtual std::string Name() const = 0;
};

struct Detection {
  std::vector<LocalSession> sessions;  // newest first
  std::vector<std::string> warnings;   // custom agents file problems first, then detector errors
};

// Runs every detector whose name is in `agents` (names trimmed and lower-cased; an empty list
// means all) for the project, or for every project when `project` is empty. With `known`,
// sessions it knows unchanged may be found without reading their transcripts: they have no
// Title then, and everything else as without. `linkedDirs` are project directories the user
// linked; with the projects of the sessions found they name the projects of sessions whose
// files record none (Gemini CLI's hash folders).
Detection Detect(const std::vector<std::string>& agents, const std::string& home,
                 const std::string& project, const KnownSessions* known = nullptr,
                 const std::vector<std::string>& linkedDirs = {});

// The sessions of the agents that keep them inside a project directory (aider, custom agents
// with a project-relative pattern) for each of the given project directories: all-projects
// mode cannot find those, so the daemon asks for every project directory it knows.
Detection DetectProjectBased(const std::string& home, const std::vector<std::string>& dirs);

// Every agent name: the built-in ones in their fixed order, then the accepted custom agents.
std::vector<std::string> Names();

// The built-in agent names in registry order.
const std::vector<std::string>& BuiltinNames();

// The project path made into one directory name, as Claude Code names its project
// directories: every UTF-16 code unit of the path that is not an ASCII letter or digit
// becomes "-" (a character beyond U+FFFF is two units, so two dashes; bytes that are not
// UTF-8 read as U+FFFD). A name longer than 200 characters keeps its first 200, then "-"
// and the base-36 magnitude of the path's 32-bit JavaScript string hash, so that long paths
// sharing a prefix do not share a folder.
std::string MungeClaudePath(std::string_view path);
// The same name without the cut: what Claude Code versions from before the cut called the
// folder of a long path.
std::string MungeClaudePathWhole(std::string_view path);
// The one name Claude Code gives the folder of whatever project it runs in when its host
// chose one: CLAUDE_CODE_PROJECT_DIR_NAME, which Claude Code honours only together with
// CLAUDE_CONFIG_DIR (hosts that give each session a configuration directory of its own) and
// only when it is 1 to 64 ASCII letters, digits, "_" or "-" and no device name Windows
// reserves ("nul", "com1", ...). None otherwise.
std::optional<std::string> ClaudeChosenFolderName();
// The folder Claude Code on this machine keeps the transcripts of the project at `path` in:
// the chosen name, else MungeClaudePath(path).
std::string ClaudeProjectFolder(std::string_view path);
// SHA-256 of the path's bytes in lower-case hex (Gemini CLI's project directory name).
std::string GeminiProjectHash(std::string_view path);
// MD5 of the path's bytes in lower-case hex (Cursor CLI's project directory name).
std::string CursorProjectHash(std::string_view path);

// Writes the export of a session kept in an agent's database (Database set) to `out`, piece
// by piece: the content of the one entry that push archives for it.
Status ExportDatabaseSession(const LocalSession& s,
                             const std::function<Status(std::string_view)>& out);
// The project path recorded in the `.project_root` file of a Gemini CLI project directory
// (absolute and cleaned), or empty when there is none.
std::string GeminiProjectRoot(const std::string& dir);
// The name Cursor CLI gives a project's folder under .cursor/projects: the path without its
// leading "/", every other character that is not an ASCII letter or digit as "-".
std::string CursorProjectsName(std::string_view path);

// The directory an agent keeps its files in: the value of the environment variable envVar
// when it is an absolute path (cleaned), else defaultName under home. Some agents let their
// users move their whole home this way; discovery and restore both follow.
std::string AgentHomeDir(const std::string& home, const char* envVar, std::string_view defaultName);

// The default places of the agents' homes under the home directory; inside an archive their
// files are always named below these, wherever the homes are on either machine.
inline constexpr std::string_view kClaudeHomeName = ".claude";
inline constexpr std::string_view kGeminiHomeName = ".gemini";
inline constexpr std::string_view kCursorHomeName = ".cursor";

// Codex CLI's home: $CODEX_HOME, else home/.codex. Inside an archive its files are always
// named below kCodexHomeName, wherever the home is on either machine.
inline constexpr std::string_view kCodexHomeName = ".codex";
std::string CodexHome(const std::string& home);

// An agent folder that an environment variable may move (CODEX_HOME, PI_CODING_AGENT_DIR,
// ...): the name its files carry inside an archive, relative to home (".codex"), and where
// the folder is on this machine (home/name unless moved).
struct MovableHome {
  std::string name;
  std::string dir;
};
// The movable folder of `agent` (built-in, or custom with home_dir), or none.
std::optional<MovableHome> MovableHomeOf(std::string_view agent, const std::string& home);
// Claude Code's home: $CLAUDE_CONFIG_DIR, else home/.claude.
std::string ClaudeHome(const std::string& home);
// Gemini CLI's home: .gemini below $GEMINI_CLI_HOME (which stands for the whole home
// directory), else home/.gemini.
std::string GeminiHome(const std::string& home);
// Cursor CLI's configuration directory, where current versions keep their chats:
// $CURSOR_CONFIG_DIR, else $XDG_CONFIG_HOME/cursor, else home/.cursor.
std::string CursorConfigDir(const std::string& home);

// A place of an agent's storage that lies elsewhere than its default place on this machine.
struct MovedStorage {
  std::string name;  // the default place relative to home, as archives name it (".claude")
  std::string dir;   // where it is here: absolute and clean
};
// The places of the agent's storage that its user moved through the environment (Codex
// CLI's and Claude Code's homes, a described agent's folder, Cursor CLI's chats, ...); empty
// when none is. Push names the files in them, restore writes into them, by this one list.
std::vector<MovedStorage> MovedStorageOf(std::string_view agent, const std::string& home);
// The archive entry name of the file at the absolute `path` of a home-based session of the
// agent: below the default name of the moved place it lies in, else relative to home.
// Invalid when it lies in neither.
Result<std::string> ArchiveNameOf(std::string_view agent, const std::string& home,
                                  const std::string& path);

// The archive entry name of the file at `path` of the home-based session `s`: ArchiveNameOf,
// and a Claude Code project folder of a chosen name (see ClaudeChosenFolderName) named after
// the session's project as Claude Code names it by default, so that the archive restores
// into the project's folder wherever it is unpacked.
Result<std::string> SessionEntryName(const LocalSession& s, const std::string& path);

// Where an agent keeps its sessions, for confining a restore to that place.
struct SessionStorage {
  std::string Base;  // kBaseHome or kBaseProject
  // "/"-separated paths relative to the base directory. One ending in "/" admits everything
  // below it; any other admits exactly that path.
  std::vector<std::string> Prefixes;

  // Whether the clean relative path `rel` lies inside this storage.
  bool Admits(std::string_view rel) const;
};

// The session storage of the agent `agent` (built-in, or custom agent of agents.json) for a
// user whose home directory is `home`. NotFound for an unknown agent; Invalid for one whose
// storage cannot be confined (a custom pattern without a fixed directory, a data directory
// outside home).
Result<SessionStorage> SessionStorageOf(std::string_view agent, const std::string& home);

}  // namespace kavel::agents
