// The background service through a stand-in systemctl and through the detached child.
#include "service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "service/detached.h"
#include "service/unit.h"

namespace kavel::service {
namespace {

// Points HOME, the XDG directories and PATH into a temporary directory and restores them.
class ServiceEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "PATH"}) {
      saved_.emplace_back(name, getEnv(name));
    }
    home_ = paths::join(tmp_.path(), "home");
    bin_ = paths::join(tmp_.path(), "bin");
    ASSERT_TRUE(fs::makeDirs(home_, 0700));
    ASSERT_TRUE(fs::makeDirs(bin_, 0755));
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    // Only the stand-ins are on the search path: the real systemctl must not answer.
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    (void)fallbackStop();
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

  // A systemctl that records each call's arguments in calls.log, answers show-environment
  // with showRc, prints "active" for is-active and fails `failVerb` with output "boom".
  void fakeSystemctl(int showRc, const std::string& failVerb = "none") {
    std::string script = fmt::format(
        "#!/bin/sh\n"
        "echo \"$*\" >> '{}/calls.log'\n"
        "case \"$2\" in\n"
        "  show-environment) exit {} ;;\n"
        "  is-active) echo '  active  '; exit 3 ;;\n"
        "  {}) echo boom; exit 4 ;;\n"
        "esac\n"
        "exit 0\n",
        tmp_.path(), showRc, failVerb);
    ASSERT_TRUE(fs::writeFile(paths::join(bin_, "systemctl"), script, 0755));
  }
  // The recorded calls other than the show-environment probes.
  std::string calls() {
    auto text = fs::readFile(paths::join(tmp_.path(), "calls.log"));
    std::string out;
    for (auto& line : split(text.value_or(""), '\n')) {
      if (!line.empty() && line != "--user show-environment") out += line + "\n";
    }
    return out;
  }
  std::string unitPath() { return paths::join(home_, ".config/systemd/user/kavel.service"); }
  std::string cacheDir() { return paths::join(home_, ".cache/kavel"); }

  // A stand-in daemon: a script that logs its argument and idles (its command line keeps the
  // "daemon" argument, as the real one does).
  std::string fakeDaemon() {
    std::string exe = paths::join(tmp_.path(), "fake kavel");
    EXPECT_TRUE(fs::writeFile(
        exe, "#!/bin/sh\necho \"started $1\"\nwhile :; do /bin/sleep 0.1; done\n", 0755));
    return exe;
  }

  fs::TempDir tmp_;
  std::string home_, bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Polls until cond holds or two seconds pass.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

bool alive(pid_t pid) {
  // Reap it if it is our child (the detached child is, inside this test process).
  (void)waitpid(pid, nullptr, WNOHANG);
  return kill(pid, 0) == 0;
}

TEST(UnitText, LinesAndExecutablePath) {
  EXPECT_EQ(unitText("/usr/local/bin/kavel"),
            "[Unit]\n"
            "Description=kavel session sync\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/local/bin/kavel daemon\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(UnitText, ExecStartPathReadsBackAsThePath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/opt/kavel-0.4/bin/kavel", "/opt/kavel-0.4/bin/kavel"},
      {"/home/a b/bin/kavel", "\"/home/a b/bin/kavel\""},
      {"/x/50%/kavel", "/x/50%%/kavel"},
      {"/x/it's \"q\"\\k", "\"/x/it's \\\"q\\\"\\\\k\""},
      {"/x/tab\there", "\"/x/tab\\x09here\""},
      {"/x/\xc3\xa9t\xc3\xa9/kavel", "/x/\xc3\xa9t\xc3\xa9/kavel"},
  };
  for (const auto& c : cases) EXPECT_EQ(execStartPath(c.path), c.want) << c.path;
}

