// Full-text search over the stored sessions: keeps one search index per tenant (search/ in
// the data directory: index.db for the default tenant, t_<tenant>.db for the others) in step
// with the store, and answers queries from it.
//
// The index never delays a push or a delete: the handler tells the service which session
// changed once the store has answered, and one background thread re-reads that session from
// the store (decoding its archive into messages) or drops it from the index. The queue of
// changed sessions is bounded; when it overflows the tenant is compared with the store again
// instead. At start every known tenant is compared with the store in the background:
// sessions missing from the index, changed since, or decoded by an older decoder version are
// indexed again, and sessions no longer stored are dropped. A missing or damaged index file
// is made again from the store. Until the thread has caught up, Search answers from what is
// indexed and says it is incomplete; results are always checked against the store, so a
// deleted session is never answered.
//
// Thread-safe: any request thread may call Touch and Search at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/records.h"
#include "platform/error.h"
#include "search/index.h"
#include "search/query.h"
#include "server/http/message.h"
#include "server/store/backend.h"

namespace kavel::server {

inline constexpr int64_t kDefaultSearchLimit = 20;
inline constexpr int64_t kMaxSearchLimit = 100;
// Changed sessions waiting to be indexed, at most; past it the tenant is rescanned.
inline constexpr size_t kMaxIndexQueue = 10000;

struct SearchRequest {
  std::string Text;
  std::string Agent, Project, Host;  // exact filters as the session list has them
  bool Recent = false;               // newest updated first instead of best first
  int64_t Limit = kDefaultSearchLimit;
  int64_t Offset = 0;
};

struct SearchResult {
  api::Session Session;
  int64_t Matches = 0;  // messages of the session that match
  int64_t Message = 0;  // index of its best message
  std::string Role, Time, Snippet;
  std::vector<std::pair<size_t, size_t>> Highlights;
};

struct SearchAnswer {
  std::vector<SearchResult> Results;
  int64_t Total = 0;
  bool Complete = true;
};

class SearchService {
 public:
  // Starts the indexing thread over dir (made when missing); tenants are those the store
  // holds, to be compared with their indexes first.
  SearchService(Backend& store, std::string dir, std::vector<std::string> tenants);
  ~SearchService();
  SearchService(const SearchService&) = delete;
  SearchService& operator=(const SearchService&) = delete;

  // The session was stored, replaced or deleted: bring the index in line with the store.
  void Touch(const std::string& tenant, const std::string& id);

  // Kind Invalid for a query with nothing to search.
  Result<SearchAnswer> Search(const std::string& tenant, const SearchRequest& req);

  // Whether everything stored for the tenant is indexed.
  bool Complete(const std::string& tenant);

 private:
  struct Tenant {
    std::unique_ptr<search::Index> index;  // null until opened by the thread
    bool rescan = false;                   // compare with the store before it is complete
    size_t queued = 0;                     // jobs in the queue
    size_t working = 0;                    // sessions being indexed by a rescan or a job
  };
  // The sessions written in one transaction of an index.
  struct Batch {
    search::Index* idx = nullptr;  // null: no batch open
    std::string tenant;
    size_t sessions = 0;  // written in it
    size_t working = 0;   // of those, the queued jobs still counted in Tenant::working
    std::chrono::steady_clock::time_point started;
    bool full() const;
  };
  static constexpr size_t kBatchSessions = 1000;
  static constexpr auto kBatchTime = std::chrono::seconds(1);
  void run();
  void open(Batch& b, const std::string& tenant, search::Index& idx);
  // Commits the batch; one that did not reach the file makes the tenant rescanned.
  void commit(Batch& b);
  // Lets every open index give back the space of its write-ahead log.
  void tidy();
  // Opens the tenant's index when it is not yet; mu_ not held.
  search::Index* indexFor(const std::string& tenant);
  void rescan(const std::string& tenant);
  void indexOne(const std::string& tenant, search::Index& idx, const std::string& id);
  // After a failed write: a damaged file is made again and the tenant rescanned.
  void recover(const std::string& tenant, search::Index& idx, const Error& err);
  std::string pathFor(const std::string& tenant) const;

  Backend& store_;
  std::string dir_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  // The idle tidy after a batch is written: the index files still change until it is done.
  bool tidying_ = false;
  std::map<std::string, Tenant> tenants_;
  std::deque<std::pair<std::string, std::string>> queue_;  // tenant, session id
  std::set<std::pair<std::string, std::string>> queuedSet_;
  std::thread thread_;
};

// GET /v1/search for the caller's tenant.
Response handleSearch(SearchService* search, Request& req);

}  // namespace kavel::server
