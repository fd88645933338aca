// The records that travel as JSON between the server and its clients, with their fixed JSON
// keys and key order. Plain values; any thread may use them. Conversion and encoding live in
// json_codec.h.
//
// Encoding rules shared by every record: keys in the order of the fields below; a field
// marked "omitted when empty" is left out when it is the empty text; times are RFC 3339 with
// the shortest fraction of a second (kZeroTime is "0001-01-01T00:00:00Z"); lists are always
// arrays, "[]" when empty. Readers ignore unknown keys, and a missing key (or null) leaves the
// field at its zero value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/timefmt.h"

namespace kavel::api {

// The metadata of one stored agent session.
struct Session {
  std::string ID;              // "id": 16 lower-case hex digits, assigned by the server
  std::string Key;             // "key": agent|host|project|session id
  std::string Agent;           // "agent"
  std::string SessionID;       // "session_id"
  std::string Project;         // "project", omitted when empty
  std::string ProjectID;       // "project_id", omitted when empty
  std::string Repo;            // "repo", omitted when empty
  std::string Host;            // "host"
  std::string Title;           // "title", omitted when empty
  std::string Base;            // "base": "home" or "project"
  int64_t Files = 0;           // "files": number of files, as the client reports it
  int64_t Size = 0;            // "size": archive bytes, set by the server
  std::string SHA256;          // "sha256": archive digest, set by the server
  Time ModTime = kZeroTime;    // "mod_time"
  Time CreatedAt = kZeroTime;  // "created_at", set by the server
  Time UpdatedAt = kZeroTime;  // "updated_at", set by the server

  bool operator==(const Session&) const = default;
};

// Status words of a push.
inline constexpr const char* kStatusCreated = "created";
inline constexpr const char* kStatusUpdated = "updated";
inline constexpr const char* kStatusUnchanged = "unchanged";

// The reply to a session push.
struct PushResult {
  api::Session Session;  // "session": as stored after the push
  std::string Status;    // "status": kStatusCreated, kStatusUpdated or kStatusUnchanged

  bool operator==(const PushResult&) const = default;
};

// The public view of one access token; the secret is never part of it.
struct TokenInfo {
  std::string ID;              // "id": 8 lower-case hex digits
  std::string Name;            // "name"
  bool Admin = false;          // "admin"
  Time CreatedAt = kZeroTime;  // "created_at"

  bool operator==(const TokenInfo&) const = default;
};

// The reply to token creation: the keys of TokenInfo at the top level, then "token".
struct TokenCreated {
  TokenInfo Info;
  std::string Token;  // "token": the secret, shown only in this reply

  bool operator==(const TokenCreated&) const = default;
};

// Who the caller's token is.
struct Whoami {
  std::string Name;    // "name"
  bool Admin = false;  // "admin"

  bool operator==(const Whoami&) const = default;
};

// One file of a bundle.
struct BundleFile {
  std::string Path;    // "path": relative to the unit's directory, "/"-separated
  std::string SHA256;  // "sha256": names the blob holding the content
  int64_t Size = 0;    // "size"
  uint32_t Mode = 0;   // "mode": permission bits as a decimal number (420, 493)

  bool operator==(const BundleFile&) const = default;
};

// Name and description of one skill found in a bundle.
struct SkillMeta {
  std::string Path;         // "path": the SKILL.md inside the bundle
  std::string Name;         // "name"
  std::string Description;  // "description"

  bool operator==(const SkillMeta&) const = default;
};

// One version of a configuration unit.
struct Bundle {
  std::string Scope;              // "scope": "user", "project" or "org"
  std::string Agent;              // "agent"
  std::string Project;            // "project", omitted when empty
  std::string Name;               // "name"
  int64_t Version = 0;            // "version", set by the server
  int64_t Parent = 0;             // "parent": the version the push started from
  std::string Host;               // "host"
  std::string Author;             // "author"
  Time Created = kZeroTime;       // "created", set by the server
  std::vector<BundleFile> Files;  // "files"
  std::vector<SkillMeta> Skills;  // "skills"

  bool operator==(const Bundle&) const = default;
};

// The body of every error reply of the JSON API.
struct Error {
  std::string Message;  // "error"

  bool operator==(const Error&) const = default;
};

// Bodies without a record type of their own.

// POST /v1/tokens request.
struct TokenCreateRequest {
  std::string Name;    // "name"
  bool Admin = false;  // "admin", false when absent

  bool operator==(const TokenCreateRequest&) const = default;
};

// POST /v1/blobs/check request.
struct BlobCheckRequest {
  std::vector<std::string> Shas;  // "shas"

  bool operator==(const BlobCheckRequest&) const = default;
};

// POST /v1/blobs/check reply.
struct BlobCheckReply {
  std::vector<std::string> Missing;  // "missing", in request order

  bool operator==(const BlobCheckReply&) const = default;
};

// PUT /v1/blobs/{sha} reply.
struct BlobPutReply {
  std::string Sha;  // "sha"

  bool operator==(const BlobPutReply&) const = default;
};

// GET /v1/sessions?since=CURSOR reply: what changed in the caller's session list since the
// list that came with CURSOR. The list answers carry their cursor in the Kavel-Cursor header.
struct SessionChanges {
  std::string Cursor;                // "cursor": to ask with next time
  bool Full = false;                 // "full": the cursor was not usable; Sessions is the list
  std::vector<Session> Sessions;     // "sessions": created or updated since, newest first
  std::vector<std::string> Deleted;  // "deleted": ids no longer in the list since

  bool operator==(const SessionChanges&) const = default;
};

}  // namespace kavel::api
