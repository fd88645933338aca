// Cursor CLI: a chat is the folder .cursor/chats/<project hash>/<chat>/ holding its store.db
// (an SQLite database, with -wal and -shm files while in use) and, in current versions, the
// transcript .cursor/projects/<project>/agent-transcripts/<chat>/<chat>.jsonl beside it in
// the archive. The transcript, one {"role", "message": {"content": [...]}} a line, is read
// when there is one. Otherwise the database is: its `blobs` table keeps every message as a
// JSON object {"role", "content"} (among binary tree nodes, which are passed over), in the
// order they were written. The database is copied to a private temporary folder and opened
// read-only there, never where the archive holds it.

#include <stdlib.h>

#include <unordered_map>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "transcript/decoder.h"
#include "transcript/json.h"
#include "transcript/spool.h"

namespace kavel::transcript {
namespace {

constexpr size_t kMaxCallIds = 1 << 16;

// The prompt a person typed, without the tags Cursor wraps it in.
std::string_view userQuery(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return text;
  size_t from = open + kOpen.size();
  size_t close = text.find(kClose, from);
  std::string_view inner =
      text.substr(from, close == std::string_view::npos ? text.npos : close - from);
  size_t b = inner.find_first_not_of(" \t\r\n");
  size_t e = inner.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string_view() : inner.substr(b, e - b + 1);
}

// A private folder removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = paths::join(tempDir(), "kavel-cursor-XXXXXX");
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    // A destructor has no one to tell; a scratch directory left behind lies in the system's
    // temporary directory.
    if (!path_.empty()) (void)fs::removeAll(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class CursorDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
    if (name.find("/agent-transcripts/") != std::string::npos && base.ends_with(".jsonl")) {
      sawTranscript_ = true;
      transcript(content, out);
    } else if (name.starts_with(".cursor/chats/") &&
               (base == "store.db" || base == "store.db-wal") && !sawTranscript_) {
      // Kept until the end: a transcript later in the archive is the better source.
      if (!scratch_) scratch_ = std::make_unique<ScratchDir>();
      if (scratch_->path().empty()) return;
      std::string path = paths::join(scratch_->path(), std::string(base));
      if (fs::exists(path)) return;  // one chat per session; a second copy is not expected
      if (copyToPath(content, path)) haveDatabase_ |= base == "store.db";
    }
  }

  void finish(Emitter& out) override {
    if (sawTranscript_ || !haveDatabase_) return;
    database(paths::join(scratch_->path(), "store.db"), out);
  }

 private:
  void transcript(const archive::Source& content, Emitter& out) {
    LineReader lines(content);
    std::string_view line;
    while (!out.stopped() && lines.next(line)) {
      dom::element rec;
      if (!json_.parse(line, rec) || !rec.is_object()) continue;
      std::string_view role = str(rec, "role");
      auto message = member(rec, "message");
      std::optional<dom::element> content = message ? member(*message, "content") : std::nullopt;
      if (!content) content = member(rec, "content");
      if (!content) continue;
      std::string time = normalizeTime(str(rec, "timestamp"));
      emitContent(role, std::move(time), *content, out);
    }
  }

  void database(const std::string& path, Emitter& out) {
    auto db = sqlite::Database::Open(path, sqlite::Mode::ReadOnly, std::chrono::milliseconds(0));
    if (!db) return;
    auto st = db->prepare("SELECT data FROM blobs ORDER BY rowid");
    if (!st) return;
    while (!out.stopped()) {
      auto more = st->step();
      if (!more || !*more) return;
      sqlite::Value v = st->column(0);
      std::string_view bytes;
      if (const auto* b = std::get_if<sqlite::Blob>(&v)) {
        bytes = b->bytes;
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        bytes = *s;
      }
      size_t i = bytes.find_first_not_of(" \t\r\n");
      if (i == std::string_view::npos || bytes[i] != '{') continue;
      dom::element rec;
      if (!json_.parse(bytes, rec) || !rec.is_object()) continue;
      std::string_view role = str(rec, "role");
      auto content = member(rec, "content");
      if (role.empty() || !content) continue;
      emitContent(role, {}, *content, out);
    }
  }

  // The content of one message: a text, or parts of text, tool calls and tool results.
  void emitContent(std::string_view roleName, std::string time, dom::element content,
                   Emitter& out) {
    Role role = Role::System;
    if (roleName == "user") role = Role::User;
    if (roleName == "assistant") role = Role::Assistant;
    if (roleName == "tool") role = Role::Tool;
    std::string text;
    auto flush = [&] {
      if (text.empty()) return;
      std::string_view t = text;
      if (role == Role::User) t = userQuery(t);
      out.add(role, time, std::string(t));
      text.clear();
    };
    std::string_view s;
    if (content.get(s) == simdjson::SUCCESS) {
      appendPart(text, s);
      flush();
      return;
    }
    dom::array parts;
    if (content.get(parts) != simdjson::SUCCESS) return;
    for (dom::element part : parts) {
      std::string_view type = str(part, "type");
      if (type == "text") {
        appendPart(text, str(part, "text"));
      } else if (type == "tool-call" || type == "tool_use") {
        flush();
        std::string tool(str(part, type == "tool_use" ? "name" : "toolName"));
        if (tool.empty()) tool = "tool";
        std::string_view id = str(part, type == "tool_use" ? "id" : "toolCallId");
        if (!id.empty()) {
          if (calls_.size() >= kMaxCallIds) calls_.clear();
          calls_.emplace(std::string(id), tool);
        }
        auto args = member(part, type == "tool_use" ? "input" : "args");
        out.add(Role::Assistant, time, args ? compact(*args) : std::string(), std::move(tool));
      } else if (type == "tool-result" || type == "tool_result") {
        flush();
        std::string tool(str(part, "toolName"));
        std::string_view id = str(part, type == "tool_result" ? "tool_use_id" : "toolCallId");
        if (auto it = calls_.find(std::string(id)); tool.empty() && it != calls_.end()) {
          tool = it->second;
        }
        std::string result;
        if (auto r = member(part, type == "tool_result" ? "content" : "result")) {
          if (r->is_array()) {
            appendText(*r, result);
          } else {
            result = compact(*r);
          }
        }
        out.add(Role::Tool, time, std::move(result), std::move(tool));
      } else if (type == "image") {
        appendPart(text, "[image]");
      }
      if (out.stopped()) return;
    }
    flush();
  }

  JsonParser json_;
  std::unordered_map<std::string, std::string> calls_;
  std::unique_ptr<ScratchDir> scratch_;
  bool sawTranscript_ = false;
  bool haveDatabase_ = false;
};

}  // namespace

std::unique_ptr<Decoder> newCursorDecoder() { return std::make_unique<CursorDecoder>(); }

}  // namespace kavel::transcript
