#include "api/bundle_decode.h"

#include <cstdint>
#include <limits>

#include "api/bundle_fields.h"
#include "api/json_codec.h"
#include "api/plain_json.h"
#include "platform/timefmt.h"

namespace kavel::api {

namespace {

// Marks key as seen in the mask; false when it was seen before (the general decoder decides
// what a repeated key means).
bool firstTime(uint32_t& seen, int index) {
  const uint32_t bit = uint32_t(1) << index;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

bool readFileEntry(PlainJson& r, BundleFile& f) {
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

bool readSkill(PlainJson& r, SkillMeta& s) {
  uint32_t seen = 0;
  return r.object([&](std::string_view key) {
    if (key == "path") return firstTime(seen, 0) && r.text(s.Path);
    if (key == "name") return firstTime(seen, 1) && r.text(s.Name);
    if (key == "description") return firstTime(seen, 2) && r.text(s.Description);
    return false;
  });
}

// One member of the record, read into the field its table row names.
bool readMember(PlainJson& r, const BundleField& f, Bundle& b) {
  return std::visit(Overloaded{
                        [&](std::string Bundle::*m) { return r.text(b.*m); },
                        [&](int64_t Bundle::*m) { return r.integer(b.*m); },
                        [&](Time Bundle::*m) {
                          std::string_view raw;
                          if (!r.rawString(raw)) return false;
                          auto t = parseRFC3339(raw);
                          if (!t) return false;
                          b.*m = *t;
                          return true;
                        },
                        [&](std::vector<BundleFile> Bundle::*m) {
                          return r.array([&] { return readFileEntry(r, (b.*m).emplace_back()); });
                        },
                        [&](std::vector<SkillMeta> Bundle::*m) {
                          return r.array([&] { return readSkill(r, (b.*m).emplace_back()); });
                        },
                    },
                    f.member);
}

bool readPlain(std::string_view text, Bundle& b) {
  PlainJson r(text);
  uint32_t seen = 0;
  r.skipSpace();
  bool ok = r.object([&](std::string_view key) {
    for (size_t i = 0; i < kBundleFields.size(); ++i) {
      if (key == kBundleFields[i].key) {
        return firstTime(seen, int(i)) && readMember(r, kBundleFields[i], b);
      }
    }
    return false;
  });
  r.skipSpace();
  return ok && r.atEnd();
}

}  // namespace

bool decodeBundleRecord(std::string_view text, Bundle& out) {
  out = Bundle{};
  if (readPlain(text, out)) return true;
  auto b = decode<Bundle>(text);
  if (!b) return false;
  out = std::move(*b);
  return true;
}

}  // namespace kavel::api
