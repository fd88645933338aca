/*
 * Tests the client's configuration functions against a private temporary home: SaveConfig,
 * LoadConfig, Require, configPath/linksPath and SaveLinks/LoadLinks. The fixture clears every
 * variable that steers where the files live or overrides their values, so each test starts with an
 * empty home and no settings. Tests then set variables themselves, and TearDown puts the runner's
 * values back. Expected file contents are compared byte for byte, so they pin down key order,
 * two-space indentation and the absence of a trailing newline, along with the file and directory
 * permissions.
 */
#include "client/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::client {
namespace {

// Gives each test its own HOME and no KAVEL_* or XDG variables, and restores them after.
class ConfigTest : public ::testing::Test {
 protected:
  // Every variable that can move the config file or override its values. SetUp saves and unsets
  // each one, and TearDown restores it, so any further variable the code reads has to be listed
  // here or the tests will see the runner's value.
  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "KAVEL_CONFIG", "KAVEL_SERVER",
                                          "KAVEL_TOKEN"};

  void SetUp() override {
    for (const char* v : kVars) {
      // Only variables that were set are recorded, so TearDown can tell a variable that was unset
      // from one that was set to an empty string.
      if (const char* old = ::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVars) {
      if (auto it = saved_.find(v); it != saved_.end()) {
        ::setenv(v, it->second.c_str(), 1);
      } else {
        ::unsetenv(v);
      }
    }
  }

  // The location expected when neither KAVEL_CONFIG nor XDG_CONFIG_HOME is set, which is
  // HOME/.config/kavel/config.json.
  std::string defaultConfigPath() const {
    return paths::join({home_.path(), ".config", "kavel", "config.json"});
  }
  // Creates the directory with mode 0700 and the file with 0600, the same layout SaveConfig
  // produces. An ASSERT failing inside this void helper returns only from the helper, not from the
  // test.
  void writeConfigFile(std::string_view text) {
    ASSERT_TRUE(fs::makeDirs(paths::dir(defaultConfigPath()), 0700));
    ASSERT_TRUE(fs::writeFile(defaultConfigPath(), text, 0600));
  }
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits. When stat fails, the path is reported and the zeroed struct yields 0.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::TempDir home_;
  std::map<std::string, std::string> saved_;
};

// Saving merges into a readable existing file: server and token take the new values and move
// first, and unrelated keys such as redact and redact_allow survive in their original order.
TEST_F(ConfigTest, SaveKeepsTheOtherSettingsOfTheFile) {
  const std::string path = defaultConfigPath();
  ASSERT_TRUE(fs::makeDirs(paths::dir(path), 0700).has_value());
  ASSERT_TRUE(fs::writeFile(path,
                            "{\"token\": \"old\", \"redact\": \"off\", "
                            "\"redact_allow\": [\"kind:jwt\"], \"server\": \"http://old\"}",
                            0600)
                  .has_value());
  // SaveConfig returns the written path on success, so truthiness here means the save worked.
  ASSERT_TRUE(SaveConfig("http://new", "tok"));
  EXPECT_EQ(*fs::readFile(path),
            "{\n  \"server\": \"http://new\",\n  \"token\": \"tok\",\n  \"redact\": "
            "\"off\",\n  \"redact_allow\": [\n    \"kind:jwt\"\n  ]\n}");

  // A damaged file is replaced by the two values, as before.
  ASSERT_TRUE(fs::writeFile(path, "{not json", 0600).has_value());
  // An unparsable file offers nothing to merge, so only the two values are written.
  ASSERT_TRUE(SaveConfig("http://s", "t"));
  EXPECT_EQ(*fs::readFile(path), "{\n  \"server\": \"http://s\",\n  \"token\": \"t\"\n}");
}

// A first save creates the directory with mode 0700 and the file with 0600 under the temporary
// HOME.
TEST_F(ConfigTest, SaveWritesFourLinesPrivatelyAndLoadReadsThemBack) {
  auto path = SaveConfig("https://kavel.example", "tok-123");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, defaultConfigPath());
  EXPECT_EQ(*fs::readFile(*path),
            "{\n  \"server\": \"https://kavel.example\",\n  \"token\": \"tok-123\"\n}");
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(modeOf(paths::dir(*path)), 0700u);
  // Config compares by value, and no override variable is set here, so LoadConfig must return
  // exactly the saved pair.
  EXPECT_EQ(LoadConfig(), (Config{"https://kavel.example", "tok-123"}));

  // Saving again rewrites the whole file, a shorter value leaves no tail behind.
  ASSERT_TRUE(SaveConfig("http://a", ""));
  // An empty token is still written, as an empty string rather than being left out.
  EXPECT_EQ(*fs::readFile(*path), "{\n  \"server\": \"http://a\",\n  \"token\": \"\"\n}");
}

