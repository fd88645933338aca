/*
 * Client sends HTTP requests to one server on behalf of a token. Every call builds a RequestSpec,
 * directly or through doRequest, and goes through send, which runs a Body::Transfer up to the
 * response headers. A status under 400 hands the transfer to the caller as a Body to stream. Any
 * other status is read up to a limit and turned into an error that carries the server's message.
 * BodySource supplies request bodies through read and rewind closures over shared state, and the
 * JSON operations decode the returned Body into api records.
 */
#include "client/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/json_codec.h"
#include "client/json_body.h"
#include "client/status_text.h"
#include "client/transfer.h"
#include "platform/file.h"

namespace kavel::client {

namespace {

// Error bodies only carry a message; more than this is not read.
constexpr size_t kErrorBodyLimit = 64 * 1024;

}  // namespace

BodySource BodySource::fromString(std::string data) {
  auto text = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  BodySource src;
  src.length = static_cast<int64_t>(text->size());
  src.read = [text, pos](char* buf, size_t cap) -> Result<size_t> {
    // k is whatever remains after pos, capped at cap. Once the text is used up k is 0, which marks
    // the end of the body.
    size_t k = std::min(cap, text->size() - *pos);
    std::copy_n(text->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
  src.rewind = [pos]() -> Status {
    *pos = 0;
    return {};
  };
  return src;
}

Body::Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Body::~Body() = default;
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;

Result<size_t> Body::read(char* buf, size_t cap) {
  // A Body without a transfer, such as one moved from, reads as an empty stream and reports status
  // 0 and empty headers.
  if (!t_) return 0;
  return t_->read(buf, cap);
}

Result<std::string> Body::readAll() {
  std::string out;
  // Data is pulled in 64 KiB pieces until a read returns 0. A failing read discards everything
  // gathered so far.
  char chunk[64 * 1024];
  for (;;) {
    auto n = read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
  }
}

int Body::status() const { return t_ ? t_->status() : 0; }

std::string Body::header(std::string_view name) const { return t_ ? t_->header(name) : ""; }

Client::Client(std::string_view server, std::string token)
    : token_(std::move(token)), shared_(std::make_shared<Shared>()) {
  while (server.ends_with('/')) server.remove_suffix(1);
  base_ = std::string(server);
}

Result<Body> Client::send(const RequestSpec& r) {
  auto t = std::make_unique<Body::Transfer>(shared_, r.method, base_ + r.path);
  if (auto st = t->start(r, token_, timeout_); !st) return fail(st.error());
  if (auto st = t->awaitHeaders(); !st) return fail(st.error());
  int status = t->status();
  // Every status below 400 counts as success, and the caller takes the still-open transfer as a
  // Body.
  if (status < 400) return Body(std::move(t));

  // The server's message, when its body is the usual error record; else the status line.
  std::string text = t->readUpTo(kErrorBodyLimit);
  api::Error rec;
  (void)api::decodeFirstInto(text, rec);
  std::string message = rec.Message.empty() ? statusLine(status, t->reason()) : rec.Message;
  // 409 maps to ErrorKind::Stale only for requests that ask for it. Every other failure, 409
  // included, is ErrorKind::Other.
  if (status == 409 && r.conflictIsStale) {
    return fail(ErrorKind::Stale, "{}: {}", kErrStaleText, message);
  }
  return fail(ErrorKind::Other, "server: {}", message);
}

Result<Body> Client::doRequest(std::string_view method, const std::string& path, BodySource body,
                               std::string_view contentType) {
  RequestSpec r;
  r.method = std::string(method);
  r.path = path;
  r.body = std::move(body);
  r.contentType = std::string(contentType);
  return send(r);
}

template <class T>
Result<T> Client::getJSON(const std::string& path) {
  auto body = doRequest("GET", path);
  if (!body) return fail(body.error());
  return decodeReply<T>(*body);
}

Result<api::PushResult> Client::Push(const std::string& archivePath, const api::Session& meta) {
  auto file = fs::File::openRead(archivePath);
  if (!file) return fail(file.error());

  // The server reads "meta" before it accepts "archive"; the archive is read from the file
  // as the body goes out, never held in memory.
  RequestSpec r;
  r.method = "POST";
  r.path = "/v1/sessions";
  r.fields.push_back({"meta", compactBody(api::toJson(meta))});
  // The file part streams from the open descriptor with the size taken now, so file must stay open
  // until send returns.
  r.files.push_back({archivePath, "archive", "session.tar.gz", "application/octet-stream",
                     file->fd(), static_cast<int64_t>(file->size())});
  auto body = send(r);
  if (!body) return fail(body.error());
  return decodeReply<api::PushResult>(*body);
}

Result<std::vector<api::Session>> Client::List(const std::string& agent, const std::string& project,
                                               const std::string& host, const std::string& q) {
  std::string query =
      encodeQuery({{"agent", agent}, {"project", project}, {"host", host}, {"q", q}});
  auto body = doRequest("GET", "/v1/sessions" + query);
  if (!body) return fail(body.error());
  return decodeSessionList(*body);
}

Result<api::SessionChanges> Client::ListChanges(const std::string& cursor) {
  std::string path = "/v1/sessions" + encodeQuery({{"since", cursor}});
  auto body = doRequest("GET", path);
  if (!body) return fail(body.error());
  api::SessionChanges out;
  std::string next = body->header(kCursorHeader);
  // An empty cursor, or a reply without the cursor header, is treated as a full listing. Full is
  // set, and Cursor is whatever the header held, which may be empty.
  if (cursor.empty() || next.empty()) {
    // The plain list, asked for or given by a server that ignores "since".
    auto list = decodeSessionList(*body);
    if (!list) return fail(list.error());
    out.Cursor = std::move(next);
    out.Full = true;
    out.Sessions = std::move(*list);
    return out;
  }
  auto changes = decodeReply<api::SessionChanges>(*body);
  if (!changes) return fail(changes.error());
  // The header is the cursor to go on from, whatever the body says.
  changes->Cursor = std::move(next);
  return changes;
}

Result<api::Session> Client::Get(const std::string& id) {
  return getJSON<api::Session>("/v1/sessions/" + escapePathSegment(id));
}

Result<Body> Client::Download(const std::string& id) {
  return doRequest("GET", "/v1/sessions/" + escapePathSegment(id) + "/archive");
}

Status Client::Delete(const std::string& id) {
  auto body = doRequest("DELETE", "/v1/sessions/" + escapePathSegment(id));
  if (!body) return fail(body.error());
  return {};
}

Result<api::Whoami> Client::GetWhoami() { return getJSON<api::Whoami>("/v1/whoami"); }

Result<std::vector<api::TokenInfo>> Client::TokenList() {
  return getJSON<std::vector<api::TokenInfo>>("/v1/tokens");
}

Result<api::TokenCreated> Client::TokenCreate(const std::string& name, bool admin) {
  api::Json req = api::Json::object();
  req["admin"] = admin;
  req["name"] = name;
  auto body =
      doRequest("POST", "/v1/tokens", BodySource::fromString(compactBody(req)), "application/json");
  if (!body) return fail(body.error());
  return decodeReply<api::TokenCreated>(*body);
}

Status Client::TokenRevoke(const std::string& id) {
  auto body = doRequest("DELETE", "/v1/tokens/" + escapePathSegment(id));
  if (!body) return fail(body.error());
  return {};
}

}  // namespace kavel::client
