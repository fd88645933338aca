// The messages endpoint: GET /v1/sessions/{id}/messages decodes the stored archive of one of
// the caller's sessions into its messages and answers one page of them. Decoding reads the
// whole archive to count the messages but keeps only the page asked for, so a session of
// any size costs the memory of one page. Runs on a worker thread (it reads and decompresses
// the archive); shares nothing between requests.
#pragma once

#include <cstdint>
#include <string>

#include "server/http/message.h"
#include "server/store/backend.h"

namespace kavel::server {

// Paging of the messages endpoint.
inline constexpr int64_t kDefaultMessagesLimit = 200;
inline constexpr int64_t kMaxMessagesLimit = 1000;
// The text of one message in a reply is cut to this many bytes (on a character boundary).
inline constexpr size_t kMaxMessageText = 64 * 1024;

Response handleMessages(Backend& store, Request& req);

// Cuts text to at most `max` bytes without splitting a UTF-8 character; true when it cut.
bool cutText(std::string& text, size_t max);

}  // namespace kavel::server
