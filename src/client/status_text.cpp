/*
 * Formats a reply status for error messages, preferring the standard phrase over the one the
 * server sent.
 */
#include "client/status_text.h"

#include <fmt/format.h>

#include "platform/http_status.h"

namespace kavel::client {

std::string statusLine(int code, std::string_view fallback) {
  std::string_view phrase = httpStatusText(code);
  if (phrase.empty()) phrase = fallback;
  if (phrase.empty()) return fmt::format("{}", code);
  return fmt::format("{} {}", code, phrase);
}

}  // namespace kavel::client
