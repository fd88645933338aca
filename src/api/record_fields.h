// What the tables of record members have in common. A record's table lists its members as
// JSON writes them: one row per member, in the order of the encoded object, with its key and
// the field that holds it. The general encoder and decoder (json_codec.cpp), the direct
// compact encoder (compact_encode.cpp) and the fast decoder of stored records
// (plain_record.h) all walk these tables, so a member is added or renamed in one place.
// Constant data; any thread.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

namespace kavel::api {

// One member of record R, whose type is one of T...: text (std::string), a number (int64_t,
// uint32_t), a Time, or a list of a record that has a table of its own.
template <class R, class... T>
struct Field {
  std::string_view key;  // a string literal, so key.data() is a C string too
  std::variant<T R::*...> member;
  bool omitEmpty = false;  // a text member left out of the object when empty
};

// The table of record R, specialised beside it: `name`, the record's name in decoding
// errors, and `rows`, its members in the order of the encoded object.
template <class R>
struct Fields;

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

}  // namespace kavel::api
