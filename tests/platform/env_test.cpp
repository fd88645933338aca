#include "platform/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace kavel {
namespace {

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Env, GetEnvDistinguishesUnsetFromEmpty) {
  ScopedEnv a("KAVEL_TEST_EMPTY", "");
  ScopedEnv b("KAVEL_TEST_UNSET", nullptr);
  EXPECT_EQ(getEnv("KAVEL_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(getEnv("KAVEL_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(envOr("KAVEL_TEST_EMPTY", "fb"), "fb");
  EXPECT_EQ(envOr("KAVEL_TEST_UNSET", "fb"), "fb");
}

TEST(Env, ResolveHost) {
  {
    ScopedEnv h("KAVEL_HOST", "laptop");
    EXPECT_EQ(resolveHost(), "laptop");
  }
  ScopedEnv h("KAVEL_HOST", "");
  EXPECT_FALSE(hostName().empty());
  EXPECT_EQ(resolveHost(), hostName());
}

TEST(Env, UserDirectoriesFromXdgOrHome) {
  ScopedEnv home("HOME", "/home/tester");
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", "/xdg/config");
    ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
    EXPECT_EQ(*homeDir(), "/home/tester");
    EXPECT_EQ(*userConfigDir(), "/xdg/config");
    EXPECT_EQ(*userCacheDir(), "/home/tester/.cache");
  }
  ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(*userConfigDir(), "/home/tester/.config");
}

TEST(Env, CurrentDirKeepsTheLinkedPath) {
  fs::TempDir tmp;
  ASSERT_TRUE(fs::makeDirs(tmp.path() + "/real", 0755));
  ASSERT_EQ(::symlink((tmp.path() + "/real").c_str(), (tmp.path() + "/ln").c_str()), 0);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir((tmp.path() + "/ln").c_str()), 0);
  std::string viaLink, stale;
  {
    ScopedEnv pwd("PWD", (tmp.path() + "/ln/").c_str());
    viaLink = currentDir().value_or("");
  }
  {
    ScopedEnv pwd("PWD", "/");  // names another directory: ignored
    stale = currentDir().value_or("");
  }
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(viaLink, tmp.path() + "/ln");
  EXPECT_EQ(stale.substr(stale.size() - 5), "/real");
}

TEST(Errors, WrapKeepsKindAndSysErrorNamesTheCause) {
  Error e = sysError("open", "/x", ENOENT);
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  Error w = e.wrap("load config");
  EXPECT_TRUE(w.is(ErrorKind::NotFound));
  EXPECT_EQ(fmt::format("{}", w), "load config: open /x: no such file or directory");
  EXPECT_TRUE(sysError("write", "/y", EACCES).is(ErrorKind::IO));
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  Result<int> r = wrapErr(e, "step {}", 2);
  EXPECT_EQ(r.error().message(), "step 2: open /x: no such file or directory");
}

TEST(Log, LinesAndWarningsGoToStandardError) {
  testing::internal::CaptureStderr();
  log::setTimestamps(false);
  log::printf("error: {}", "boom");
  log::line("already ended\n");
  warnf("custom agents file is broken");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: boom\nalready ended\nwarning: custom agents file is broken\n");

  testing::internal::CaptureStderr();
  log::setTimestamps(true);
  log::line("pass done");
  log::setTimestamps(false);
  std::string stamped = testing::internal::GetCapturedStderr();
  // "2025/03/07 14:05:09 pass done\n"
  ASSERT_EQ(stamped.size(), 20u + 10u) << stamped;
  EXPECT_EQ(stamped[4], '/');
  EXPECT_EQ(stamped[13], ':');
  EXPECT_EQ(stamped.substr(19), " pass done\n");
}

}  // namespace
}  // namespace kavel
