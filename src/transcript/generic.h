// Internal to the transcript module: reading a message out of a JSON record of a format
// nobody described to us, by the member names most chat formats share. Used by the
// plain-text decoder for custom agents and as a fallback inside the agents' decoders.
#pragma once

#include <optional>
#include <string>

#include "transcript/json.h"
#include "transcript/transcript.h"

namespace kavel::transcript {

// A speaker name as the agents spell it ("human", "model", "gemini", "function" ...), or
// none when it names no speaker.
std::optional<Role> roleNamed(std::string_view name);

struct GenericMessage {
  Role role = Role::User;
  std::string time;
  std::string text;
  std::string tool;
};

// The message a record holds: a speaker (`role`, `type`, `author`, `sender`, or the `role`
// of a `message` object), a text (`content`, `text`, `parts`, `message` as text or as an
// object holding one of those) and, when it has one, a time (`timestamp`, `time`,
// `created_at`, `createdAt`, as text or a number since the epoch) and a tool name. None when
// the record lacks a speaker or a text.
std::optional<GenericMessage> genericMessage(dom::element record);

// The time member of a record in any of the spellings above, as RFC 3339, or "".
std::string recordTime(dom::element record);

}  // namespace kavel::transcript
