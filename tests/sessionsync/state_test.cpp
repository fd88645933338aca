/*
 * Tests where the sync state file lives and how it is read and written. statePath chooses the
 * location from KAVEL_STATE, then XDG_CACHE_HOME, then HOME. LoadState decodes the file through
 * decodeState, and Save writes through encodeState with sorted members and two-space indentation.
 * A state saved without changes writes back the exact bytes it was read from. Overwrites marked
 * with markChanged, and added keys, make Save re-encode. Damaged files fail to load and are left
 * as they are.
 */
#include "sessionsync/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "api/json_codec.h"
#include "client/client.h"
#include "env_guard.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::sessionsync {
namespace {

using testing::EnvGuard;

// Keeps only the permission and special bits, masking off the file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StatePath, Locations) {
  fs::TempDir tmp;
  EnvGuard env;
  env.set("HOME", tmp.path());
  env.unset("XDG_CACHE_HOME");
  env.unset("KAVEL_STATE");
  // With neither override the file goes under HOME/.cache/kavel.
  EXPECT_EQ(statePath().value(), tmp.path() + "/.cache/kavel/sync-state.json");

  env.set("XDG_CACHE_HOME", tmp.path() + "/cache");
  EXPECT_EQ(statePath().value(), tmp.path() + "/cache/kavel/sync-state.json");

  // KAVEL_STATE names the file itself, not a directory.
  env.set("KAVEL_STATE", tmp.path() + "/elsewhere/state");
  EXPECT_EQ(statePath().value(), tmp.path() + "/elsewhere/state");

  // An empty KAVEL_STATE counts as unset. A relative XDG_CACHE_HOME gives no path even though HOME
  // is still set, so it does not fall back to HOME.
  env.set("KAVEL_STATE", "");
  env.set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_FALSE(statePath().has_value());

  // With every variable empty no location can be derived.
  env.set("XDG_CACHE_HOME", "");
  env.set("HOME", "");
  EXPECT_FALSE(statePath().has_value());
}

// Loading a missing file gives an empty state that remembers its path. Save then creates the
// parent directories with mode 0700 and the file with 0600.
TEST(State, MissingFileLoadsEmptyAndFirstSaveCreatesIt) {
  fs::TempDir tmp;
  EnvGuard env;
  const std::string path = tmp.path() + "/a/b/sync-state.json";
  env.set("KAVEL_STATE", path);

  auto st = LoadState();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->Pushed.empty());
  EXPECT_TRUE(st->Restored.empty());
  EXPECT_EQ(st->path, path);
  EXPECT_FALSE(fs::exists(paths::dir(path))) << "loading must not create anything";

  ASSERT_TRUE(st->Save().has_value());
  EXPECT_EQ(fs::readFile(path).value(), "{\n  \"pushed\": {},\n  \"restored\": {}\n}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(paths::dir(path)), 0700u);
}

TEST(State, RoundTripSortsMembersAndEscapes) {
  fs::TempDir tmp;
  EnvGuard env;
  const std::string path = tmp.path() + "/sync-state.json";
  env.set("KAVEL_STATE", path);

  State st;
  st.path = path;
  st.Pushed["codex|ws1|-|b"] = "5-1-7";
  st.Pushed["claude|ws1|/src/a&b|a"] = "1000000000-2-42";
  st.Restored["ffff"] = true;
  st.Restored["0000"] = true;
  ASSERT_TRUE(st.Save().has_value());

  EXPECT_EQ(fs::readFile(path).value(),
            "{\n"
            "  \"pushed\": {\n"
            "    \"claude|ws1|/src/a\\u0026b|a\": \"1000000000-2-42\",\n"
            "    \"codex|ws1|-|b\": \"5-1-7\"\n"
            "  },\n"
            "  \"restored\": {\n"
            "    \"0000\": true,\n"
            "    \"ffff\": true\n"
            "  }\n"
            "}");

  auto back = LoadState();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Pushed, st.Pushed);
  EXPECT_EQ(back->Restored, st.Restored);

  // A second save replaces the file whole; no temporary file stays behind.
  back->Pushed["x"] = "1-1-1";
  ASSERT_TRUE(back->Save().has_value());
  // Only the state file remains in the directory.
  auto entries = fs::listDir(tmp.path()).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "sync-state.json");
}

TEST(State, UnchangedStateIsWrittenAsItWasReadAndAnyChangeIsEncoded) {
  fs::TempDir tmp;
  EnvGuard env;
  const std::string path = tmp.path() + "/sync-state.json";
  env.set("KAVEL_STATE", path);
  // Not the form Save writes (order, spacing): a save that encodes gives other bytes.
  const std::string text = R"({"restored":{"r1":false},"pushed":{"k2":"2-1-2","k1":"1-1-1"}})";
  const std::string encoded =
      "{\n  \"pushed\": {\n    \"k1\": \"1-1-1\",\n    \"k2\": \"2-1-2\"\n  },\n"
      "  \"restored\": {\n    \"r1\": false\n  }\n}";

  struct Case {
    const char* name;
    void (*change)(State&);
    std::string want;
  };
  // The expected texts are the sorted encoding with only the changed part edited. An added key
  // re-encodes even without markChanged, while the value overwrite is paired with markChanged.
  const Case cases[] = {
      {"nothing changed", [](State&) {}, text},
      {"overwritten and marked",
       [](State& st) {
         st.Pushed["k1"] = "1-1-9";
         st.markChanged();
       },
       std::string(encoded).replace(encoded.find("1-1-1"), 5, "1-1-9")},
      {"added, not marked", [](State& st) { st.Restored["r2"] = true; },
       std::string(encoded).replace(encoded.find("false") + 5, 0, ",\n    \"r2\": true")},
  };
  // Each case reloads the unsorted text, applies its change and saves; only an untouched state
  // keeps the original bytes.
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::writeFile(path, text, 0600));
    auto st = LoadState();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    c.change(*st);
    ASSERT_TRUE(st->Save().has_value()) << c.name;
    EXPECT_EQ(fs::readFile(path).value(), c.want) << c.name;
    // What was written is what the next unchanged save writes again.
    ASSERT_TRUE(fs::writeFile(path, "", 0600));
    ASSERT_TRUE(st->Save().has_value()) << c.name;
    EXPECT_EQ(fs::readFile(path).value(), c.want) << c.name;
  }
}

