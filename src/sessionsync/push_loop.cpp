#include "sessionsync/push_loop.h"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "agents/agents.h"
#include "api/records.h"
#include "platform/parallel.h"
#include "sessionsync/fingerprint.h"
#include "sessionsync/state.h"

namespace kavel::sessionsync {

namespace {

using Entry = std::pair<const std::string, std::string>;

// What the sync state says of each session: its entry (none when it was never pushed) and
// whether its fingerprint still equals that entry's.
struct Known {
  std::vector<const Entry*> entry;
  std::vector<char> unchanged;
};

// Each session's key and fingerprint against its entry in the state. On an idle daemon pass
// over many sessions this is most of the work and only reads, so it runs on a few threads,
// a block of sessions at a time, each block with buffers of its own: nothing is allocated
// per session.
Known compareWithState(const std::vector<agents::LocalSession>& sessions, const std::string& host,
                       const State* state) {
  const size_t n = sessions.size();
  Known known{std::vector<const Entry*>(n, nullptr), std::vector<char>(n, 0)};
  if (state == nullptr) return known;
  constexpr size_t kBlock = 256;
  parallelFor((n + kBlock - 1) / kBlock, defaultParallelism(),
              [&](size_t block) {
                std::string key, fp;
                for (size_t i = block * kBlock; i < std::min(n, (block + 1) * kBlock); ++i) {
                  sessions[i].KeyInto(host, key);
                  auto it = state->Pushed.find(key);
                  if (it == state->Pushed.end()) continue;
                  known.entry[i] = &*it;
                  fingerprintInto(sessions[i], fp);
                  known.unchanged[i] = it->second == fp;
                }
              },
              /*minPerThread=*/4);
  return known;
}

// The sessions that share a state entry with an earlier one: copies of a session pushed
// before, told apart without building their keys again.
std::vector<char> laterCopiesOfEntries(const std::vector<const Entry*>& entry) {
  const size_t n = entry.size();
  std::vector<char> later(n, 0);
  std::vector<std::pair<const Entry*, size_t>> byEntry;
  byEntry.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (entry[i]) byEntry.emplace_back(entry[i], i);
  }
  std::sort(byEntry.begin(), byEntry.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return std::less<const Entry*>()(a.first, b.first);
    return a.second < b.second;
  });
  for (size_t j = 1; j < byEntry.size(); ++j) {
    if (byEntry[j].first == byEntry[j - 1].first) later[byEntry[j].second] = 1;
  }
  return later;
}

}  // namespace

void PushAll(const PushLoop& loop, const std::vector<agents::LocalSession>& sessions,
             const std::function<void(const PushOutcome&)>& done) {
  const Known known = compareWithState(sessions, loop.host, loop.state);
  const std::vector<char> later = loop.newestCopyOnly ? laterCopiesOfEntries(known.entry)
                                                      : std::vector<char>(sessions.size(), 0);
  // Keys of sessions without an entry: the first copy of each claims it.
  std::unordered_set<std::string> newKeys;
  const bool needKey = loop.state != nullptr || loop.newestCopyOnly;
  std::string key, fp;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (later[i] || known.unchanged[i]) continue;
    const agents::LocalSession& s = sessions[i];
    if (known.entry[i]) {
      key = known.entry[i]->first;
    } else if (needKey) {
      s.KeyInto(loop.host, key);
      if (loop.newestCopyOnly && !newKeys.insert(key).second) continue;
    }
    if (loop.state) fingerprintInto(s, fp);

    MaskReport report;
    auto res = PushSession(*loop.client, loop.host, s, loop.identities, loop.masker, &report);
    if (res && loop.state) {
      loop.state->Pushed.insert_or_assign(key, fp);
      loop.state->markChanged();
    }
    done(PushOutcome{s, report, res});
  }
}

}  // namespace kavel::sessionsync
