/*
 * Reads environment variables and derives per-user paths from them, falling back to the password
 * database or fixed defaults. homeDir feeds xdgDir, which backs the config and cache directories.
 * resolveHost prefers $KAVEL_HOST when it is set, and currentDir uses $PWD only while it still
 * names the working directory.
 */
#include "platform/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/paths.h"

namespace kavel {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envOr(const char* name, std::string fallback) {
  auto v = getEnv(name);
  if (v && !v->empty()) return *v;
  return fallback;
}

Result<std::string> homeDir() {
  if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives a non-positive value when no limit is known, and 16384 bytes is then the
  // starting size. On ERANGE the loop below doubles the buffer until the entry fits.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return fail(ErrorKind::Other, "$HOME is not defined");
}

namespace {

Result<std::string> xdgDir(const char* var, const char* underHome) {
  // A relative value is ignored, and the default under the home directory is used instead.
  if (auto v = getEnv(var); v && paths::isAbs(*v)) return *v;
  auto home = homeDir();
  if (!home) return fail(ErrorKind::Other, "neither ${} nor $HOME are defined", var);
  return paths::join(*home, underHome);
}

}  // namespace

Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

std::string tempDir() { return envOr("TMPDIR", "/tmp"); }

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back, so the name stays NUL-terminated even when gethostname truncates
  // it.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return std::string(buf);
}

std::string resolveHost() {
  if (auto h = getEnv("KAVEL_HOST"); h && !h->empty()) return *h;
  return hostName();
}

Result<std::string> currentDir() {
  // $PWD keeps the path the user went through (links unresolved) when it still names the
  // working directory.
  struct stat dot;
  // "." is examined first so that $PWD can be compared with it by device and inode. A $PWD that
  // names a different directory falls through to getcwd.
  if (::stat(".", &dot) != 0) return fail(sysError("getwd", "", errno));
  if (auto pwd = getEnv("PWD"); pwd && paths::isAbs(*pwd)) {
    struct stat st;
    if (::stat(pwd->c_str(), &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return paths::clean(*pwd);
    }
  }
  std::vector<char> buf(PATH_MAX);
  // getcwd fails with ERANGE when the path does not fit in the buffer, so the buffer doubles until
  // it does.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(sysError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
  return paths::clean(buf.data());
}

}  // namespace kavel