TEST_F(ServiceEnv, RunReportsCommandCauseAndOutput) {
  fakeSystemctl(0, "restart");
  auto st = run("systemctl", {"--user", "restart", "kavel.service"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl --user restart kavel.service: exit status 4: boom");
  EXPECT_TRUE(run("systemctl", {"--user", "daemon-reload"}));
  EXPECT_FALSE(run("no-such-program-here", {"x"}));
}

TEST_F(ServiceEnv, HasUserSystemdNeedsProgramAndManager) {
  EXPECT_FALSE(hasUserSystemd());  // no systemctl on this PATH
  fakeSystemctl(1);
  EXPECT_FALSE(hasUserSystemd());
  fakeSystemctl(0);
  EXPECT_TRUE(hasUserSystemd());
}

TEST_F(ServiceEnv, SystemdInstallStatusRestartUninstall) {
  fakeSystemctl(0);
  ASSERT_TRUE(Install());
  auto unit = fs::readFile(unitPath());
  ASSERT_TRUE(unit);
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*unit, unitText(*exe));
  EXPECT_EQ(fs::stat(unitPath())->mode & 0777, 0644u);
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable --now kavel.service\n");

  // The state word is read whatever the exit status is.
  EXPECT_EQ(Status(), "systemd (user): active");

  ASSERT_TRUE(Restart());
  ASSERT_TRUE(Uninstall());
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_EQ(calls(),
            "--user daemon-reload\n--user enable --now kavel.service\n--user is-active "
            "kavel.service\n--user restart kavel.service\n--user disable --now "
            "kavel.service\n--user daemon-reload\n");
  EXPECT_FALSE(fs::exists(paths::join(cacheDir(), "daemon.pid")));
}

TEST_F(ServiceEnv, SystemdFailuresOfInstallAndRestartAreReturnedOfStopIgnored) {
  fakeSystemctl(0, "enable");
  auto st = Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "systemctl --user enable --now kavel.service: exit status 4: boom");

  fakeSystemctl(0, "restart");
  EXPECT_FALSE(Restart());

  fakeSystemctl(0, "disable");
  EXPECT_TRUE(Uninstall());
  EXPECT_FALSE(fs::exists(unitPath()));
}

TEST_F(ServiceEnv, SystemdWithoutUnitUsesThePidFileWay) {
  fakeSystemctl(0);
  EXPECT_EQ(Status(), "background process: not running");
  EXPECT_TRUE(Uninstall());
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceEnv, RunningPidRejectsGarbageAndDeadProcesses) {
  auto pidFile = paths::join(cacheDir(), "daemon.pid");
  EXPECT_FALSE(runningPid());  // no file

  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);

  ASSERT_TRUE(fs::makeDirs(cacheDir(), 0700));
  for (const std::string& text : std::vector<std::string>{
           "", "garbage", "0", "-5", "12abc", "1.5", "99999999999999", std::to_string(dead),
           // alive, but not a daemon: this test program
           std::to_string(getpid())}) {
    ASSERT_TRUE(fs::writeFile(pidFile, text, 0600));
    EXPECT_FALSE(runningPid()) << text;
    EXPECT_EQ(fallbackStatus(), "background process: not running") << text;
  }
}

TEST_F(ServiceEnv, DetachedChildStartsOnceAndStops) {
  auto exe = fakeDaemon();
  ASSERT_TRUE(fallbackSpawn(exe));

  auto pidText = fs::readFile(paths::join(cacheDir(), "daemon.pid"));
  ASSERT_TRUE(pidText);
  pid_t pid = std::stoi(*pidText);
  EXPECT_EQ(std::to_string(pid), *pidText);  // no line break
  EXPECT_EQ(fs::stat(paths::join(cacheDir(), "daemon.pid"))->mode & 0777, 0600u);
  EXPECT_EQ(fs::stat(cacheDir())->mode & 0777, 0700u);
  EXPECT_TRUE(eventually([&] {
    auto log = fs::readFile(paths::join(cacheDir(), "daemon.log"));
    return log && *log == "started daemon\n";
  }));
  EXPECT_EQ(fs::stat(paths::join(cacheDir(), "daemon.log"))->mode & 0777, 0600u);

  // A new session: the child leads it and has no controlling terminal.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(runningPid(), std::optional<pid_t>(pid));
  EXPECT_EQ(Status(), fmt::format("background process: running (pid {})", pid));

  // A second start finds it running and starts nothing.
  ASSERT_TRUE(fallbackSpawn(exe));
  EXPECT_EQ(*fs::readFile(paths::join(cacheDir(), "daemon.pid")), *pidText);

  ASSERT_TRUE(Uninstall());
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(fs::exists(paths::join(cacheDir(), "daemon.pid")));
  EXPECT_EQ(Status(), "background process: not running");
}

TEST_F(ServiceEnv, StalePidFileIsReplacedAndRestartSwapsTheProcess) {
  auto exe = fakeDaemon();
  ASSERT_TRUE(fs::makeDirs(cacheDir(), 0700));
  ASSERT_TRUE(fs::writeFile(paths::join(cacheDir(), "daemon.pid"), "garbage", 0600));
  ASSERT_TRUE(fallbackSpawn(exe));
  auto first = runningPid();
  ASSERT_TRUE(first);

  // Restart through the detached way (no systemd here): stop the old, start a new one.
  ASSERT_TRUE(fallbackStop());
  ASSERT_TRUE(fallbackSpawn(exe));
  auto second = runningPid();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(eventually([&] { return !alive(*first); }));
}

}  // namespace
}  // namespace kavel::service
