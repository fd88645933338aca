// The built-in agents that keep their sessions as plain files under a folder of their own,
// described in the language of the custom agents file (see Custom) instead of in code: where
// the sessions are, which environment variable moves the agent's folder, what the first
// lines of a transcript record (project, id, first prompt), and whether a restore into a
// project at another path rewrites the recorded project path. Each is researched from the
// agent's own public source or documentation:
//  - pi: Pi coding agent, packages/coding-agent/src/core/session-manager.ts and config.ts
//    (one JSON-lines file per session in sessions/--<cwd, "/" as "-">--/; a "session"
//    header line with id and cwd; PI_CODING_AGENT_DIR moves ~/.pi/agent);
//  - qwen: Qwen Code, packages/core/src/config/storage.ts, utils/paths.ts and
//    services/sessionService.ts (projects/<munged cwd>/chats/<sessionId>.jsonl; every
//    record carries cwd and a session is listed only when the first record's cwd is the
//    project; QWEN_RUNTIME_DIR moves ~/.qwen);
//  - kimi: Kimi CLI, src/kimi_cli/share.py, metadata.py and session.py
//    (sessions/<md5 of the work directory>/<session id>/ with context.jsonl, wire.jsonl and
//    state.json; kimi.json lists the work directories; KIMI_SHARE_DIR moves ~/.kimi);
//  - copilot: GitHub Copilot CLI, the changelog and the Copilot SDK's session event schema
//    (session-state/<session id>/events.jsonl whose session.start event records
//    data.context.cwd; COPILOT_HOME moves ~/.copilot);
//  - droid: Factory Droid (sessions/<cwd, "/" as "-">/<session id>.jsonl whose
//    session_start line records id, title and cwd).
// Internal to the agents module.
#pragma once

namespace kavel::agents {

inline constexpr const char* kDescribedAgents = R"json([
  {
    "name": "pi",
    "sessions": "~/.pi/agent/sessions/-{dashed}--/*.jsonl",
    "home_env": "PI_CODING_AGENT_DIR",
    "home_dir": "~/.pi/agent",
    "head": {"project": "cwd", "id": "id", "title": "message.content",
             "title_when": {"type": "message", "message.role": "user"}},
    "remap_project": true
  },
  {
    "name": "qwen",
    "sessions": "~/.qwen/projects/{munged}/chats/*.jsonl",
    "home_env": "QWEN_RUNTIME_DIR",
    "home_dir": "~/.qwen",
    "head": {"project": "cwd", "id": "sessionId", "title": "message.parts",
             "title_when": {"type": "user"}},
    "remap_project": true
  },
  {
    "name": "kimi",
    "sessions": "~/.kimi/sessions/{md5}/*",
    "home_env": "KIMI_SHARE_DIR",
    "home_dir": "~/.kimi",
    "head": {"file": "wire.jsonl", "title": "message.payload.user_input",
             "title_when": {"message.type": "TurnBegin"}},
    "id_by_name": true,
    "index": "kimi-work-dirs"
  },
  {
    "name": "copilot",
    "sessions": "~/.copilot/session-state/*",
    "home_env": "COPILOT_HOME",
    "home_dir": "~/.copilot",
    "head": {"file": "events.jsonl", "project": "data.context.cwd", "id": "data.sessionId",
             "title": "data.content", "title_when": {"type": "user.message"}},
    "remap_project": true
  },
  {
    "name": "droid",
    "sessions": "~/.factory/sessions/{dashed}/*.jsonl",
    "home_dir": "~/.factory",
    "head": {"project": "cwd", "id": "id", "title": "title",
             "title_when": {"type": "session_start"}},
    "remap_project": true
  }
])json";

}  // namespace kavel::agents
