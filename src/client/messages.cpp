// One page of a stored session's messages from the messages endpoint.
#include "client/messages.h"

#include "api/json_codec.h"
#include "client/json_body.h"

namespace kavel::client {
namespace {

// Copies obj[key] into out after a type check. A missing or null key leaves out at its default and
// counts as success; only a present value of the wrong JSON type returns false. bool is tested
// before the integral branch because std::is_integral_v is also true for bool.
template <class T>
bool take(const api::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

Result<MessagesPage> Messages(Client& c, const std::string& id, int64_t offset, int64_t limit) {
  // std::to_string never yields "", so encodeQuery keeps both parameters; offset 0 and limit 50
  // become "?limit=50&offset=0", sorted by key.
  auto body = c.doRequest("GET", "/v1/sessions/" + escapePathSegment(id) + "/messages" +
                                     encodeQuery({{"offset", std::to_string(offset)},
                                                  {"limit", std::to_string(limit)}}));
  if (!body) return fail(body.error());
  auto text = body->readAll();
  if (!text) return fail(text.error());
  auto doc = api::parseFirstJson(*text);
  if (!doc) return fail(doc.error().wrap("decode reply"));
  if (!doc->is_object()) return fail(ErrorKind::Invalid, "decode reply: not an object");
  MessagesPage page;
  // A reply without "session" leaves page.Session default-constructed rather than failing.
  if (auto s = doc->find("session"); s != doc->end()) {
    if (auto st = api::fromJson(*s, page.Session); !st)
      return fail(st.error().wrap("decode reply"));
  }
  if (!take(*doc, "total", page.Total)) return fail(ErrorKind::Invalid, "decode reply: bad total");
  auto list = doc->find("messages");
  // An absent or null "messages" gives a page with no messages; any other non-array is an error.
  if (list != doc->end() && !list->is_null()) {
    if (!list->is_array()) return fail(ErrorKind::Invalid, "decode reply: bad messages");
    for (const auto& m : *list) {
      SessionMessage out;
      // One malformed message fails the whole page, so a caller never sees a partial list.
      if (!m.is_object() || !take(m, "index", out.Index) || !take(m, "role", out.Role) ||
          !take(m, "time", out.Time) || !take(m, "text", out.Text) || !take(m, "tool", out.Tool) ||
          !take(m, "truncated", out.Truncated)) {
        return fail(ErrorKind::Invalid, "decode reply: bad message");
      }
      page.Messages.push_back(std::move(out));
    }
  }
  return page;
}

}  // namespace kavel::client
