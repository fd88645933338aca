// GET /v1/sessions/{id}/messages[?offset=K][&limit=N]: one page of a stored session's
// messages, decoded from its archive.
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "api/json_codec.h"
#include "api/json_string.h"
#include "server/messages.h"
#include "server/server.h"
#include "transcript/transcript.h"

namespace kavel::server {
namespace {

// A query parameter as a whole number in [min, max]; `fallback` when absent. None when it is
// present but no such number.
std::optional<int64_t> numberParam(const Request& req, std::string_view name, int64_t fallback,
                                   int64_t min, int64_t max) {
  std::string text = req.query(name);
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

void appendString(std::string& out, std::string_view s) {
  if (api::appendJsonString(out, s)) return;
  // Text that is not valid UTF-8: the general encoder writes it with U+FFFD in place.
  std::string encoded = api::encodeCompact(api::Json(std::string(s)));
  if (!encoded.empty() && encoded.back() == '\n') encoded.pop_back();
  out += encoded;
}

// How many messages the archives decoded lately hold, so that a later page of the same
// session stops decoding after its window instead of counting to the end again. Keyed by
// tenant, id and archive digest: a re-push gives a new key. Bounded; forgotten wholesale
// when full.
class Totals {
 public:
  std::optional<int64_t> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, int64_t total) {
    std::lock_guard lock(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();
    map_[key] = total;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> map_;
};

Totals& totals() {
  static Totals t;
  return t;
}

}  // namespace

bool cutText(std::string& text, size_t max) {
  if (text.size() <= max) return false;
  size_t cut = max;
  // Back up over continuation bytes to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return true;
}

Response handleMessages(Backend& store, Request& req) {
  const std::string tenant = identityFrom(req).Tenant;
  auto id = store.ResolveID(tenant, req.pathValue("id"));
  if (!id) {
    return id.error().is(ErrorKind::NotFound) ? writeErr(404, "no such session")
                                              : writeErr(400, id.error().message());
  }
  auto offset = numberParam(req, "offset", 0, 0, INT64_MAX);
  if (!offset) return writeErr(400, "offset must be a non-negative integer");
  auto limit = numberParam(req, "limit", kDefaultMessagesLimit, 1, kMaxMessagesLimit);
  if (!limit) {
    return writeErr(400, fmt::format("limit must be an integer from 1 to {}", kMaxMessagesLimit));
  }

  auto opened = store.OpenArchive(tenant, *id);
  if (!opened) {
    if (opened.error().is(ErrorKind::NotFound)) return writeErr(404, "no such session");
    return writeErr(500, opened.error().message());
  }

  // The page is written as it is decoded; the rest of the session is only counted, unless
  // its count is known from an earlier page.
  const api::Session& session = opened->session;
  const std::string key = fmt::format("{}\x1f{}\x1f{}", tenant, session.ID, session.SHA256);
  const std::optional<int64_t> known = totals().find(key);
  std::string page;
  int64_t total = 0;
  const int64_t first = *offset;
  const int64_t end = first > INT64_MAX - *limit ? INT64_MAX : first + *limit;
  auto st = transcript::DecodeSource(
      archive::Source::fd(opened->file.fd()), session.Agent, [&](transcript::Message&& m) {
        ++total;
        if (m.Index >= end) return !known;
        if (m.Index < first) return true;
        bool truncated = cutText(m.Text, kMaxMessageText);
        if (!page.empty()) page += ',';
        page += fmt::format("{{\"index\":{},\"role\":", m.Index);
        appendString(page, transcript::RoleName(m.role));
        page += ",\"time\":";
        appendString(page, m.Time);
        page += ",\"text\":";
        appendString(page, m.Text);
        page += ",\"tool\":";
        appendString(page, m.Tool);
        page += truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
        return true;
      });
  if (!st) return writeErr(500, "decode session: " + st.error().message());
  if (known) {
    total = *known;
  } else {
    totals().put(key, total);
  }

  std::string body = "{\"session\":";
  std::string record = api::replyBody(session);
  if (!record.empty() && record.back() == '\n') record.pop_back();
  body += record;
  body += fmt::format(",\"total\":{},\"messages\":[", total);
  body += page;
  body += "]}\n";
  return textResponse(200, "application/json", std::move(body));
}

}  // namespace kavel::server
