// The messages of a stored session, read from the server's messages endpoint one page at a
// time. Used by `kavel show`; as every client call, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/records.h"
#include "client/client.h"

namespace kavel::client {

// One message of a stored session as the messages endpoint gives it.
struct SessionMessage {
  int64_t Index = 0;
  std::string Role;  // "user", "assistant", "tool" or "system"
  std::string Time;  // RFC 3339, or "" when the agent's format has none
  std::string Text;
  std::string Tool;        // the tool's name for tool calls and results, else ""
  bool Truncated = false;  // Text was cut by the server
};

// One page of a session's messages: the session, how many messages it has in all, and the
// messages of the page in order.
struct MessagesPage {
  api::Session Session;
  int64_t Total = 0;
  std::vector<SessionMessage> Messages;
};

// GET /v1/sessions/{id}/messages: the messages from index `offset` on, at most `limit` of
// them (the server caps it at 1000). `id` is a full session id or an unambiguous prefix.
Result<MessagesPage> Messages(Client& c, const std::string& id, int64_t offset, int64_t limit);

}  // namespace kavel::client
