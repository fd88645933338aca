// The members of a Bundle record as JSON writes them: one row per member, in the order of
// the encoded object, with its key and the field that holds it. The general encoder and
// decoder (json_codec.cpp), the compact encoder of listings (bundle_encode.cpp) and the
// plain decoder of stored versions (bundle_decode.cpp) all walk this one table, so a member
// is added or renamed in one place. Constant data; any thread.
#pragma once

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "api/records.h"

namespace kavel::api {

struct BundleField {
  const char* key;
  std::variant<std::string Bundle::*, int64_t Bundle::*, Time Bundle::*,
               std::vector<BundleFile> Bundle::*, std::vector<SkillMeta> Bundle::*>
      member;
  bool omitEmpty = false;  // a text member left out of the object when empty
};

inline constexpr std::array<BundleField, 11> kBundleFields = {{
    {"scope", &Bundle::Scope},
    {"agent", &Bundle::Agent},
    {"project", &Bundle::Project, true},
    {"name", &Bundle::Name},
    {"version", &Bundle::Version},
    {"parent", &Bundle::Parent},
    {"host", &Bundle::Host},
    {"author", &Bundle::Author},
    {"created", &Bundle::Created},
    {"files", &Bundle::Files},
    {"skills", &Bundle::Skills},
}};

// The visitor of one row: the overloads of a lambda set, for std::visit over `member`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace kavel::api
