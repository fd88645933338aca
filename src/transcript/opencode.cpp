// opencode: sessions of opencode.db travel as one export file named <id>.jsonl below the
// database's path (a header line, then one {"table", "row"} line per row: the project, the
// session, its messages by creation time, then their parts grouped by message); sessions of
// older versions as the files of the storage/ tree (the session record, then each message
// file followed by the files of its parts). Either way a message's row or file says who
// spoke and when ({"role", "time": {"created"}}), and its parts hold what was said: text,
// tool calls with their input and output (state), files; reasoning and step markers are no
// conversation.

#include <optional>
#include <unordered_map>

#include "transcript/decoder.h"
#include "transcript/json.h"

namespace kavel::transcript {
namespace {

class OpencodeDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    if (name.find("opencode.db/") != std::string::npos && name.ends_with(".jsonl")) {
      exportFile(content, out);
      return;
    }
    if (!name.ends_with(".json")) return;
    if (name.find("/storage/message/") != std::string::npos ||
        name.find("/storage/session/message/") != std::string::npos) {
      flush(out);
      if (auto doc = readDocument(content)) message(*doc);
    } else if (name.find("/storage/part/") != std::string::npos) {
      if (auto doc = readDocument(content)) part(*doc, out);
    }
  }

  void finish(Emitter& out) override { flush(out); }

 private:
  // A message whose parts are being collected.
  struct Current {
    bool open = false;
    std::string id;
    Role role = Role::User;
    std::string time;
    std::string text;
  };

  std::optional<dom::element> readDocument(const archive::Source& content) {
    doc_.clear();
    char buf[64 * 1024];
    for (;;) {
      auto n = content.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      doc_.append(buf, *n);
      if (doc_.size() > kMaxDocument) return std::nullopt;
    }
    dom::element e;
    if (!json_.parse(doc_, e) || !e.is_object()) return std::nullopt;
    return e;
  }

  void exportFile(const archive::Source& content, Emitter& out) {
    LineReader lines(content);
    std::string_view line;
    while (!out.stopped() && lines.next(line)) {
      dom::element rec;
      if (!json_.parse(line, rec)) continue;
      std::string_view table = str(rec, "table");
      auto row = member(rec, "row");
      if (!row || (table != "message" && table != "part")) continue;
      dom::element data;
      // The data column is JSON text of its own.
      if (!inner_.parse(str(*row, "data"), data) || !data.is_object()) continue;
      if (table == "message") {
        // The parts come after every message: only who spoke and when is kept for now.
        Meta meta{roleOf(str(data, "role")), timeOf(data, *row)};
        if (metas_.size() < kMaxMessages) metas_.emplace(std::string(str(*row, "id")), meta);
      } else {
        std::string_view msg = str(*row, "message_id");
        if (!cur_.open || cur_.id != msg) {
          flush(out);
          auto it = metas_.find(std::string(msg));
          Meta meta = it != metas_.end() ? it->second : Meta{};
          cur_ = Current{true, std::string(msg), meta.role, meta.time, {}};
        }
        part(data, out);
      }
    }
    flush(out);
  }

  struct Meta {
    Role role = Role::Assistant;
    std::string time;
  };

  static Role roleOf(std::string_view r) {
    if (r == "user") return Role::User;
    if (r == "system") return Role::System;
    return Role::Assistant;
  }

  static std::string timeOf(dom::element data, std::optional<dom::element> row) {
    if (auto t = member(data, "time")) {
      if (auto created = number(*t, "created")) return timeFromEpoch(*created);
    }
    if (row) {
      if (auto created = number(*row, "time_created")) return timeFromEpoch(*created);
    }
    return {};
  }

  // A message file of the storage tree: it opens the message its part files fill.
  void message(dom::element doc) {
    cur_ = Current{
        true, std::string(str(doc, "id")), roleOf(str(doc, "role")), timeOf(doc, std::nullopt), {}};
  }

  void part(dom::element p, Emitter& out) {
    if (!cur_.open) cur_ = Current{true, std::string(str(p, "messageID")), Role::Assistant, {}, {}};
    std::string_view type = str(p, "type");
    if (type == "text") {
      if (auto synthetic = member(p, "synthetic"); synthetic && synthetic->is_bool()) {
        bool s = false;
        if (synthetic->get(s) == simdjson::SUCCESS && s) return;  // added by opencode itself
      }
      appendPart(cur_.text, str(p, "text"));
    } else if (type == "file") {
      std::string_view file = str(p, "filename");
      if (file.empty()) file = str(p, "url");
      appendPart(cur_.text, "[file: " + std::string(file) + "]");
    } else if (type == "tool") {
      std::string tool(str(p, "tool"));
      if (tool.empty()) tool = "tool";
      if (!cur_.text.empty()) {
        out.add(cur_.role, cur_.time, std::move(cur_.text));
        cur_.text.clear();
      }
      auto state = member(p, "state");
      std::string input, output;
      if (state) {
        if (auto in = member(*state, "input")) input = compact(*in);
        if (auto o = member(*state, "output")) output = compact(*o);
        if (output.empty()) output = std::string(str(*state, "error"));
      }
      if (!out.add(Role::Assistant, cur_.time, std::move(input), tool)) return;
      if (!output.empty()) out.add(Role::Tool, cur_.time, std::move(output), tool);
    }
  }

  void flush(Emitter& out) {
    if (cur_.open && !cur_.text.empty()) out.add(cur_.role, cur_.time, std::move(cur_.text));
    cur_ = Current{};
  }

  // A message or part file of the storage tree is a few KiB; a larger one is passed over.
  static constexpr size_t kMaxDocument = 64 * 1024 * 1024;
  // Messages whose speaker is remembered until their parts come; past this, parts of later
  // messages are taken as the assistant's.
  static constexpr size_t kMaxMessages = 1 << 20;

  JsonParser json_;
  JsonParser inner_;
  std::string doc_;
  Current cur_;
  std::unordered_map<std::string, Meta> metas_;
};

}  // namespace

std::unique_ptr<Decoder> newOpencodeDecoder() { return std::make_unique<OpencodeDecoder>(); }

}  // namespace kavel::transcript
