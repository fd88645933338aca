// The daemon state offered to detection as what the daemon knows of sessions: a session whose
// files are as they were when it was last pushed was pushed under the project its transcript
// names, so the transcript need not be read again to tell it.
//
// Used on the detecting thread only, one question at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"

namespace kavel::sessionsync {

struct State;

class StateKnownSessions : public agents::KnownSessions {
 public:
  // `state` is asked for at the first question (a freshly started daemon builds its state
  // while the disk is scanned); the state must not change while detection runs. Only the
  // entries of sessions pushed from `host` are looked at.
  StateKnownSessions(std::function<const State&()> state, std::string host);

  // The project of the entry whose key has the session's agent, this host and its id, whose
  // fingerprint is the session's, and whose project fits; none when no such entry, or more
  // than one project, fits.
  std::optional<std::string> ProjectOf(
      const agents::LocalSession& s,
      const std::function<bool(std::string_view)>& fits) const override;

 private:
  // One pushed session of this host: the parts of its key, and its fingerprint.
  struct Known {
    std::string_view id, agent, project;
    const std::string* fingerprint;
  };
  void index() const;

  std::function<const State&()> state_;
  std::string host_;
  mutable bool indexed_ = false;
  mutable std::vector<Known> byID_;  // sorted by id
  mutable std::string fingerprint_;  // reused for every question
};

}  // namespace kavel::sessionsync
