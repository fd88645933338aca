/*
 * Decides whether an archive entry name stays below its base once cleaned.
 */
#include "archive/archive.h"
#include "platform/paths.h"

namespace kavel::archive {

bool isLocalName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // The check is lexical only; links are not considered.
  std::string cleaned = paths::clean(name);
  return cleaned != ".." && !cleaned.starts_with("../");
}

}  // namespace kavel::archive
