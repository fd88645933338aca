#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

namespace kavel {
namespace {

using Args = std::vector<std::string>;

struct AgentsFlags {
  FlagSet fs{"agents"};
  std::string agent, project;
  bool all = false;
  int64_t mb = 0;
  Duration every{};
  AgentsFlags() {
    fs.stringVar(&agent, "agent", "", "comma-separated agents to scan (default: all)");
    fs.stringVar(&project, "project", "", "project directory (default: current directory)");
    fs.boolVar(&all, "all-projects", false, "scan sessions from every project");
    fs.intVar(&mb, "max-upload-mb", 200, "max session archive size in MB");
    fs.durationVar(&every, "interval", std::chrono::seconds(30), "sync interval");
  }
};

TEST(Flags, DefaultsAreAssignedAtDefinition) {
  AgentsFlags f;
  EXPECT_EQ(f.mb, 200);
  EXPECT_EQ(f.every, std::chrono::seconds(30));
  ASSERT_TRUE(f.fs.tryParse(Args{}));
  EXPECT_FALSE(f.fs.isSet("max-upload-mb"));
  EXPECT_TRUE(f.fs.args().empty());
}

TEST(Flags, ValueFormsAndDashes) {
  AgentsFlags f;
  Args args{"-agent",     "claude", "--project=/p", "--all-projects", "-max-upload-mb=0x10",
            "--interval", "1m30s",  "rest",         "-agent",         "x"};
  ASSERT_TRUE(f.fs.tryParse(args));
  EXPECT_EQ(f.agent, "claude");
  EXPECT_EQ(f.project, "/p");
  EXPECT_TRUE(f.all);
  EXPECT_EQ(f.mb, 16);
  EXPECT_EQ(f.every, std::chrono::seconds(90));
  // Parsing stops at the first argument that is not a flag.
  EXPECT_EQ(f.fs.args(), (Args{"rest", "-agent", "x"}));
  EXPECT_TRUE(isFlagSet(f.fs, "agent"));
  EXPECT_FALSE(isFlagSet(f.fs, "help"));
}

TEST(Flags, SwitchesTakeNoValueButAcceptExplicitOnes) {
  AgentsFlags f;
  ASSERT_TRUE(f.fs.tryParse(Args{"--all-projects=false", "true"}));
  EXPECT_FALSE(f.all);
  EXPECT_TRUE(f.fs.isSet("all-projects")) << "explicitly given, even if equal to the default";
  EXPECT_EQ(f.fs.args(), Args{"true"});
}

TEST(Flags, DoubleDashEndsFlagsAndSingleDashIsAnArgument) {
  AgentsFlags a;
  ASSERT_TRUE(a.fs.tryParse(Args{"--agent=x", "--", "--project", "p"}));
  EXPECT_EQ(a.fs.args(), (Args{"--project", "p"}));
  EXPECT_EQ(a.project, "");
  AgentsFlags b;
  ASSERT_TRUE(b.fs.tryParse(Args{"-", "--agent=x"}));
  EXPECT_EQ(b.fs.args(), (Args{"-", "--agent=x"}));
  EXPECT_EQ(b.agent, "");
}

TEST(Flags, ValueMayLookLikeAFlag) {
  AgentsFlags f;
  ASSERT_TRUE(f.fs.tryParse(Args{"--agent", "-weird"}));
  EXPECT_EQ(f.agent, "-weird");
}

TEST(Flags, ErrorsNameTheProblem) {
  const std::pair<Args, const char*> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---agent"}, "bad flag syntax: ---agent"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--agent"}, "flag needs an argument: -agent"},
      {{"--all-projects=maybe"}, "invalid boolean value \"maybe\" for -all-projects: parse error"},
      {{"--max-upload-mb", "ten"}, "invalid value \"ten\" for flag -max-upload-mb: parse error"},
      {{"--max-upload-mb=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-upload-mb: value out of range"},
      {{"--interval=5"}, "invalid value \"5\" for flag -interval: parse error"},
  };
  for (const auto& [args, want] : cases) {
    AgentsFlags f;
    auto st = f.fs.tryParse(args);
    ASSERT_FALSE(st) << args[0];
    EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
    EXPECT_EQ(st.error().message(), want);
    EXPECT_FALSE(f.fs.helpRequested());
  }
}

TEST(Flags, HelpIsReportedNotFailed) {
  for (const char* h : {"-h", "--help", "-help", "--h"}) {
    AgentsFlags f;
    EXPECT_FALSE(f.fs.tryParse(Args{h}));
    EXPECT_TRUE(f.fs.helpRequested()) << h;
  }
}

