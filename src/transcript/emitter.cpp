/*
 * Numbers each kept message consecutively and stays stopped once the caller's callback has
 * returned false.
 */
#include "transcript/decoder.h"

namespace kavel::transcript {

bool Emitter::add(Role role, std::string time, std::string text, std::string tool) {
  if (stopped_) return false;
  // Dropped text takes no index, so the indices of kept messages have no gaps.
  if (tool.empty() && text.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  Message m;
  m.Index = next_++;
  m.role = role;
  m.Time = std::move(time);
  m.Text = std::move(text);
  m.Tool = std::move(tool);
  if (!emit_(std::move(m))) stopped_ = true;
  return !stopped_;
}

}  // namespace kavel::transcript