// A null or absent map, a null document and unknown members all decode to empty maps.
TEST(State, DecodeAcceptsNullAndAbsentMaps) {
  for (const char* text : {"{\"pushed\": null}", "{}", "null", "{\"restored\": null, \"x\": 1}"}) {
    auto st = decodeState(text);
    ASSERT_TRUE(st.has_value()) << text << ": " << st.error().message();
    EXPECT_TRUE(st->Pushed.empty()) << text;
    EXPECT_TRUE(st->Restored.empty()) << text;
  }
}

// Files in the written form and files only the general JSON reader takes give the same maps.
TEST(State, DecodeGivesTheSameMapsWhateverTheFormOfTheFile) {
  using Pushed = std::unordered_map<std::string, std::string>;
  using Restored = std::unordered_map<std::string, bool>;
  struct Case {
    std::string text;
    Pushed pushed;
    Restored restored;
  };
  // Escapes are decoded, a repeated key or member keeps the later value, and null values become an
  // empty string or false.
  const Case cases[] = {
      {"{\n  \"pushed\": {\n    \"a|h|/p|1\": \"1-2-3\"\n  },\n  \"restored\": {\n    \"id\": "
       "true\n  }\n}",
       {{"a|h|/p|1", "1-2-3"}},
       {{"id", true}}},
      {R"({"pushed":{},"restored":{}})", {}, {}},
      {R"({"restored":{"x":false,"y":true}})", {}, {{"x", false}, {"y", true}}},
      {R"({"pushed":{"\u0061":"1","caf\u00e9":"2","é|x":"\u0033"}})",
       {{"a", "1"}, {"caf\u00e9", "2"}, {"\u00e9|x", "3"}},
       {}},
      {R"({"pushed":{"a":"1","a":"2"}})", {{"a", "2"}}, {}},             // the later one wins
      {R"({"pushed":{"a":"1"},"pushed":{"b":"2"}})", {{"b", "2"}}, {}},  // the whole map too
      {R"({"pushed":{"a":null},"restored":{"r":null},"version":7})", {{"a", ""}}, {{"r", false}}},
  };
  for (const Case& c : cases) {
    auto st = decodeState(c.text);
    ASSERT_TRUE(st.has_value()) << c.text << ": " << st.error().message();
    EXPECT_EQ(st->Pushed, c.pushed) << c.text;
    EXPECT_EQ(st->Restored, c.restored) << c.text;
  }
}

// The state is written as the general JSON encoder would write it, whatever the keys hold.
TEST(State, EncodeGivesTheGeneralEncodersBytes) {
  State st;
  st.Pushed["claude|h|/src/\"quoted\" <b> & c|1"] = "1-1-1";
  st.Pushed["codex|h|/src/tab\there\x01|2"] = "2-2-2";
  st.Pushed["gemini|h|/src/caf\u00e9 \u2028 \u2029|3"] = "3\\3";
  st.Pushed["zz|bad \xff utf-8|4"] = "4-4-4";  // repaired by the general encoder
  st.Restored["b"] = false;
  st.Restored["a"] = true;
  // The invalid UTF-8 key is only present in the second pass. The first pass therefore checks
  // escaping of quotes, angle brackets, ampersand, tab, control characters and U+2028/U+2029 on
  // their own.
  for (bool withBad : {false, true}) {
    State s = st;
    if (!withBad) s.Pushed.erase("zz|bad \xff utf-8|4");
    // std::map orders keys the way Save does, so the reference document has the same member order.
    std::map<std::string, std::string> pushed(s.Pushed.begin(), s.Pushed.end());
    std::map<std::string, bool> restored(s.Restored.begin(), s.Restored.end());
    api::Json doc = api::Json::object();
    doc["pushed"] = api::Json(api::Json::object_t(pushed.begin(), pushed.end()));
    doc["restored"] = api::Json(api::Json::object_t(restored.begin(), restored.end()));
    EXPECT_EQ(encodeState(s), api::encodeIndented(doc)) << withBad;
  }
  State empty;
  EXPECT_EQ(encodeState(empty), "{\n  \"pushed\": {},\n  \"restored\": {}\n}");
}

TEST(State, DamagedFileIsAnErrorAndLeftAsItIs) {
  // Syntax errors, a truncated object, wrong top-level or map types and wrong value types must all
  // fail.
  const char* damaged[] = {
      "not json",
      "{\"pushed\": {\"k\": \"v\"}",  // cut short
      "[]",
      "{\"pushed\": []}",
      "{\"pushed\": {\"k\": 5}}",
      "{\"restored\": {\"id\": \"yes\"}}",
      "{\"restored\": 3}",
  };
  fs::TempDir tmp;
  EnvGuard env;
  const std::string path = tmp.path() + "/sync-state.json";
  env.set("KAVEL_STATE", path);
  for (const char* text : damaged) {
    ASSERT_TRUE(fs::writeFile(path, text, 0600).has_value());
    auto st = LoadState();
    EXPECT_FALSE(st.has_value()) << text;
    // The damaged text stays in place, so a failed load never rewrites the file.
    EXPECT_EQ(fs::readFile(path).value(), text);
  }
}

}  // namespace
}  // namespace kavel::sessionsync
