// The members of a Bundle record and of its two kinds of list entries (BundleFile,
// SkillMeta) as JSON writes them; see record_fields.h for how the tables are used.
// Constant data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "api/record_fields.h"
#include "api/records.h"

namespace kavel::api {

template <>
struct Fields<BundleFile> {
  static constexpr const char* name = "BundleFile";
  using F = BundleFile;
  static constexpr std::array<Field<F, std::string, int64_t, uint32_t>, 4> rows = {{
      {"path", &F::Path},
      {"sha256", &F::SHA256},
      {"size", &F::Size},
      {"mode", &F::Mode},
  }};
};

template <>
struct Fields<SkillMeta> {
  static constexpr const char* name = "SkillMeta";
  using S = SkillMeta;
  static constexpr std::array<Field<S, std::string>, 3> rows = {{
      {"path", &S::Path},
      {"name", &S::Name},
      {"description", &S::Description},
  }};
};

template <>
struct Fields<Bundle> {
  static constexpr const char* name = "Bundle";
  using B = Bundle;
  static constexpr std::array<
      Field<B, std::string, int64_t, Time, std::vector<BundleFile>, std::vector<SkillMeta>>, 11>
      rows = {{
          {"scope", &B::Scope},
          {"agent", &B::Agent},
          {"project", &B::Project, true},
          {"name", &B::Name},
          {"version", &B::Version},
          {"parent", &B::Parent},
          {"host", &B::Host},
          {"author", &B::Author},
          {"created", &B::Created},
          {"files", &B::Files},
          {"skills", &B::Skills},
      }};
};

}  // namespace kavel::api