// Precedence runs from KAVEL_CONFIG, to XDG_CONFIG_HOME, to HOME/.config.
TEST_F(ConfigTest, PathsFollowTheEnvironment) {
  std::string xdg = paths::join(home_.path(), "xdg");
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  // links.json is resolved in the same directory as config.json.
  EXPECT_EQ(*configPath(), paths::join({xdg, "kavel", "config.json"}));
  EXPECT_EQ(*linksPath(), paths::join({xdg, "kavel", "links.json"}));

  // An empty XDG_CONFIG_HOME counts as unset.
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(*configPath(), defaultConfigPath());

  // A relative one cannot name a place; every operation that needs the path fails, except
  // LoadConfig, which never fails.
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // Both path functions return a failure value, tested as false, rather than an empty string.
  EXPECT_FALSE(configPath());
  EXPECT_FALSE(linksPath());
  EXPECT_FALSE(SaveConfig("http://s", "t"));
  EXPECT_FALSE(LoadLinks());
  // With no usable path, LoadConfig returns a default-constructed Config with both fields empty.
  EXPECT_EQ(LoadConfig(), Config{});

  // KAVEL_CONFIG names the file itself, of any name; links.json goes beside it.
  std::string custom = paths::join({home_.path(), "elsewhere", "my-settings"});
  ::setenv("KAVEL_CONFIG", custom.c_str(), 1);
  EXPECT_EQ(*configPath(), custom);
  EXPECT_EQ(*linksPath(), paths::join({home_.path(), "elsewhere", "links.json"}));
  // The save creates the missing "elsewhere" directory on its way.
  ASSERT_TRUE(SaveConfig("http://s", "t"));
  ASSERT_TRUE(SaveLinks({{"/p", "p"}}));
  EXPECT_TRUE(fs::isRegular(custom));
  EXPECT_TRUE(fs::isRegular(paths::join({home_.path(), "elsewhere", "links.json"})));
}

// Each row rewrites or removes the file and sets or unsets both variables, so no state carries
// over from one row to the next.
TEST_F(ConfigTest, EnvironmentOverridesEachFieldOnItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // config file content, none: no file
    std::optional<std::string> envServer, envToken;
    Config want;
  };
  const std::string file = R"({"server": "http://file", "token": "file-token"})";
  // Rows trace the field-by-field merge. In "server from env", server comes from KAVEL_SERVER and
  // token from the file. In "wrong types", the numeric server becomes "" while token "t" is kept.
  // A top level that is not an object contributes nothing.
  const Case cases[] = {
      {"file only", file, std::nullopt, std::nullopt, {"http://file", "file-token"}},
      {"env only", std::nullopt, "http://env", "env-token", {"http://env", "env-token"}},
      {"server from env", file, "http://env", std::nullopt, {"http://env", "file-token"}},
      {"token from env", file, std::nullopt, "env-token", {"http://file", "env-token"}},
      {"empty env is unset", file, "", "", {"http://file", "file-token"}},
      {"damaged file", "{not json", std::nullopt, std::nullopt, {}},
      {"damaged file, env fills",
       "{not json",
       "http://env",
       "env-token",
       {"http://env", "env-token"}},
      {"wrong types", R"({"server": 5, "token": "t"})", std::nullopt, std::nullopt, {"", "t"}},
      {"not an object", R"(["http://x"])", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::removeFile(defaultConfigPath());
    if (c.file) writeConfigFile(*c.file);
    if (c.envServer)
      ::setenv("KAVEL_SERVER", c.envServer->c_str(), 1);
    else
      ::unsetenv("KAVEL_SERVER");
    if (c.envToken)
      ::setenv("KAVEL_TOKEN", c.envToken->c_str(), 1);
    else
      ::unsetenv("KAVEL_TOKEN");
    EXPECT_EQ(LoadConfig(), c.want);
  }
}

