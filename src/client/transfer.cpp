/*
 * Body::Transfer runs one HTTP request with libcurl on its own multi handle, driven entirely from
 * the caller's thread. start only configures the easy handle from a RequestSpec and attaches it;
 * nothing moves until awaitHeaders, read or readUpTo call pump, which alternates
 * curl_multi_perform and curl_multi_poll until the caller's condition holds. Reply bytes land in
 * buf_ through onWrite, which pauses the transfer once kBufferLimit bytes are unread; pump resumes
 * it after the caller drains below that. Request bodies come either from a BodySource (onRead,
 * onSeek) or from multipart file parts read with pread (onFileRead, onFileSeek); their failures
 * are kept in bodyError_ and reported by transportError. Client::Shared owns a curl share handle
 * through which connections, DNS results and TLS sessions are reused across transfers.
 */
#include "client/transfer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace kavel::client {

namespace {

// How much of a reply body is buffered before the transfer pauses until the caller reads.
constexpr size_t kBufferLimit = 256 * 1024;

// call_once makes the global initialisation run a single time, even when several threads start
// their first transfer together.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One mutex per kind of shared data, so a DNS lookup does not block the connection cache; the
// shared/exclusive access hint is ignored and every lock is exclusive.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Client::Shared*>(self)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Client::Shared*>(self)->locks[data].unlock();
}

