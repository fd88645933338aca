// The usage text that "kavel help" prints, and that no command word and unknown words show.
#include "cmd/usage.h"

namespace kavel::cmd {

// Adjacent literals join into one static array, so the view stays valid for the whole run; its
// length ends before the terminating null. The environment lines must stay in step with the code
// that reads them: KAVEL_SYNC_SKILLS switches the skills pass off only for exactly "0", and
// KAVEL_SKILLS_DEBOUNCE falls back to two minutes when missing, unparsable or negative, as
// skillsEnabled and skillsDebounce do.
const std::string_view kUsage =
    "kavel — self-hosted session store for AI coding agents\n"
    "\n"
    "Server:\n"
    "  kavel serve [--listen :8580] [--data DIR] [--max-upload-mb N]\n"
    "      Run the server. Prints an admin token on first start.\n"
    "\n"
    "Client:\n"
    "  kavel login URL --token TOKEN     Save server connection & start auto-sync\n"
    "  kavel push [flags]                Upload local agent sessions\n"
    "  kavel pull [ID] [flags]           Download and restore sessions\n"
    "  kavel push --skills [flags]       Upload agent config (skills, agents, commands, CLAUDE.md)\n"
    "  kavel pull --skills [flags]       Download agent config; --scope user,project,org\n"
    "  kavel skills list|history NAME|diff NAME [N]|rollback NAME N|delete NAME\n"
    "                                    Inspect and roll back per-unit config versions\n"
    "  kavel list [flags]                List sessions stored on the server\n"
    "  kavel search QUERY... [flags]     Full-text search of stored sessions' messages\n"
    "  kavel delete ID...                Delete sessions from the server\n"
    "  kavel show ID [--json]            Print a stored session as readable text\n"
    "  kavel agents [flags]              Show sessions detected on this machine\n"
    "  kavel token create|list|revoke    Manage access tokens (admin)\n"
    "\n"
    "Background sync:\n"
    "  kavel start | stop | restart      Control the background auto-sync service (sessions + skills)\n"
    "  kavel status                      Show sync status\n"
    "  kavel link [project-id]           Link this project & pull its sessions here\n"
    "  kavel unlink | links              Remove / list project links\n"
    "\n"
    "Supported agents: claude (Claude Code), codex (Codex CLI), gemini (Gemini CLI),\n"
    "cursor (Cursor CLI), opencode, aider. Add your own in\n"
    "~/.config/kavel/agents.json — see the Custom agents section of the README.\n"
    "\n"
    "Environment: KAVEL_SERVER, KAVEL_TOKEN, KAVEL_CONFIG, KAVEL_AGENTS, KAVEL_SKILLS_STATE,\n"
    "KAVEL_DATA, KAVEL_ADMIN_TOKEN (serve), KAVEL_SYNC_INTERVAL, KAVEL_STATE,\n"
    "KAVEL_SYNC_SKILLS (0 = sessions only), KAVEL_SKILLS_DEBOUNCE (default 2m).\n"
    "\n"
    "Run \"kavel COMMAND -h\" for command flags.\n";

}  // namespace kavel::cmd
