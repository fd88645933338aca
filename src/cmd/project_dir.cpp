/*
 * Turns a command's project-directory option into a path: an absolute form of the given directory,
 * or the working directory when none is given, with scanProject also allowing "" for all projects.
 */
#include "cmd/project_dir.h"

#include "platform/env.h"
#include "platform/paths.h"

namespace kavel::cmd {

Result<std::string> resolveProject(std::string_view dir) {
  if (dir.empty()) return currentDir();
  return paths::abs(dir);
}

Result<std::string> scanProject(std::string_view dir, bool allProjects) {
  if (dir.empty() && allProjects) return std::string();
  return resolveProject(dir);
}

}  // namespace kavel::cmd
