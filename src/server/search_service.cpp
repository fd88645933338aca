#include "server/search_service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/fs.h"
#include "platform/log.h"
#include "search/snippet.h"
#include "transcript/transcript.h"

namespace kavel::server {
namespace {

// The text a message is found by: the tool's name comes first, so a search for the tool
// finds its calls.
std::string indexedText(transcript::Message& m) {
  if (m.Tool.empty()) return std::move(m.Text);
  std::string out = m.Tool;
  if (!m.Text.empty()) out += " " + m.Text;
  return out;
}

}  // namespace

SearchService::SearchService(Backend& store, std::string dir, std::vector<std::string> tenants)
    : store_(store), dir_(std::move(dir)) {
  // Indexes left by tenants the store no longer has are compared too (and emptied).
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (name == "index.db") tenants.push_back("");
    if (name.starts_with("t_") && name.ends_with(".db")) {
      tenants.push_back(name.substr(2, name.size() - 5));
    }
  }
  for (const auto& t : tenants) tenants_[t].rescan = true;
  thread_ = std::thread([this] { run(); });
}

SearchService::~SearchService() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string SearchService::pathFor(const std::string& tenant) const {
  return dir_ + "/" + (tenant.empty() ? std::string("index.db") : "t_" + tenant + ".db");
}

void SearchService::Touch(const std::string& tenant, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    Tenant& t = tenants_[tenant];
    if (queuedSet_.contains({tenant, id})) return;
    if (queue_.size() >= kMaxIndexQueue) {
      t.rescan = true;  // the comparison with the store finds this session too
    } else {
      queue_.emplace_back(tenant, id);
      queuedSet_.emplace(tenant, id);
      ++t.queued;
    }
  }
  wake_.notify_one();
}

bool SearchService::Complete(const std::string& tenant) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return true;  // nothing stored, nothing to index
  const Tenant& t = it->second;
  return t.index && !t.rescan && t.queued == 0 && t.working == 0 && !tidying_;
}

search::Index* SearchService::indexFor(const std::string& tenant) {
  {
    std::lock_guard lock(mu_);
    if (auto* idx = tenants_[tenant].index.get()) return idx;
  }
  if (auto st = fs::makeDirs(dir_, 0700); !st) {
    log::printf("search: {}", st.error().message());
    return nullptr;
  }
  auto opened = search::Index::Open(pathFor(tenant));
  if (!opened) {
    log::printf("search: open index: {}", opened.error().message());
    return nullptr;
  }
  std::lock_guard lock(mu_);
  Tenant& t = tenants_[tenant];
  t.index = std::move(*opened);
  return t.index.get();
}

void SearchService::run() {
  // Requests come first: indexing is background work, and a push or a search should not wait
  // for a core while this thread decodes and indexes (on Linux a thread has its own nice).
  (void)::setpriority(PRIO_PROCESS, ::gettid(), 10);
  // Sessions are written in batches (see Index::Begin): a batch is committed when it is a
  // second old or large enough, when the queue stays empty until then, or when the next job
  // is another tenant's or a rescan, so searches see a new session within about a second.
  Batch batch;
  for (;;) {
    std::string tenant, id;
    bool whole = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] {
        if (stop_ || !queue_.empty()) return true;
        for (auto& [name, t] : tenants_)
          if (t.rescan) return true;
        return false;
      };
      // Pushes that come one by one still share a batch: it stays open while more arrive
      // within its time, so each session costs a small part of a commit and of the full-text
      // segment merges that follow it.
      if (batch.idx != nullptr && !wake_.wait_until(lock, batch.started + kBatchTime, ready)) {
        // Set before the batch stops counting as work, so that no one is told the index is
        // complete while the tidy still writes its files.
        tidying_ = true;
        lock.unlock();
        commit(batch);
        tidy();
        std::lock_guard relock(mu_);
        tidying_ = false;
        continue;
      }
      wake_.wait(lock, ready);
      if (stop_) break;
      // A rescan goes first: it covers every queued session of its tenant as well.
      for (auto& [name, t] : tenants_) {
        if (t.rescan) {
          tenant = name;
          whole = true;
          t.rescan = false;
          ++t.working;
          break;
        }
      }
      if (!whole) {
        std::tie(tenant, id) = queue_.front();
        queue_.pop_front();
        queuedSet_.erase({tenant, id});
        Tenant& t = tenants_[tenant];
        --t.queued;
        ++t.working;
      }
    }
    if (batch.idx != nullptr && (whole || batch.tenant != tenant)) commit(batch);
    search::Index* idx = indexFor(tenant);
    if (idx != nullptr && whole) rescan(tenant);
    if (idx != nullptr && !whole) {
      if (batch.idx == nullptr) open(batch, tenant, *idx);
      indexOne(tenant, *idx, id);
      if (batch.idx != nullptr) {
        // The session counts as being worked on until its batch is committed.
        ++batch.sessions;
        ++batch.working;
        if (batch.full()) commit(batch);
        continue;
      }
    }
    std::lock_guard lock(mu_);
    Tenant& t = tenants_[tenant];
    --t.working;
    // An index that cannot be opened is tried again on the tenant's next change.
    if (idx == nullptr && whole) t.rescan = false;
  }
  commit(batch);
}

void SearchService::open(Batch& b, const std::string& tenant, search::Index& idx) {
  // Without a batch every session is a transaction of its own, which is slower but sound.
  if (auto st = idx.Begin(); !st) {
    log::printf("search: {}", st.error().message());
    return;
  }
  b.idx = &idx;
  b.tenant = tenant;
  b.sessions = b.working = 0;
  b.started = std::chrono::steady_clock::now();
}

