// The names agents give a project's storage directory: Claude Code's munged path, the hex
// digests Gemini CLI and Cursor CLI use, and Cursor CLI's flattened path.

#include "agents/agents.h"
#include "agents/scan.h"
#include "platform/digest.h"
#include "platform/utf8.h"

namespace kavel::agents {
namespace {

bool isASCIIAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string MungeClaudePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    auto c = static_cast<unsigned char>(path[i]);
    if (isASCIIAlnum(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('-');
    char32_t cp;
    size_t len = decodeUTF8(path, i, cp);
    i += len > 0 ? len : 1;
  }
  return out;
}

std::string CursorProjectsName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return MungeClaudePath(path);
}

std::string GeminiProjectHash(std::string_view path) { return sha256Hex(path); }

std::string CursorProjectHash(std::string_view path) { return md5Hex(path); }

}  // namespace kavel::agents
