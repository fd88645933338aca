// The answers of the session list and of its change feed, written from the records the store
// keeps ready: the body refers to the shared records instead of copying them, so an answer
// of many sessions costs the server a list of pointers and the HTTP layer writes the records
// out in gathered writes. The bytes are those of encoding the same sessions as a reply.
#pragma once

#include <string>
#include <vector>

#include "server/http/message.h"
#include "server/store/backend.h"

namespace kavel::server {

// 200, a JSON array of the records ("[...]" and a line feed).
Response listReply(EncodedSessions sessions);
// The same answer with its whole body in one piece (see ListCache).
Response listReply(BodyPiece body);

// 200, {"cursor","full","sessions","deleted"} as api::SessionChanges encodes it.
Response changesReply(const std::string& cursor, bool full, EncodedSessions sessions,
                      const std::vector<std::string>& deleted);

}  // namespace kavel::server
