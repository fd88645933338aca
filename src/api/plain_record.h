// The fast reading of a record with a table (record_fields.h) from the plain JSON kavel
// writes itself: one pass straight into the record, with no JSON tree in between. Every
// reader returns false as soon as the text leaves the plain form (an unknown or repeated
// key, null, another value type, a number out of the field's range), and the caller then
// hands the whole text to the general decoder, which decides. Stateless; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/plain_json.h"
#include "api/record_fields.h"
#include "platform/timefmt.h"

namespace kavel::api {

template <class R>
bool readPlainRecord(PlainJson& r, R& out);

inline bool readPlainValue(PlainJson& r, std::string& out) { return r.text(out); }

inline bool readPlainValue(PlainJson& r, int64_t& out) { return r.integer(out); }

inline bool readPlainValue(PlainJson& r, uint32_t& out) {
  int64_t v = 0;
  if (!r.integer(v) || v > int64_t(std::numeric_limits<uint32_t>::max())) return false;
  out = uint32_t(v);
  return true;
}

inline bool readPlainValue(PlainJson& r, Time& out) {
  std::string_view raw;
  if (!r.rawString(raw)) return false;
  auto t = parseRFC3339(raw);
  if (!t) return false;
  out = *t;
  return true;
}

template <class R>
bool readPlainValue(PlainJson& r, std::vector<R>& out) {
  return r.array([&] { return readPlainRecord(r, out.emplace_back()); });
}

// Reads the record at the reader's position into out, which the caller starts empty.
template <class R>
bool readPlainRecord(PlainJson& r, R& out) {
  constexpr const auto& rows = Fields<R>::rows;
  static_assert(rows.size() <= 32, "members seen are kept in a 32-bit mask");
  uint32_t seen = 0;
  return r.object([&](std::string_view key) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (key != rows[i].key) continue;
      // A repeated key is the general decoder's to decide.
      const uint32_t bit = uint32_t(1) << i;
      if (seen & bit) return false;
      seen |= bit;
      return std::visit([&](auto m) { return readPlainValue(r, out.*m); }, rows[i].member);
    }
    return false;
  });
}

}  // namespace kavel::api