// Require succeeds only when both server and token are non-empty after the file and the
// environment are merged.
TEST_F(ConfigTest, RequireNeedsBothValues) {
  auto notLoggedIn = Require();
  ASSERT_FALSE(notLoggedIn);
  EXPECT_EQ(notLoggedIn.error().message(),
            "not logged in: run `kavel login <server-url> --token <token>` or set KAVEL_SERVER "
            "and KAVEL_TOKEN");

  // A server without a token is not enough, nor a damaged file.
  writeConfigFile(R"({"server": "http://file"})");
  EXPECT_FALSE(Require());
  writeConfigFile("garbage");
  auto damaged = Require();
  ASSERT_FALSE(damaged);
  // kNotLoggedIn is the message checked literally above, so a damaged file is reported as "not
  // logged in", not as a parse error.
  EXPECT_EQ(damaged.error().message(), kNotLoggedIn);

  // Both from the environment: a client with the trailing slashes removed, and nothing on
  // disk is touched.
  (void)fs::removeAll(paths::join(home_.path(), ".config"));
  ::setenv("KAVEL_SERVER", "http://env.example:8080//", 1);
  ::setenv("KAVEL_TOKEN", "env-token", 1);
  // With both values taken from the environment, Require builds a client without reading or
  // creating any config directory.
  auto c = Require();
  ASSERT_TRUE(c) << c.error().message();
  // Both trailing slashes are stripped, leaving scheme, host and port.
  EXPECT_EQ(c->base(), "http://env.example:8080");
  EXPECT_EQ(c->token(), "env-token");
  // Confirms that the .config directory removed above was not recreated.
  EXPECT_FALSE(fs::exists(paths::join(home_.path(), ".config")));
}

TEST_F(ConfigTest, LinksRoundTripInTheirOwnOrder) {
  // A missing links file loads as an empty list, not as an error.
  auto missing = LoadLinks();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  auto path = SaveLinks({});
  ASSERT_TRUE(path);
  // An empty list is written compactly as "[]", while a non-empty one is pretty-printed below.
  EXPECT_EQ(*fs::readFile(*path), "[]");
  EXPECT_EQ(modeOf(*path), 0600u);

  // Order and duplicates are kept; empty values are still written.
  std::vector<Link> links = {
      {"/work/b", "beta"}, {"/work/a", "alpha"}, {"/work/b", "beta"}, {"", ""}};
  // No deduplication or sorting is applied, and empty strings are written as they are.
  ASSERT_TRUE(SaveLinks(links));
  EXPECT_EQ(*fs::readFile(*path),
            "[\n  {\n    \"dir\": \"/work/b\",\n    \"project_id\": \"beta\"\n  },\n"
            "  {\n    \"dir\": \"/work/a\",\n    \"project_id\": \"alpha\"\n  },\n"
            "  {\n    \"dir\": \"/work/b\",\n    \"project_id\": \"beta\"\n  },\n"
            "  {\n    \"dir\": \"\",\n    \"project_id\": \"\"\n  }\n]");
  auto loaded = LoadLinks();
  ASSERT_TRUE(loaded);
  // Link compares by value, so the loaded list must match element by element, in the same order.
  EXPECT_EQ(*loaded, links);
}

TEST_F(ConfigTest, LinksFileContentsThatLoadOrFail) {
  struct Case {
    const char* content;
    bool ok;
    std::vector<Link> want;
  };
  // JSON null and [] give no links, unknown keys are ignored, and a missing project_id becomes "".
  // A cut-short array, a bare object, a wrong-typed field or a non-object element all fail with
  // ErrorKind::Invalid.
  const Case cases[] = {
      {"null", true, {}},
      {"[]", true, {}},
      {R"([{"dir": "/x", "project_id": "x", "extra": 1}])", true, {{"/x", "x"}}},
      {R"([{"dir": "/x"}])", true, {{"/x", ""}}},
      {"[", false, {}},
      {R"({"dir": "/x"})", false, {}},
      {R"([{"dir": 7}])", false, {}},
      {R"(["/x"])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Saving an empty list first ensures the directory exists, so the raw write on the next line
    // can succeed.
    ASSERT_TRUE(SaveLinks({}));
    ASSERT_TRUE(fs::writeFile(*linksPath(), c.content, 0600));
    auto links = LoadLinks();
    ASSERT_EQ(links.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*links, c.want);
    } else {
      EXPECT_TRUE(links.error().is(ErrorKind::Invalid)) << links.error().message();
    }
  }
}

TEST_F(ConfigTest, WriteFailuresAreReturned) {
  // The config "directory" is a regular file: it cannot be created.
  std::string blocker = paths::join(home_.path(), "blocker");
  ASSERT_TRUE(fs::writeFile(blocker, "x", 0600));
  // The parent of this path is a regular file, so creating the config directory must fail.
  std::string cfg = paths::join(blocker, "config.json");
  ::setenv("KAVEL_CONFIG", cfg.c_str(), 1);
  EXPECT_FALSE(SaveConfig("http://s", "t"));
  // SaveLinks fails too, because links.json is resolved inside the same blocked directory.
  EXPECT_FALSE(SaveLinks({}));
  // An unreadable links file (here: a directory) is an error, unlike a missing one.
  ::setenv("KAVEL_CONFIG", paths::join(home_.path(), "config.json").c_str(), 1);
  // KAVEL_CONFIG now points at HOME, so LoadLinks looks for HOME/links.json, finds a directory and
  // fails to read it.
  ASSERT_TRUE(fs::makeDirs(paths::join(home_.path(), "links.json"), 0700));
  EXPECT_FALSE(LoadLinks());
}

}  // namespace
}  // namespace kavel::client
