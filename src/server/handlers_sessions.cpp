// The session endpoints: push (a streamed multipart upload), list, get, download and delete.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include "platform/text.h"
#include "server/http/file_response.h"
#include "server/http/multipart.h"
#include "server/list_reply.h"
#include "server/search_service.h"
#include "server/server.h"

namespace kavel::server {

Response Server::handleWhoami(Request& req) {
  Identity id = identityFrom(req);
  return writeJSON(200, api::Whoami{id.Name, id.Admin});
}

namespace {

// The multipart buffer of a push: the room each read from the socket fills, and the most
// one upload in flight holds whatever its size.
constexpr size_t kPushBuffer = 256 << 10;

// The body of a push as it arrives, on the I/O thread: the parts in order, the "meta" part
// decoded, the "archive" part hashed into the store's temporary file without ever being
// held in memory; the store's Put (flush, renames, publishing) on a worker thread once the
// body is in. Anything after the archive part is dropped.
class PushSink final : public BodySink {
 public:
  PushSink(Backend& store, SearchService* search, std::string tenant, int64_t limit,
           const std::string& boundary)
      : store_(store),
        search_(search),
        tenant_(std::move(tenant)),
        limit_(limit),
        parts_(boundary, kPushBuffer) {}

  std::span<char> room() override { return parts_.room(); }

  SinkStep take(size_t n) override {
    parts_.commit(n);
    return pump();
  }

  SinkStep end() override {
    parts_.endBody();
    SinkStep step = pump();
    if (step.next != SinkStep::Next::More) return step;
    if (state_ != State::Done) return SinkStep::respond(writeErr(400, "missing archive field"));
    return SinkStep::complete();
  }

  Response broken(const Error& e) override {
    parts_.failBody(e);
    SinkStep step = pump();
    if (step.next == SinkStep::Next::Answer) return std::move(step.answer);
    return archiveError(e);
  }

  Response complete() override {
    auto result = store_.Put(tenant_, std::move(meta_), std::move(*upload_));
    upload_.reset();
    if (!result) return writeErr(500, result.error().message());
    // The archive is durable now; the index catches up in the background.
    if (search_ != nullptr && result->Status != api::kStatusUnchanged) {
      search_->Touch(tenant_, result->Session.ID);
    }
    return writeJSON(result->Status == api::kStatusCreated ? 201 : 200, *result);
  }

 private:
  enum class State { Parts, Meta, Archive, Done };

  // Goes through what has arrived as far as it takes: More when it needs further bytes.
  SinkStep pump() {
    while (true) {
      switch (state_) {
        case State::Parts: {
          auto part = parts_.nextPart();
          if (!part) {
            if (parts_.needsMore()) return SinkStep::more();
            return SinkStep::respond(writeErr(400, part.error().message()));
          }
          if (!*part) return SinkStep::respond(writeErr(400, "missing archive field"));
          const std::string& name = (*part)->formName;
          if (name == "archive") {
            if (auto refusal = checkMeta()) return SinkStep::respond(std::move(*refusal));
            auto upload = store_.BeginUpload(tenant_);
            if (!upload) return SinkStep::respond(writeErr(500, upload.error().message()));
            upload_ = std::move(*upload);
            state_ = State::Archive;
          } else if (name == "meta") {
            metaText_.clear();
            state_ = State::Meta;
          }  // other parts are skipped
          continue;
        }
        case State::Meta: {
          // One JSON value from at most the first MiB of the part; the rest of it is skipped.
          while (metaText_.size() < kMaxJSONBody) {
            auto data = parts_.readView(kMaxJSONBody - metaText_.size());
            if (!data) {
              if (parts_.needsMore()) return SinkStep::more();
              return SinkStep::respond(writeErr(400, "bad meta: " + data.error().message()));
            }
            if (data->empty()) break;
            metaText_.append(*data);
          }
          if (auto st = api::decodeFirstInto(metaText_, meta_); !st) {
            return SinkStep::respond(writeErr(400, "bad meta: " + st.error().message()));
          }
          metaText_ = std::string();
          sawMeta_ = true;
          state_ = State::Parts;
          continue;
        }
        case State::Archive: {
          auto data = parts_.readView(std::numeric_limits<size_t>::max());
          if (!data) {
            if (parts_.needsMore()) return SinkStep::more();
            return SinkStep::respond(archiveError(data.error()));
          }
          if (data->empty()) {
            state_ = State::Done;
            continue;
          }
          if (auto st = upload_->write(data->data(), data->size()); !st) {
            return SinkStep::respond(writeErr(500, st.error().message()));
          }
          continue;
        }
        case State::Done:
          parts_.skipRest();
          return SinkStep::more();
      }
    }
  }

  std::optional<Response> checkMeta() const {
    if (!sawMeta_) return writeErr(400, "meta field must precede archive field");
    if (meta_.Key.empty() || meta_.Agent.empty() || meta_.SessionID.empty()) {
      return writeErr(400, "meta requires key, agent and session_id");
    }
    if (meta_.Base != "home" && meta_.Base != "project") {
      return writeErr(400, "meta.base must be \"home\" or \"project\"");
    }
    return std::nullopt;
  }

  // A failure of the body is the client's (a malformed or cut-off multipart body, a client
  // that left or stalled) and is answered 400, past the limit 413.
  Response archiveError(const Error& e) const {
    if (e.is(ErrorKind::TooLarge)) {
      return writeErr(413, fmt::format("archive exceeds limit of {} bytes", limit_));
    }
    return writeErr(400, e.message());
  }