TEST(Flags, IntegersInEveryGoBase) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},     {"-12", -12},  {"+7", 7},    {"010", 8},    {"0o17", 15},
      {"0b101", 5}, {"0XfF", 255}, {"1_000", 0}, {"0x_1F", 31}, {"-9223372036854775808", INT64_MIN},
  };
  for (auto [text, want] : cases) {
    AgentsFlags f;
    auto st = f.fs.tryParse(Args{std::string("--max-upload-mb=") + text});
    if (std::string(text) == "1_000") {  // "_" only after a base prefix
      EXPECT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st) << text << ": " << st.error().message();
    EXPECT_EQ(f.mb, want) << text;
  }
}

std::string capturedUsage(const FlagSet& fs) {
  testing::internal::CaptureStderr();
  fs.usage();
  return testing::internal::GetCapturedStderr();
}

TEST(Flags, DefaultUsageIsGoStyle) {
  AgentsFlags f;
  bool v = false;
  f.fs.boolVar(&v, "v", false, "verbose");
  std::string name;
  f.fs.stringVar(&name, "name", "admin", "a `label` for the token");
  EXPECT_EQ(capturedUsage(f.fs),
            "Usage of agents:\n"
            "  -agent string\n"
            "    \tcomma-separated agents to scan (default: all)\n"
            "  -all-projects\n"
            "    \tscan sessions from every project\n"
            "  -interval duration\n"
            "    \tsync interval (default 30s)\n"
            "  -max-upload-mb int\n"
            "    \tmax session archive size in MB (default 200)\n"
            "  -name label\n"
            "    \ta label for the token (default \"admin\")\n"
            "  -project string\n"
            "    \tproject directory (default: current directory)\n"
            "  -v\tverbose\n");
}

TEST(Flags, CustomUsageReplacesTheDefault) {
  AgentsFlags f;
  f.fs.setUsage([] { std::fputs("usage: kavel agents [flags]\n", stderr); });
  EXPECT_EQ(capturedUsage(f.fs), "usage: kavel agents [flags]\n");
}

TEST(Flags, ParseReportsABadFlagAsUsageAndHelpAsHelpAfterPrintingThem) {
  struct Case {
    Args args;
    std::optional<ErrorKind> kind;  // none: parsed
    std::string printed;            // the start of what went to standard error
  };
  const Case cases[] = {
      {{"--bogus"}, ErrorKind::Usage, "flag provided but not defined: -bogus\nUsage of agents:\n"},
      {{"--agent"}, ErrorKind::Usage, "flag needs an argument: -agent\nUsage of agents:\n"},
      {{"-h"}, ErrorKind::Help, "Usage of agents:\n  -agent string"},
      {{"--agent=a"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    AgentsFlags f;
    testing::internal::CaptureStderr();
    auto st = f.fs.parse(c.args);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.kind) {
      ASSERT_FALSE(st.has_value()) << c.args[0];
      EXPECT_TRUE(st.error().is(*c.kind)) << c.args[0];
    } else {
      EXPECT_TRUE(st.has_value()) << c.args[0];
    }
    EXPECT_TRUE(err.starts_with(c.printed)) << c.args[0] << ": " << err;
  }
}

TEST(Flags, UsageFailurePrintsTheUsage) {
  AgentsFlags f;
  testing::internal::CaptureStderr();
  auto st = f.fs.usageFailure();
  EXPECT_TRUE(st.error().is(ErrorKind::Usage));
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("Usage of agents:\n"));
}

TEST(Flags, HelpOnlyAnswersTheHelpWordsAndLeavesEverythingElse) {
  // For commands without flags: only a first argument asking for help is taken.
  struct Case {
    Args args;
    bool help;
  };
  const Case cases[] = {
      {{"-h"}, true},    {{"--h"}, true},      {{"-help"}, true},    {{"--help", "x"}, true},
      {{}, false},       {{"x", "-h"}, false}, {{"--bogus"}, false}, {{"-hh"}, false},
      {{"---h"}, false}, {{"-"}, false},       {{"h"}, false},       {{"help"}, false},
  };
  for (const auto& c : cases) {
    FlagSet fs("stop");
    fs.setUsage([] { std::fputs("usage: kavel stop\n", stderr); });
    testing::internal::CaptureStderr();
    auto st = fs.helpOnly(c.args);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    if (c.help) {
      ASSERT_FALSE(st.has_value()) << what;
      EXPECT_TRUE(st.error().is(ErrorKind::Help)) << what;
      EXPECT_EQ(err, "usage: kavel stop\n") << what;
    } else {
      EXPECT_TRUE(st.has_value()) << what;
      EXPECT_EQ(err, "") << what;
    }
  }
}

}  // namespace
}  // namespace kavel
