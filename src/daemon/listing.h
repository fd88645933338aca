// The server's session list as the daemon last saw it, kept from one pass to the next with
// the cursor of the server's change feed, so that an idle pass asks only for what changed
// (a few hundred bytes) instead of the whole list. Against a server without the feed the
// cursor stays empty and every pass takes the whole list, as before.
//
// Used by the daemon's one sync thread.
#pragma once

#include <string>
#include <vector>

#include "api/records.h"

namespace kavel::daemon {

class KeptListing {
 public:
  // The cursor to ask with next time; empty: ask for the whole list.
  const std::string& cursor() const { return cursor_; }
  // The sessions in the server's order: newest updated_at first, ties by id.
  const std::vector<api::Session>& sessions() const { return sessions_; }

  // Takes in one answer of the change feed: a full answer replaces the list; a partial one
  // replaces the sessions it names, adds the new ones and drops the deleted ones.
  void apply(api::SessionChanges changes);

 private:
  std::string cursor_;
  std::vector<api::Session> sessions_;
};

}  // namespace kavel::daemon