void SearchService::commit(Batch& b) {
  if (b.idx == nullptr) return;
  search::Index* idx = std::exchange(b.idx, nullptr);
  Status st = idx->Commit();
  if (!st) log::printf("search: {}", st.error().message());
  std::lock_guard lock(mu_);
  Tenant& t = tenants_[b.tenant];
  t.working -= std::min(t.working, b.working);
  // A batch that did not reach the file is found again by comparing with the store.
  if (!st) t.rescan = true;
  b.sessions = b.working = 0;
}

bool SearchService::Batch::full() const {
  return sessions >= kBatchSessions || std::chrono::steady_clock::now() - started >= kBatchTime;
}

void SearchService::tidy() {
  std::vector<search::Index*> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, t] : tenants_)
      if (t.index) all.push_back(t.index.get());
  }
  for (search::Index* idx : all) {
    if (auto st = idx->Tidy(); !st) log::printf("search: {}", st.error().message());
  }
}

void SearchService::rescan(const std::string& tenant) {
  search::Index* idx = indexFor(tenant);
  if (idx == nullptr) return;
  auto indexed = idx->Indexed();
  if (!indexed) {
    recover(tenant, *idx, indexed.error());
    return;
  }
  std::vector<std::string> todo;
  for (const api::Session& s : store_.List(tenant, ListFilter{})) {
    auto it = indexed->find(s.ID);
    bool current = it != indexed->end() && it->second.sha256 == s.SHA256 &&
                   it->second.decoder == transcript::kDecoderVersion;
    if (!current) todo.push_back(s.ID);
    if (it != indexed->end()) indexed->erase(it);
  }
  // What is left is indexed but no longer stored.
  for (const auto& [id, _] : *indexed) todo.push_back(id);
  if (!todo.empty()) log::printf("search: indexing {} sessions in the background", todo.size());
  Batch batch;
  for (const std::string& id : todo) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    if (batch.idx == nullptr) open(batch, tenant, *idx);
    indexOne(tenant, *idx, id);
    ++batch.sessions;
    if (batch.idx != nullptr && batch.full()) commit(batch);
  }
  commit(batch);
  tidy();
}

void SearchService::indexOne(const std::string& tenant, search::Index& idx, const std::string& id) {
  auto opened = store_.OpenArchive(tenant, id);
  if (!opened) {
    if (!opened.error().is(ErrorKind::NotFound)) {
      log::printf("search: open session {}: {}", id, opened.error().message());
      return;
    }
    if (auto st = idx.Remove(id); !st) recover(tenant, idx, st.error());
    return;
  }
  const api::Session& s = opened->session;
  // The open file is the archive this record describes, even if a push replaces it now.
  std::string path = "/proc/self/fd/" + std::to_string(opened->file.fd());
  search::IndexedSession from{s.SHA256, transcript::kDecoderVersion};
  auto st = idx.Replace(id, from, [&](const auto& add) -> Status {
    return transcript::DecodeArchive(path, s.Agent, [&](transcript::Message&& m) {
      return add(search::IndexedMessage{m.Index, static_cast<int>(m.role), std::move(m.Time),
                                        indexedText(m)});
    });
  });
  if (!st) {
    log::printf("search: index session {}: {}", id, st.error().message());
    recover(tenant, idx, st.error());
  }
}

void SearchService::recover(const std::string& tenant, search::Index& idx, const Error& err) {
  (void)err;
  if (idx.Healthy()) return;
  log::printf("search: {} is damaged; building it again", idx.path());
  if (auto st = idx.Reset(); !st) {
    log::printf("search: {}", st.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  tenants_[tenant].rescan = true;
}

Result<SearchAnswer> SearchService::Search(const std::string& tenant, const SearchRequest& req) {
  auto q = search::ParseQuery(req.Text);
  if (!q) return fail(q.error());
  SearchAnswer answer;
  answer.Complete = Complete(tenant);
  search::Index* idx = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = tenants_.find(tenant);
    if (it != tenants_.end()) idx = it->second.index.get();
  }
  if (idx == nullptr) return answer;
  auto hits = idx->Search(*q);
  if (!hits) return fail(hits.error());

  // Only sessions the store holds now, and that pass the filters.
  struct Found {
    api::Session session;
    const search::SessionHit* hit;
  };
  std::vector<Found> found;
  for (const auto& h : *hits) {
    auto s = store_.Get(tenant, h.id);
    if (!s) continue;
    if (!req.Agent.empty() && s->Agent != req.Agent) continue;
    if (!req.Project.empty() && s->Project != req.Project) continue;
    if (!req.Host.empty() && s->Host != req.Host) continue;
    found.push_back(Found{std::move(*s), &h});
  }
  if (req.Recent) {
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return a.session.UpdatedAt > b.session.UpdatedAt;
    });
  }
  answer.Total = int64_t(found.size());
  size_t from = size_t(std::min<int64_t>(req.Offset, answer.Total));
  size_t to = size_t(std::min<int64_t>(int64_t(from) + req.Limit, answer.Total));
  for (size_t i = from; i < to; ++i) {
    SearchResult r;
    r.Session = std::move(found[i].session);
    r.Matches = found[i].hit->matches;
    auto m = idx->Message(found[i].hit->message);
    if (!m) return fail(m.error());
    r.Message = m->index;
    r.Role = std::string(transcript::RoleName(static_cast<transcript::Role>(m->role)));
    r.Time = std::move(m->time);
    search::Snippet snip = search::MakeSnippet(m->text, *q);
    r.Snippet = std::move(snip.text);
    r.Highlights = std::move(snip.highlights);
    answer.Results.push_back(std::move(r));
  }
  return answer;
}

}  // namespace kavel::server
