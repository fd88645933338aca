/*
 * Loads, searches and rewrites the token registry file. OpenTokens clears a leftover temporary
 * file, then decodes tokens.json into list_. Register and Revoke build a changed copy of the list
 * while holding writeMu_, and save writes that whole copy out again. Register writes the file
 * before it publishes the copy into list_; Revoke publishes first and writes afterwards. Empty,
 * Check and List only read list_ under the shared lock, and tokens are compared by their hex
 * SHA-256 digest, never by their text.
 */
#include "server/store/tokens.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "api/json_codec.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "server/store/durable_file.h"

namespace kavel::server {

namespace {

api::TokenInfo infoOf(const Tokens::Record& r) { return {r.ID, r.Name, r.Admin, r.CreatedAt}; }

api::Json toJson(const Tokens::Record& r) {
  api::Json o = api::Json::object();
  o["id"] = r.ID;
  o["name"] = r.Name;
  o["hash"] = r.Hash;
  o["admin"] = r.Admin;
  o["created_at"] = formatRFC3339(r.CreatedAt);
  return o;
}

// The stored records, through TokenInfo for the fields they share.
Result<std::vector<Tokens::Record>> decodeRecords(std::string_view text) {
  auto j = api::parseJson(text);
  if (!j) return fail(j.error());
  std::vector<Tokens::Record> out;
  // A file holding JSON null decodes as an empty registry, the same as a missing file.
  if (j->is_null()) return out;
  if (!j->is_array()) {
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into token list",
                api::jsonTypeName(*j));
  }
  for (const auto& item : *j) {
    api::TokenInfo info;
    if (auto st = api::fromJson(item, info); !st) return fail(st.error());
    // Hash starts empty, and a missing or null "hash" field leaves it that way. Any other
    // non-string value fails the whole load.
    Tokens::Record r{info.ID, info.Name, "", info.Admin, info.CreatedAt};
    if (auto h = item.find("hash"); h != item.end() && !h->is_null()) {
      if (!h->is_string()) {
        return fail(ErrorKind::Invalid,
                    "json: cannot unmarshal {} into field tokenRecord.hash of type string",
                    api::jsonTypeName(*h));
      }
      r.Hash = h->get<std::string>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string Tokens::hashToken(std::string_view token) { return sha256Hex(token); }

Result<std::unique_ptr<Tokens>> OpenTokens(const std::string& dataDir) {
  auto t = std::make_unique<Tokens>(paths::join(dataDir, "tokens.json"));
  // A leftover of an interrupted save: tokens.json itself is still the last complete one.
  ::unlink((t->path() + ".tmp").c_str());
  auto text = fs::readFile(t->path());
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return t;
    return fail(text.error());
  }
  auto records = decodeRecords(*text);
  if (!records) return fail(records.error());
  t->list_ = std::move(*records);
  return t;
}

Status Tokens::save(const std::vector<Record>& list) const {
  api::Json arr = api::Json::array();
  for (const auto& r : list) arr.push_back(toJson(r));
  // Every change rewrites the whole list, and the file gets mode 0600.
  return replaceFile(path_, api::encodeIndented(arr), 0600);
}

bool Tokens::Empty() const {
  std::shared_lock lock(mu_);
  return list_.empty();
}

Result<api::TokenCreated> Tokens::Create(const std::string& name, bool admin) {
  // 24 random bytes give 48 hex digits, so a token is the prefix plus 48 characters.
  auto secret = randomBytes(24);
  if (!secret) return fail(secret.error());
  std::string token = std::string(kTokenPrefix) + hexEncode(*secret);
  auto info = Register(token, name, admin);
  if (!info) return fail(info.error());
  return api::TokenCreated{std::move(*info), std::move(token)};
}

Result<api::TokenInfo> Tokens::Register(std::string_view token, const std::string& name,
                                        bool admin) {
  // The digest is computed before taking writeMu_, so hashing does not hold up other writers.
  const std::string hash = hashToken(token);
  std::lock_guard write(writeMu_);
  std::vector<Record> next;
  {
    std::shared_lock lock(mu_);
    for (const auto& r : list_) {
      // The first record that matches wins, and nothing is written.
      if (constantTimeEqual(r.Hash, hash)) return infoOf(r);
    }
    next = list_;
  }
  // Ids are short, so one drawn twice is drawn again rather than shared.
  std::string id;
  do {
    // 4 bytes give the 8 hex digits of a Record ID.
    auto bytes = randomBytes(4);
    if (!bytes) return fail(bytes.error());
    id = hexEncode(*bytes);
  } while (std::any_of(next.begin(), next.end(), [&](const Record& r) { return r.ID == id; }));
  next.push_back(Record{id, name, hash, admin, now()});
  api::TokenInfo info = infoOf(next.back());
  // Saving before publishing means a failed write leaves the in-memory list unchanged, so the new
  // token is not usable.
  if (auto st = save(next); !st) return fail(st.error());
  // The exclusive lock is held only for the swap, so readers block briefly and never during the
  // file write.
  std::unique_lock lock(mu_);
  list_ = std::move(next);
  return info;
}

std::optional<api::TokenInfo> Tokens::Check(std::string_view token) const {
  const std::string hash = hashToken(token);
  std::shared_lock lock(mu_);
  for (const auto& r : list_) {
    if (constantTimeEqual(r.Hash, hash)) return infoOf(r);
  }
  return std::nullopt;
}

std::optional<Identity> Tokens::Authenticate(std::string_view token) const {
  auto info = Check(token);
  if (!info) return std::nullopt;
  // Every token reaches the default tenant.
  return Identity{info->ID, "", info->Name, info->Admin};
}

std::vector<api::TokenInfo> Tokens::List() const {
  std::shared_lock lock(mu_);
  std::vector<api::TokenInfo> out;
  out.reserve(list_.size());
  for (const auto& r : list_) out.push_back(infoOf(r));
  return out;
}

Status Tokens::Revoke(std::string_view id) {
  std::lock_guard write(writeMu_);
  std::vector<Record> next;
  {
    // Gone from memory at once, so the token stops working even if the file cannot be
    // written; it comes back at the next start then.
    std::unique_lock lock(mu_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const Record& r) { return r.ID == id; });
    if (it == list_.end()) return fail(ErrorKind::NotFound, "no such token");
    list_.erase(it);
    next = list_;
  }
  return save(next);
}

}  // namespace kavel::server
