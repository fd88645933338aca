#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace kavel {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Error texts here start in lower case ("no such file or directory"); acronyms stay as they are.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::NotFound : ErrorKind::IO;
  if (path.empty()) return Error(kind, fmt::format("{}: {}", op, errnoText(err)));
  return Error(kind, fmt::format("{} {}: {}", op, path, errnoText(err)));
}

}  // namespace kavel
