#include "platform/owned_temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "platform/file.h"
#include "platform/fs.h"

namespace kavel {
namespace {

// The id of a process that has come and gone.
pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  auto entries = fs::listDir(dir);
  EXPECT_TRUE(entries);
  for (const auto& e : *entries) out.insert(e.name);
  return out;
}

TEST(OwnedTemp, NameCarriesThePrefixTheProcessAndRandomHex) {
  auto a = ownedTempName(".kavel-");
  auto b = ownedTempName(".kavel-");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(
      std::regex_match(*a, std::regex("\\.kavel-" + std::to_string(::getpid()) + "-[0-9a-f]{16}")))
      << *a;
  EXPECT_NE(*a, *b);
}

// Only names of the exact shape whose process is gone are removed: a live writer's file,
// this process's own, other prefixes and near misses all stay.
TEST(OwnedTemp, OnlyLeftoversOfGoneProcessesAreRemoved) {
  fs::TempDir dir;
  const std::string dead = std::to_string(deadPid());
  const std::string hex = "0123456789abcdef";
  const std::set<std::string> removed = {".kavel-" + dead + "-" + hex,
                                         ".kavel-" + dead + "-fedcba9876543210"};
  const std::set<std::string> kept = {
      ".kavel-1-" + hex,                                   // pid 1 is always running
      ".kavel-" + std::to_string(::getpid()) + "-" + hex,  // this process is writing it
      ".kavel-restore-" + dead + "-" + hex,                // another prefix's name
      ".kavel-" + dead + "-" + hex + ".md",                // longer
      ".kavel-" + dead + "-0123456789abcde",               // shorter
      ".kavel-" + dead + "-0123456789ABCDEF",              // not lower-case hex
      ".kavel-x" + dead + "-" + hex,                       // no number
      ".kavel--" + hex,                                    // no number at all
      ".kavel-0-" + hex,                                   // no process has id 0
      "SKILL.md",
  };
  for (const auto& set : {removed, kept}) {
    for (const auto& name : set) {
      ASSERT_TRUE(fs::writeFile(dir.path() + "/" + name, "x", 0600)) << name;
    }
  }
  fs::File d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(d.fd(), 0);
  removeOrphanedTemps(d.fd(), ".kavel-");
  EXPECT_EQ(namesIn(dir.path()), kept);
}

}  // namespace
}  // namespace kavel
