// Small helpers for building agents' storage trees inside a temporary home.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents::testing {

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes a file, creating its parent directories.
inline void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs::makeDirs(paths::dir(path), 0755).has_value()) << path;
  ASSERT_TRUE(fs::writeFile(path, data, 0644).has_value()) << path;
}

inline void makeDir(const std::string& path) {
  ASSERT_TRUE(fs::makeDirs(path, 0755).has_value()) << path;
}

inline void symlinkTo(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Seconds since the Unix epoch as a Time.
inline Time unixTime(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

inline void setMtime(const std::string& path, int64_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// A temporary home with no custom agents file and every agent's home at its default place,
// so that nothing of the machine's own user leaks in.
class HomeFixture : public ::testing::Test {
 protected:
  HomeFixture()
      : agentsFile_("KAVEL_AGENTS", paths::join(tmp_.path(), "agents.json")),
        dataHome_("XDG_DATA_HOME", std::nullopt),
        codexHome_("CODEX_HOME", std::nullopt),
        codexSqliteHome_("CODEX_SQLITE_HOME", std::nullopt),
        configHome_("XDG_CONFIG_HOME", std::nullopt),
        claudeHome_("CLAUDE_CONFIG_DIR", std::nullopt),
        geminiHome_("GEMINI_CLI_HOME", std::nullopt),
        cursorHome_("CURSOR_CONFIG_DIR", std::nullopt) {}

  std::string home() const { return paths::join(tmp_.path(), "home"); }
  std::string at(std::string_view rel) const { return paths::join(home(), rel); }
  std::string agentsFile() const { return paths::join(tmp_.path(), "agents.json"); }

  fs::TempDir tmp_;
  ScopedEnv agentsFile_;
  ScopedEnv dataHome_;
  ScopedEnv codexHome_;
  ScopedEnv codexSqliteHome_;
  // The agents' homes stay at their default places unless a test moves them.
  ScopedEnv configHome_;
  ScopedEnv claudeHome_;
  ScopedEnv geminiHome_;
  ScopedEnv cursorHome_;
};

// The sum of the files' sizes: what a detector that takes sizes reports as Bytes.
inline int64_t totalSize(const std::vector<std::string>& files) {
  int64_t total = 0;
  for (const auto& f : files) total += static_cast<int64_t>(std::filesystem::file_size(f));
  return total;
}

// The session ids of a list, in order.
inline std::vector<std::string> ids(const std::vector<LocalSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.SessionID);
  return out;
}

}  // namespace kavel::agents::testing
