// Environment variables and the standard per-user directories.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace kavel {

// The value, or nullopt when unset. An empty value is returned as "".
std::optional<std::string> getEnv(const char* name);
// The value when set and not empty, else fallback.
std::string envOr(const char* name, std::string fallback);

// $HOME, else the password database; error when neither gives one.
Result<std::string> homeDir();
// $XDG_CONFIG_HOME when absolute, else HOME/.config.
Result<std::string> userConfigDir();
// $XDG_CACHE_HOME when absolute, else HOME/.cache.
Result<std::string> userCacheDir();
// $TMPDIR, else /tmp.
std::string tempDir();
// The operating system's host name, or "unknown" when it is empty or cannot be read.
std::string hostName();

}  // namespace kavel

namespace kavel {

// The name this machine's sessions are stored under: $KAVEL_HOST when set and not empty,
// else the host name, else "unknown".
std::string resolveHost();
// The working directory, absolute and lexically cleaned; symbolic links are not resolved.
Result<std::string> currentDir();

}  // namespace kavel
