#include "server/store/bundle_record_decode.h"

#include <cstdint>
#include <limits>

#include "api/json_codec.h"
#include "platform/timefmt.h"
#include "api/plain_json.h"

namespace kavel::server {

namespace {

// Marks key as seen in the mask; false when it was seen before (the general decoder decides
// what a repeated key means).
bool firstTime(uint32_t& seen, int index) {
  const uint32_t bit = uint32_t(1) << index;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

bool readFileEntry(api::PlainJson& r, api::BundleFile& f) {
  uint32_t seen = 0;
  return r.object([&](std::string_view key) {
    if (key == "path") return firstTime(seen, 0) && r.text(f.Path);
    if (key == "sha256") return firstTime(seen, 1) && r.text(f.SHA256);
    if (key == "size") return firstTime(seen, 2) && r.integer(f.Size);
    if (key == "mode") {
      int64_t mode = 0;
      if (!firstTime(seen, 3) || !r.integer(mode)) return false;
      if (mode > int64_t(std::numeric_limits<uint32_t>::max())) return false;
      f.Mode = uint32_t(mode);
      return true;
    }
    return false;
  });
}

bool readSkill(api::PlainJson& r, api::SkillMeta& s) {
  uint32_t seen = 0;
  return r.object([&](std::string_view key) {
    if (key == "path") return firstTime(seen, 0) && r.text(s.Path);
    if (key == "name") return firstTime(seen, 1) && r.text(s.Name);
    if (key == "description") return firstTime(seen, 2) && r.text(s.Description);
    return false;
  });
}

bool readPlain(std::string_view text, api::Bundle& b) {
  api::PlainJson r(text);
  uint32_t seen = 0;
  r.skipSpace();
  bool ok = r.object([&](std::string_view key) {
    if (key == "scope") return firstTime(seen, 0) && r.text(b.Scope);
    if (key == "agent") return firstTime(seen, 1) && r.text(b.Agent);
    if (key == "project") return firstTime(seen, 2) && r.text(b.Project);
    if (key == "name") return firstTime(seen, 3) && r.text(b.Name);
    if (key == "version") return firstTime(seen, 4) && r.integer(b.Version);
    if (key == "parent") return firstTime(seen, 5) && r.integer(b.Parent);
    if (key == "host") return firstTime(seen, 6) && r.text(b.Host);
    if (key == "author") return firstTime(seen, 7) && r.text(b.Author);
    if (key == "created") {
      std::string_view raw;
      if (!firstTime(seen, 8) || !r.rawString(raw)) return false;
      auto t = parseRFC3339(raw);
      if (!t) return false;
      b.Created = *t;
      return true;
    }
    if (key == "files") {
      return firstTime(seen, 9) &&
             r.array([&] { return readFileEntry(r, b.Files.emplace_back()); });
    }
    if (key == "skills") {
      return firstTime(seen, 10) && r.array([&] { return readSkill(r, b.Skills.emplace_back()); });
    }
    return false;
  });
  r.skipSpace();
  return ok && r.atEnd();
}

}  // namespace

bool decodeBundleRecord(std::string_view text, api::Bundle& out) {
  out = api::Bundle{};
  if (readPlain(text, out)) return true;
  auto b = api::decode<api::Bundle>(text);
  if (!b) return false;
  out = std::move(*b);
  return true;
}

}  // namespace kavel::server