  Backend& store_;
  SearchService* const search_;
  const std::string tenant_;
  const int64_t limit_;
  MultipartReader parts_;
  State state_ = State::Parts;
  api::Session meta_;
  bool sawMeta_ = false;
  std::string metaText_;
  std::optional<StagedFile> upload_;
};

}  // namespace

std::variant<Response, std::unique_ptr<BodySink>> Server::openPush(Request& req) {
  auto boundary = formDataBoundary(req.headers.get("Content-Type"));
  if (!boundary)
    return writeErr(400, "expected multipart/form-data: " + boundary.error().message());
  return std::make_unique<PushSink>(store_, cfg_.Search, identityFrom(req).Tenant,
                                    cfg_.MaxUploadBytes, *boundary);
}

namespace {

// A position of the change feed as the client sees it: the store's epoch, "-", and the
// position in decimal.
std::string formatCursor(const std::string& epoch, uint64_t position) {
  return fmt::format("{}-{}", epoch, position);
}

// The position a cursor names when it comes from this store; none when it is another
// store's (an earlier server process). Malformed text is an error.
Result<std::optional<uint64_t>> parseCursor(std::string_view cursor, const std::string& epoch) {
  auto dash = cursor.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? "" : cursor.substr(dash + 1);
  uint64_t position = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return fail(ErrorKind::Invalid, "invalid cursor {}", quote(cursor));
  }
  if (cursor.substr(0, dash) != epoch) return std::optional<uint64_t>();
  return std::optional<uint64_t>(position);
}

// Whether an If-None-Match header names the entity tag (weak comparison, "*" for any).
bool noneMatch(std::string_view header, std::string_view etag) {
  for (const auto& part : split(header, ',')) {
    std::string tag = trimSpace(part);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.erase(0, 2);
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

Response Server::handleList(Request& req) {
  ListFilter f{req.query("agent"), req.query("project"), req.query("host"), req.query("q")};
  const std::string tenant = identityFrom(req).Tenant;
  const std::string& epoch = store_.Epoch();
  const std::string since = req.query("since");
  if (since.empty()) {
    ListedSessions listed = store_.ListAt(tenant, f);
    const std::string cursor = formatCursor(epoch, listed.position);
    const std::string etag = "\"" + cursor + "\"";
    Response r;
    if (noneMatch(req.headers.get("If-None-Match"), etag)) {
      r.status = 304;
    } else {
      // A large unfiltered list goes out from the body kept for this position, when there is
      // one or it can be made; the same bytes as written from the records.
      std::optional<BodyPiece> kept;
      if (f.empty()) kept = lists_.body(tenant, listed.position, listed.sessions);
      r = kept ? listReply(std::move(*kept)) : listReply(std::move(listed.sessions));
    }
    r.headers.set("ETag", etag);
    r.headers.set(std::string(kCursorHeader), cursor);
    return r;
  }

  auto position = parseCursor(since, epoch);
  if (!position) return writeErr(400, position.error().message());
  std::string cursor;
  Response r;
  if (*position) {
    ListChanges changes = store_.ChangesSince(tenant, f, **position);
    cursor = formatCursor(epoch, changes.position);
    r = changesReply(cursor, changes.full, std::move(changes.sessions), changes.deleted);
  } else {
    // A cursor of an earlier server process: its positions mean nothing here.
    ListedSessions listed = store_.ListAt(tenant, f);
    cursor = formatCursor(epoch, listed.position);
    r = changesReply(cursor, true, std::move(listed.sessions), {});
  }
  r.headers.set(std::string(kCursorHeader), cursor);
  return r;
}

std::optional<std::string> Server::resolve(Request& req, Response& errorReply) {
  auto id = store_.ResolveID(identityFrom(req).Tenant, req.pathValue("id"));
  if (!id) {
    errorReply = id.error().is(ErrorKind::NotFound) ? writeErr(404, "no such session")
                                                    : writeErr(400, id.error().message());
    return std::nullopt;
  }
  return *id;
}

Response Server::handleGet(Request& req) {
  Response err;
  auto id = resolve(req, err);
  if (!id) return err;
  auto s = store_.Get(identityFrom(req).Tenant, *id);
  // Deleted between the two looks: gone all the same.
  if (!s) return writeErr(404, "no such session");
  return writeJSON(200, *s);
}

Response Server::handleDownload(Request& req) {
  Response err;
  auto id = resolve(req, err);
  if (!id) return err;
  auto opened = store_.OpenArchive(identityFrom(req).Tenant, *id);
  if (!opened) {
    if (opened.error().is(ErrorKind::NotFound)) return writeErr(404, "no such session");
    return writeErr(500, opened.error().message());
  }
  uint64_t size = opened->file.size();
  auto file = std::make_shared<const fs::File>(std::move(opened->file));
  const api::Session& s = opened->session;
  Response base;
  base.headers.set("Content-Type", "application/gzip");
  base.headers.set("Content-Disposition", attachmentDisposition(s.Agent + "-" + s.ID + ".tar.gz"));
  return serveContent(req, std::move(base), std::move(file), size, s.UpdatedAt);
}

Response Server::handleDelete(Request& req) {
  Response err;
  auto id = resolve(req, err);
  if (!id) return err;
  if (auto st = store_.Delete(identityFrom(req).Tenant, *id); !st) {
    if (st.error().is(ErrorKind::NotFound)) return writeErr(404, "no such session");
    return writeErr(500, st.error().message());
  }
  if (cfg_.Search != nullptr) cfg_.Search->Touch(identityFrom(req).Tenant, *id);
  Response r;
  r.status = 204;
  return r;
}

}  // namespace kavel::server
