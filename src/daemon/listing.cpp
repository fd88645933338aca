#include "daemon/listing.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace kavel::daemon {

namespace {

// The order of the server's list.
bool listedBefore(const api::Session& a, const api::Session& b) {
  if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
  return a.ID < b.ID;
}

}  // namespace

void KeptListing::apply(api::SessionChanges changes) {
  cursor_ = std::move(changes.Cursor);
  if (changes.Full) {
    sessions_ = std::move(changes.Sessions);
    return;
  }
  if (changes.Sessions.empty() && changes.Deleted.empty()) return;

  std::unordered_set<std::string> deleted(changes.Deleted.begin(), changes.Deleted.end());
  // The server names an id in one of the two lists only; should it name one in both, the
  // deletion is the safer reading (a restore of a deleted session can only fail).
  std::erase_if(changes.Sessions, [&](const api::Session& s) { return deleted.contains(s.ID); });
  std::unordered_set<std::string> replaced = std::move(deleted);
  for (const auto& s : changes.Sessions) replaced.insert(s.ID);
  std::erase_if(sessions_, [&](const api::Session& s) { return replaced.contains(s.ID); });
  std::sort(changes.Sessions.begin(), changes.Sessions.end(), listedBefore);
  std::vector<api::Session> merged;
  merged.reserve(sessions_.size() + changes.Sessions.size());
  std::merge(std::make_move_iterator(sessions_.begin()), std::make_move_iterator(sessions_.end()),
             std::make_move_iterator(changes.Sessions.begin()),
             std::make_move_iterator(changes.Sessions.end()), std::back_inserter(merged),
             listedBefore);
  sessions_ = std::move(merged);
}

}  // namespace kavel::daemon
