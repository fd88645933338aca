/*
 * Tests how the daemon is put together and its environment switches. skillsEnabled and
 * skillsDebounce read KAVEL_SYNC_SKILLS and KAVEL_SKILLS_DEBOUNCE. New loads sync state from the
 * file named by KAVEL_STATE and, when skills are enabled, sets up the skills part with the
 * debounce window. Variables are set and unset through EnvGuard. The background test checks a
 * daemon built with StateLoading::Background, after takeState, against sessionsync::LoadState read
 * directly from the same file.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "../sessionsync/env_guard.h"
#include "client/client.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::daemon {
namespace {

using testing::EnvGuard;

TEST(SkillsSwitch, EnabledUnlessExactlyZero) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  // Only the exact string "0" disables skills. "00", "false", the empty string and an unset
  // variable all leave them on.
  const Case cases[] = {{nullptr, true}, {"0", false}, {"00", true},
                        {"false", true}, {"", true},   {"1", true}};
  EnvGuard env;
  for (const auto& c : cases) {
    if (c.value) {
      env.set("KAVEL_SYNC_SKILLS", c.value);
    } else {
      env.unset("KAVEL_SYNC_SKILLS");
    }
    EXPECT_EQ(skillsEnabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

TEST(SkillsSwitch, DebounceWindow) {
  using namespace std::chrono_literals;
  struct Case {
    const char* value;
    Duration want;
  };
  // A value needs a unit. A bare "15", a negative value, an unparsable word or an empty string all
  // fall back to the 2-minute default, while "0" means no window.
  const Case cases[] = {
      {nullptr, 2min}, {"0", 0s},      {"90s", 90s}, {"1h30m", 90min},
      {"-5m", 2min},   {"soon", 2min}, {"15", 2min}, {"", 2min},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    if (c.value) {
      env.set("KAVEL_SKILLS_DEBOUNCE", c.value);
    } else {
      env.unset("KAVEL_SKILLS_DEBOUNCE");
    }
    EXPECT_EQ(skillsDebounce(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(NewDaemon, LoadsStateAndSkillsMemory) {
  fs::TempDir tmp;
  EnvGuard env;
  const std::string path = tmp.path() + "/sync-state.json";
  env.set("KAVEL_STATE", path);
  env.set("KAVEL_SKILLS_DEBOUNCE", "5m");
  env.unset("KAVEL_SYNC_SKILLS");
  ASSERT_TRUE(fs::writeFile(path, "{\"restored\": {\"abc\": true}}", 0600).has_value());
  client::Client c("http://127.0.0.1:1", "t");

  // The client is stored by address, which the next checks compare against &c.
  auto d = New(c, "/home/u", "ws1", nullptr);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->client, &c);
  EXPECT_EQ(d->home, "/home/u");
  EXPECT_EQ(d->host, "ws1");
  // The restored entry "abc" comes from the state file written above.
  EXPECT_TRUE(d->state.Restored.at("abc"));
  ASSERT_TRUE(d->skills.has_value());
  EXPECT_EQ(d->skills->deb.window, std::chrono::minutes(5));

  env.set("KAVEL_SYNC_SKILLS", "0");
  auto off = New(c, "/home/u", "ws1", nullptr);
  ASSERT_TRUE(off.has_value());
  // With KAVEL_SYNC_SKILLS set to "0", New leaves skills empty.
  EXPECT_FALSE(off->skills.has_value());

  ASSERT_TRUE(fs::writeFile(path, "{", 0600).has_value());
  // An unparsable state file makes New fail.
  EXPECT_FALSE(New(c, "/home/u", "ws1", nullptr).has_value());
}

TEST(NewDaemon, BuildsTheMapsOfACheckedStateInTheBackground) {
  fs::TempDir tmp;
  EnvGuard env;
  const std::string path = tmp.path() + "/sync-state.json";
  env.set("KAVEL_STATE", path);
  env.set("KAVEL_SYNC_SKILLS", "0");
  client::Client c("http://127.0.0.1:1", "t");

  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool background;                  // the maps are built on a helper thread
    bool entries;
  };
  // Only the form Save writes is handed to a helper thread. A null pushed value is decoded at
  // once, and with no file there is nothing to build. stateHasEntries must give the same answer
  // before and after takeState.
  const Case cases[] = {
      {"Save's form", R"({"pushed": {"k": "1-1-1"}, "restored": {"r": true}})", true, true},
      {"Save's form, empty", R"({"pushed": {}, "restored": {}})", true, false},
      {"another form, decoded at once", R"({"pushed": {"k": null}, "restored": {"r": true}})",
       false, true},
      {"no file", std::nullopt, false, false},
  };
  for (const auto& c2 : cases) {
    (void)fs::removeFile(path);
    if (c2.text) ASSERT_TRUE(fs::writeFile(path, *c2.text, 0600));
    // This reference state is read synchronously, for comparison with what the background path
    // produces.
    auto want = sessionsync::LoadState();
    ASSERT_TRUE(want.has_value()) << c2.name;

    auto d = New(c, "/home/u", "ws1", nullptr, StateLoading::Background);
    ASSERT_TRUE(d.has_value()) << c2.name << ": " << d.error().message();
    EXPECT_EQ(d->stateBuilding.has_value(), c2.background) << c2.name;
    EXPECT_EQ(d->state.path, path) << c2.name;
    EXPECT_EQ(d->stateHasEntries(), c2.entries) << c2.name;
    // After takeState, stateBuilding must be empty and the maps must equal the reference.
    d->takeState();
    EXPECT_FALSE(d->stateBuilding.has_value()) << c2.name;
    EXPECT_EQ(d->state.Pushed, want->Pushed) << c2.name;
    EXPECT_EQ(d->state.Restored, want->Restored) << c2.name;
    EXPECT_EQ(d->stateHasEntries(), c2.entries) << c2.name;
    // Saved unchanged, a file in any form stays as it was read.
    if (c2.text) {
      // Saving without changes must reproduce the file byte for byte, including the form with null
      // values.
      ASSERT_TRUE(d->state.Save().has_value()) << c2.name;
      EXPECT_EQ(fs::readFile(path).value(), *c2.text) << c2.name;
    }
  }

  // A damaged file stops the daemon before it starts, as without the helper thread.
  ASSERT_TRUE(fs::writeFile(path, R"({"pushed": [1]})", 0600));
  // A pushed value that is an array makes New fail even in Background mode.
  EXPECT_FALSE(New(c, "/home/u", "ws1", nullptr, StateLoading::Background).has_value());
}

}  // namespace
}  // namespace kavel::daemon
