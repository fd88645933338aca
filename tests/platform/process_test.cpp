/*
 * Tests runProcess, which runs an argument vector as a program, optionally in a given directory,
 * and returns standard output, standard error and the exit code. It also tests onPath, which
 * reports whether a program can be found. Failure to start, such as a bad directory, a missing
 * program or an empty vector, comes back as an error rather than as an exit code.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kavel {
namespace {

TEST(RunProcess, CapturesBothOutputsAndTheExitCode) {
  auto r = runProcess({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(RunProcess, ArgumentsAreNotInterpretedByAShell) {
  // With no shell involved, "$HOME", ";" and "*" reach printf unchanged; printf reuses its format
  // for each remaining argument.
  auto r = runProcess({"printf", "%s|", "a b", "$HOME", "; rm -rf /", "*"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$HOME|; rm -rf /|*|");
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, written alternately.
  auto r = runProcess({"sh", "-c",
                       "i=0; while [ $i -lt 200 ]; do head -c 4096 /dev/zero; "
                       "head -c 4096 /dev/zero >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 200u * 4096);
  EXPECT_EQ(r->err.size(), 200u * 4096);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(RunProcess, RunsInTheGivenDirectoryWithEmptyInput) {
  fs::TempDir tmp;
  // cat sees empty input and ends at once, so the only output is pwd's line.
  auto r = runProcess({"sh", "-c", "pwd; cat"}, tmp.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, tmp.path() + "\n");
  auto bad = runProcess({"true"}, tmp.path() + "/missing");
  ASSERT_FALSE(bad);
  // A directory that cannot be entered is reported as an error that names chdir.
  EXPECT_NE(bad.error().message().find("chdir"), std::string::npos);
}

TEST(RunProcess, SignalAndMissingProgram) {
  auto killed = runProcess({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  // Death by a signal gives -1 instead of an exit status.
  EXPECT_EQ(killed->exitCode, -1);
  auto missing = runProcess({"kavel-no-such-program-xyz"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"kavel-no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_FALSE(runProcess({}));
}

TEST(OnPath, FindsProgramsOnPath) {
  EXPECT_TRUE(onPath("sh"));
  EXPECT_FALSE(onPath("kavel-no-such-program-xyz"));
  EXPECT_FALSE(onPath(""));
  // A name containing a slash is accepted as a path of its own.
  EXPECT_TRUE(onPath("/bin/sh"));
}

}  // namespace
}  // namespace kavel
