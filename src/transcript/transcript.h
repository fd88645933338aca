// A stored session read as a conversation: the session archive the server keeps (a gzip tar
// of the agent's own files) decoded into its messages, in order, by one decoder per agent
// format. Used by the messages API, the search index and `kavel show`.
//
// Decoding streams: the archive is read entry by entry and every transcript line by line,
// so a transcript of hundreds of megabytes is never held whole; a message is handed out as
// soon as it is complete. Malformed content (broken JSON lines, a truncated compressed
// rollout, a corrupt database, binary files) is skipped, never an error. Each call uses only
// its own state, so calls may run on different threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "platform/error.h"

namespace kavel::transcript {

// Who a message is from. A tool call is an Assistant message with Tool set (the assistant
// asked for it); what the tool answered is a Tool message with Tool set when the format
// names the tool. System is text the agent or its harness put into the conversation, and
// text whose speaker the format does not tell.
enum class Role { User, Assistant, Tool, System };

// "user", "assistant", "tool", "system".
std::string_view RoleName(Role r);

struct Message {
  int64_t Index = 0;  // 0-based position in the session, in order
  Role role = Role::User;
  std::string Time;  // RFC 3339 when the format has one, else ""
  std::string Text;  // plain text of the message
  std::string Tool;  // the tool's name for tool calls/results, else ""
};

// Decodes the session archive at archivePath (as the server stores it) of the given agent
// and calls emit for each message in order; emit returns false to stop early. Never fails on
// malformed content (skips what it does not understand, and ends quietly where a damaged
// archive stops); an error only when the archive cannot be opened or read at all. An agent
// without a decoder of its own (a custom agent) is read by the plain-text decoder.
Status DecodeArchive(const std::string& archivePath, std::string_view agent,
                     const std::function<bool(Message&&)>& emit);

// DecodeArchive over an archive already open (the server decodes the file it opened, so a
// push replacing the session meanwhile cannot mix two archives): the bytes `source` reads.
Status DecodeSource(const archive::Source& source, std::string_view agent,
                    const std::function<bool(Message&&)>& emit);

// The version of the decoders; raised whenever a decoder's output changes, so derived data
// (the search index) can re-decode sessions decoded by an older version.
inline constexpr int kDecoderVersion = 2;

}  // namespace kavel::transcript
