#include "sessionsync/known_sessions.h"

#include <algorithm>

#include "sessionsync/fingerprint.h"
#include "sessionsync/state.h"

namespace kavel::sessionsync {

StateKnownSessions::StateKnownSessions(std::function<const State&()> state, std::string host)
    : state_(std::move(state)), host_(std::move(host)) {}

// Keys are agent|host|project|id, with "-" for an empty project. Agent names hold no "|" and
// a project path may, so the id is what follows the last one: a session whose id holds a "|"
// is never found here, and its transcript is read.
void StateKnownSessions::index() const {
  indexed_ = true;
  const State& st = state_();
  byID_.reserve(st.Pushed.size());
  for (const auto& [key, fingerprint] : st.Pushed) {
    std::string_view k = key;
    const size_t agentEnd = k.find('|');
    if (agentEnd == std::string_view::npos) continue;
    std::string_view rest = k.substr(agentEnd + 1);
    if (!rest.starts_with(host_) || rest.size() <= host_.size() || rest[host_.size()] != '|') {
      continue;
    }
    rest.remove_prefix(host_.size() + 1);
    const size_t idStart = rest.rfind('|');
    if (idStart == std::string_view::npos) continue;
    std::string_view project = rest.substr(0, idStart);
    // An empty project names no folder; the transcript is read for it.
    if (project.empty() || project == "-") continue;
    byID_.push_back(Known{rest.substr(idStart + 1), k.substr(0, agentEnd), project, &fingerprint});
  }
  std::sort(byID_.begin(), byID_.end(), [](const Known& a, const Known& b) { return a.id < b.id; });
}

std::optional<std::string> StateKnownSessions::ProjectOf(
    const agents::LocalSession& s, const std::function<bool(std::string_view)>& fits) const {
  if (!indexed_) index();
  auto [first, last] =
      std::equal_range(byID_.begin(), byID_.end(), Known{s.SessionID, {}, {}, nullptr},
                       [](const Known& a, const Known& b) { return a.id < b.id; });
  if (first == last) return std::nullopt;
  fingerprintInto(s, fingerprint_);
  std::optional<std::string_view> found;
  for (auto it = first; it != last; ++it) {
    if (it->agent != s.Agent || *it->fingerprint != fingerprint_ || !fits(it->project)) continue;
    if (found && *found != it->project) return std::nullopt;
    found = it->project;
  }
  if (!found) return std::nullopt;
  return std::string(*found);
}

}  // namespace kavel::sessionsync
