// The members of a Session record as JSON writes them; see record_fields.h for how the table
// is used. Constant data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "api/record_fields.h"
#include "api/records.h"

namespace kavel::api {

template <>
struct Fields<Session> {
  static constexpr const char* name = "Session";
  using S = Session;
  static constexpr std::array<Field<S, std::string, int64_t, Time>, 16> rows = {{
      {"id", &S::ID},
      {"key", &S::Key},
      {"agent", &S::Agent},
      {"session_id", &S::SessionID},
      {"project", &S::Project, true},
      {"project_id", &S::ProjectID, true},
      {"repo", &S::Repo, true},
      {"host", &S::Host},
      {"title", &S::Title, true},
      {"base", &S::Base},
      {"files", &S::Files},
      {"size", &S::Size},
      {"sha256", &S::SHA256},
      {"mod_time", &S::ModTime},
      {"created_at", &S::CreatedAt},
      {"updated_at", &S::UpdatedAt},
  }};
};

}  // namespace kavel::api