// The URL as error messages show it: a password in it is replaced, as it must never reach
// a terminal or a log.
std::string redactURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  auto at = url.rfind('@', authEnd);
  if (at == std::string::npos || at < authStart) return url;
  auto colon = url.find(':', authStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// Requests to the machine itself never go through a proxy from the environment.
bool isLoopbackURL(const std::string& url) {
  // Parsing with curl's own URL API makes the host the one curl will connect to; a URL curl
  // rejects counts as not loopback. IPv6 hosts come back in brackets, hence "[::1]".
  CURLU* u = curl_url();
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = toLower(host);
      loopback =
          h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "[::1]";
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return loopback;
}

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 puts the NUL into the set; built from the literal alone, the view would
  // end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The share handle is made on the first transfer, once per Shared, and the lock callbacks receive
// this Shared as user data, so it must outlive the handle, which its destructor frees.
CURLSH* Client::Shared::handle() {
  std::call_once(made_, [this] {
    initCurlOnce();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  });
  return share_;
}

Client::Shared::~Shared() {
  if (share_) curl_share_cleanup(share_);
}

// Holding shared_ keeps the share handle alive for as long as this transfer runs, even when every
// Client copy is gone.
Body::Transfer::Transfer(std::shared_ptr<Client::Shared> shared, std::string method,
                         std::string url)
    : shared_(std::move(shared)), method_(std::move(method)), url_(std::move(url)) {
  // Sets libcurl up before its first handle.
  share_ = shared_->handle();
  // A null handle is not reported here; start checks both and fails with an IO error.
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

Body::Transfer::~Transfer() {
  // The easy handle is detached from the multi handle before either is cleaned up.
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  // The easy handle referred to both; they go after it.
  if (mime_) curl_mime_free(mime_);
  if (headers_) curl_slist_free_all(headers_);
}

Status Body::Transfer::start(const Client::RequestSpec& req, const std::string& token,
                             std::chrono::milliseconds timeout) {
  if (!easy_ || !multi_)
    return fail(ErrorKind::IO, "{} {}: cannot start a transfer", method_, redactURL(url_));
  // A line break in a header value would let the token (typed by the user or set in the
  // environment) add headers of its own.
  if (hasLineBreakOrNul(token)) {
    return fail(ErrorKind::Invalid, "{} {}: invalid header field value for \"Authorization\"",
                method_, redactURL(url_));
  }
  if (hasLineBreakOrNul(req.contentType)) {
    return fail(ErrorKind::Invalid, "{} {}: invalid header field value for \"Content-Type\"",
                method_, redactURL(url_));
  }

  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  // Only http and https are allowed, so a server URL with another scheme fails when the transfer
  // runs.
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_SHARE, share_);
  // Without signals curl cannot time out name lookups with alarms, which would disturb a
  // multi-threaded process.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kLowSpeedTime.count()));
  // A zero timeout leaves only the connect and low-speed limits.
  if (timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  // curl writes its detailed message here; transportError prefers it to the generic text of the
  // result code.
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  // Redirects are not followed: the bearer token goes to the configured server only.
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  // NOPROXY "*" turns off any proxy from the environment for this request only.
  if (isLoopbackURL(url_)) curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");

  headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
  // No "Expect: 100-continue" round trip before a body: the server answers a refused upload
  // on its own, and waiting for an interim reply only delays every push.
  headers_ = curl_slist_append(headers_, "Expect:");
  // Multipart requests get their Content-Type with boundary from curl, so a caller's type is sent
  // only for plain bodies.
  if (!req.contentType.empty() && req.fields.empty() && req.files.empty()) {
    headers_ = curl_slist_append(headers_, ("Content-Type: " + req.contentType).c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  if (!req.fields.empty() || !req.files.empty()) {
    mime_ = curl_mime_init(easy_);
    for (const auto& f : req.fields) {
      curl_mimepart* part = curl_mime_addpart(mime_);
      curl_mime_name(part, f.name.c_str());
      curl_mime_data(part, f.data.data(), f.data.size());
    }
    for (const auto& f : req.files) {
      // Each file part gets its own cursor starting at offset 0; cursors_ owns them so the pointer
      // handed to curl stays valid for the transfer's life, and owner lets the callbacks record
      // errors here.
      auto cursor = std::make_unique<FileCursor>(FileCursor{this, f, 0});
      curl_mimepart* part = curl_mime_addpart(mime_);
      curl_mime_name(part, f.name.c_str());
      curl_mime_filename(part, f.fileName.c_str());
      curl_mime_type(part, f.contentType.c_str());
      curl_mime_data_cb(part, f.size, &Transfer::onFileRead, &Transfer::onFileSeek, nullptr,
                        cursor.get());
      cursors_.push_back(std::move(cursor));
    }
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    // MIMEPOST implies POST, so any other method has to be set explicitly.
    if (req.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body.read) {
    // The source is copied so its callbacks stay valid after the RequestSpec is gone.
    body_ = req.body;
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    // A length of -1 makes curl send the body in chunks.
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.length));
    // UPLOAD implies PUT, so any other method has to be set explicitly.
    if (req.method != "PUT") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return fail(ErrorKind::IO, "{} {}: cannot start a transfer", method_, redactURL(url_));
  }
  return {};
}

// Returns once done() holds or curl reports the transfer finished; the outcome of the transfer
// goes to result_, and only failures of the multi handle itself are returned here.
Status Body::Transfer::pump(const std::function<bool()>& done) {
  while (!done() && !finished_) {
    if (paused_ && unread() < kBufferLimit) {
      // The caller made room: let curl deliver what it holds back and read on.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
      continue;
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return fail(ErrorKind::IO, "{} {}: {}", method_, redactURL(url_), curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = m->data.result;
      }
    }
    // Waiting is pointless when the transfer ended, the condition already holds, or the transfer
    // is paused, so the loop goes straight round.
    if (finished_ || done() || paused_) continue;
    // Poll waits at most a second, so curl's time-outs are checked by the next perform at least
    // that often.
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return fail(ErrorKind::IO, "{} {}: {}", method_, redactURL(url_), curl_multi_strerror(mc));
    }
  }
  return {};
}

Status Body::Transfer::awaitHeaders() {
  if (auto st = pump([this] { return headersDone_; }); !st) return st;
  if (headersDone_) return {};
  // Finishing without a status line, or with a curl error, is a transport failure; a clean end
  // after a status line still counts as headers received.
  if (result_ != CURLE_OK || status_ == 0) return fail(transportError());
  headersDone_ = true;
  return {};
}

Result<size_t> Body::Transfer::read(char* buf, size_t cap) {
  // cap 0 returns at once, since pumping for it could block and 0 here must not be taken as the
  // end of the body.
  if (cap == 0) return 0;
  if (auto st = pump([this] { return unread() > 0; }); !st) return fail(st.error());
  if (unread() > 0) {
    size_t k = std::min(cap, unread());
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    // Example: 10 bytes buffered, pos_ 4, cap 100 copies 6; pos_ then reaches the end and the
    // buffer is emptied.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return k;
  }
  if (result_ != CURLE_OK) return fail(transportError());
  return 0;
}

// Looks at up to limit buffered bytes without consuming them; pump errors are ignored and whatever
// arrived is returned.
std::string Body::Transfer::readUpTo(size_t limit) {
  (void)pump([this, limit] { return unread() >= limit; });
  return buf_.substr(pos_, std::min(limit, unread()));
}

Error Body::Transfer::transportError() const {
  std::string where = fmt::format("{} {}", method_, redactURL(url_));
  // A body read failure makes curl abort with a generic code, so the stored cause is reported
  // instead.
  if (bodyError_) return bodyError_->wrap(where);
  std::string cause = errbuf_[0] ? std::string(errbuf_.data()) : curl_easy_strerror(result_);
  if (result_ == CURLE_OK) cause = "connection closed before the reply";
  return Error(ErrorKind::IO, fmt::format("{}: {}", where, cause));
}

// A write callback means body bytes are flowing, so the headers are complete. Returning
// CURL_WRITEFUNC_PAUSE makes curl keep this chunk and deliver it again after the pause ends, so
// nothing is lost; the check happens before appending, so buf_ can exceed the limit by one chunk.
size_t Body::Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->headersDone_ = true;
  if (t->unread() >= kBufferLimit) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The consumed prefix is dropped once it is at least half the buffer: 150 KiB read out of 200
  // KiB is erased, 50 KiB out of 200 KiB is kept.
  if (t->pos_ > 0 && t->pos_ >= t->buf_.size() / 2) {
    t->buf_.erase(0, t->pos_);
    t->pos_ = 0;
  }
  t->buf_.append(data, len);
  return len;
}

// curl calls this once per header line, including the status line and the blank line that ends
// each reply, interim ones too.
size_t Body::Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new reply begins (after an interim 1xx, for example).
    t->headersDone_ = false;
    t->status_ = 0;
    t->reason_.clear();
    t->replyHeaders_.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      size_t i = 0;
      // At most three digits are read after the first space; "HTTP/2 200" gives 200 and an empty
      // reason because nothing follows the code.
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
        code = code * 10 + (rest[i] - '0');
        ++i;
      }
      t->status_ = code;
      if (i < rest.size() && rest[i] == ' ') t->reason_ = trimSpace(rest.substr(i + 1));
    }
  } else if (line == "\r\n" || line == "\n") {
    // Only a blank line after a final reply (200 or more) ends the headers, so an interim 1xx
    // reply keeps awaitHeaders waiting.
    if (t->status_ >= 200) t->headersDone_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Duplicate names are all kept in arrival order; lines without a colon are ignored.
    t->replyHeaders_.emplace_back(std::string(line.substr(0, colon)),
                                  trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

std::string Body::Transfer::header(std::string_view name) const {
  for (const auto& [k, v] : replyHeaders_) {
    // On duplicates the first value received wins.
    if (toLower(k) == toLower(name)) return v;
  }
  return "";
}

size_t Body::Transfer::onRead(char* buf, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto r = t->body_.read(buf, size * n);
  if (!r) {
    t->bodyError_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// Only a rewind to the first byte is supported, which is what curl asks for when it re-sends on a
// new connection; without a rewind function curl is told the body cannot seek.
int Body::Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (offset != 0 || origin != SEEK_SET || !t->body_.rewind) return CURL_SEEKFUNC_CANTSEEK;
  if (auto st = t->body_.rewind(); !st) {
    t->bodyError_ = st.error();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

size_t Body::Transfer::onFileRead(char* buf, size_t size, size_t n, void* arg) {
  auto* c = static_cast<FileCursor*>(arg);
  int64_t remaining = c->part.size - c->offset;
  // Reads stop at the part's stated size even if the file grew: with size 100, offset 90 and a
  // 64-byte request, want is 10.
  size_t want = std::min<size_t>(size * n, static_cast<size_t>(std::max<int64_t>(remaining, 0)));
  if (want == 0) return 0;
  ssize_t k;
  do {
    // pread leaves the file position alone, so only the cursor's offset decides which bytes are
    // sent; EINTR is retried.
    k = ::pread(c->part.fd, buf, want, c->offset);
  } while (k < 0 && errno == EINTR);
  if (k < 0) {
    c->owner->bodyError_ = sysError("read", c->part.path, errno);
    return CURL_READFUNC_ABORT;
  }
  // End of file before the stated size means the file shrank, and the upload is aborted instead of
  // sending a short part.
  if (k == 0) {
    c->owner->bodyError_ =
        Error(ErrorKind::IO, fmt::format("read {}: file shrank while being sent", c->part.path));
    return CURL_READFUNC_ABORT;
  }
  c->offset += k;
  return static_cast<size_t>(k);
}

int Body::Transfer::onFileSeek(void* arg, curl_off_t offset, int origin) {
  auto* c = static_cast<FileCursor*>(arg);
  // Any absolute offset within the part is accepted; curl uses this to start the part again on a
  // re-send.
  if (origin != SEEK_SET || offset < 0 || offset > c->part.size) return CURL_SEEKFUNC_FAIL;
  c->offset = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace kavel::client
