// Gemini CLI: a session is a project folder below .gemini/tmp/. Its chats are
// chats/session-*.json, one JSON document {"sessionId", ..., "messages": [...]} rewritten
// whole on every change, or, in current versions, chats/session-*.jsonl: a log whose first
// line holds the session's metadata and whose later lines add a message, replace a message
// of the same id, rewind to a message ({"$rewindTo": id}) or set the whole list again
// ({"$set": {"messages": [...]}}). A message has a type ("user", "gemini", "info", "error",
// "warning"), a content (text or parts with text), a timestamp and, from the model, the tool
// calls it made with their results. logs.json holds only the prompts typed; it is read
// when the folder has no chat at all.
//
// The documents are read as a stream, message by message; a log is copied aside and read
// twice, first to learn which version of which message survives, then to hand those out.

#include <algorithm>
#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <unordered_map>
#include <vector>

#include "transcript/decoder.h"
#include "transcript/spool.h"

namespace kavel::transcript {
namespace {

using json = nlohmann::json;

// An istream over a Source, for nlohmann's streaming parser.
class SourceBuf : public std::streambuf {
 public:
  explicit SourceBuf(const archive::Source& s) : source_(s), buf_(64 * 1024) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = source_.read(buf_.data(), buf_.size());
    if (!n || *n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const archive::Source& source_;
  std::vector<char> buf_;
};

const std::string* strOf(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string textOf(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  auto add = [&](const std::string& t) {
    if (t.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += t;
  };
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_string()) {
        add(part.get<std::string>());
      } else if (const std::string* t = strOf(part, "text")) {
        add(*t);
      }
    }
  } else if (const std::string* t = strOf(content, "text")) {
    add(*t);
  }
  return out;
}

std::string dumpOf(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What a tool answered: the text shown for it, else the output of its function response.
std::string resultOf(const json& call) {
  if (const std::string* shown = strOf(call, "resultDisplay"); shown && !shown->empty()) {
    return *shown;
  }
  auto it = call.find("result");
  if (it == call.end() || it->is_null()) return {};
  std::string out;
  const json parts = it->is_array() ? *it : json::array({*it});
  for (const auto& part : parts) {
    const json* response = nullptr;
    if (part.is_object()) {
      if (auto fr = part.find("functionResponse"); fr != part.end() && fr->is_object()) {
        if (auto r = fr->find("response"); r != fr->end()) response = &*r;
      }
    }
    std::string piece;
    if (response != nullptr) {
      const std::string* o = strOf(*response, "output");
      piece = o != nullptr ? *o : dumpOf(*response);
    } else if (const std::string* t = strOf(part, "text")) {
      piece = *t;
    }
    if (piece.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += piece;
  }
  return out;
}

void emitMessage(const json& m, Emitter& out) {
  if (!m.is_object()) return;
  const std::string* type = strOf(m, "type");
  if (type == nullptr) return;
  Role role = Role::System;
  if (*type == "user") {
    role = Role::User;
  } else if (*type == "gemini" || *type == "model") {
    role = Role::Assistant;
  } else if (*type != "info" && *type != "error" && *type != "warning") {
    return;
  }
  const std::string* ts = strOf(m, "timestamp");
  std::string time = ts != nullptr ? normalizeTime(*ts) : std::string();
  if (auto c = m.find("content"); c != m.end()) {
    if (!out.add(role, time, textOf(*c))) return;
  }
  auto calls = m.find("toolCalls");
  if (calls == m.end() || !calls->is_array()) return;
  for (const auto& call : *calls) {
    if (!call.is_object()) continue;
    const std::string* name = strOf(call, "name");
    std::string tool = name != nullptr && !name->empty() ? *name : "tool";
    const std::string* cts = strOf(call, "timestamp");
    std::string ctime = cts != nullptr ? normalizeTime(*cts) : time;
    auto args = call.find("args");
    if (!out.add(Role::Assistant, ctime, args != call.end() ? dumpOf(*args) : std::string(), tool))
      return;
    if (!out.add(Role::Tool, ctime, resultOf(call), tool)) return;
  }
}

// Streams the elements of the top-level "messages" array of a chat document (or, with
// `topArray`, of a top-level array) to `each`, discarding each once handled so that the
// document is never built whole. A damaged document is read up to the damage.
void streamElements(const archive::Source& content, bool topArray, Emitter& out,
                    const std::function<void(const json&)>& each) {
  SourceBuf buf(content);
  std::istream in(&buf);
  bool inMessages = topArray;
  int messagesDepth = topArray ? 0 : -1;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    if (out.stopped()) return false;
    if (!topArray && event == json::parse_event_t::key && depth == 1) {
      inMessages = parsed.is_string() && parsed.get_ref<const std::string&>() == "messages";
      messagesDepth = inMessages ? 1 : -1;
      return true;
    }
    if (inMessages && event == json::parse_event_t::object_end && depth == messagesDepth + 1) {
      each(parsed);
      return false;  // handled: not kept in the document
    }
    if (event == json::parse_event_t::value && depth == messagesDepth + 1 && inMessages) {
      return false;  // a bare value in the list: nothing to keep
    }
    return true;
  };
  json rest = json::parse(in, cb, false, false);
  (void)rest;  // what is left of the document: its other members, or the discarded value
}

struct Parsed {
  json value;
  bool ok = false;
};

Parsed parseLine(std::string_view line) {
  Parsed p;
  p.value = json::parse(line, nullptr, false);
  if (p.value.is_discarded()) p.value = json::parse(replaceInvalidUtf8(line), nullptr, false);
  p.ok = !p.value.is_discarded() && p.value.is_object();
  return p;
}

// Which version of which message of a chat log survives its rewinds and resets.
class LogPlan {
 public:
  void message(const std::string& id, int64_t line) {
    auto [it, added] = last_.try_emplace(id, line);
    if (added) {
      order_.push_back(id);
    } else {
      it->second = line;
    }
  }
  void rewindTo(const std::string& id) {
    auto pos = std::find(order_.begin(), order_.end(), id);
    if (pos == order_.end()) {
      reset();
      return;
    }
    for (auto it = pos; it != order_.end(); ++it) last_.erase(*it);
    order_.erase(pos, order_.end());
  }
  void reset() {
    order_.clear();
    last_.clear();
  }
  // Whether the version of message `id` on line `line` is the one that survives.
  bool keeps(const std::string& id, int64_t line) const {
    auto it = last_.find(id);
    return it != last_.end() && it->second == line;
  }

 private:
  std::vector<std::string> order_;
  std::unordered_map<std::string, int64_t> last_;
};

bool isMessage(const json& rec) { return strOf(rec, "type") != nullptr && !rec.contains("$set"); }

// The id of a message; one made up from its place for a message that has none, which then
// only ever matches itself.
std::string idOf(const json& m, int64_t line, size_t index) {
  if (const std::string* id = strOf(m, "id")) return *id;
  return "\x01" + std::to_string(line) + ":" + std::to_string(index);
}

// The list of messages a record sets: {"$set": {"messages": [...]}}, or a whole document on
// one line as older versions converted chats.
const json* listOf(const json& rec) {
  const json* holder = &rec;
  if (auto set = rec.find("$set"); set != rec.end()) {
    if (!set->is_object()) return nullptr;
    holder = &*set;
  }
  auto m = holder->find("messages");
  return m != holder->end() && m->is_array() ? &*m : nullptr;
}

class GeminiDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    if (!name.starts_with(".gemini/tmp/")) return;
    size_t slash = name.rfind('/');
    std::string_view base = std::string_view(name).substr(slash + 1);
    bool inChats = name.find("/chats/") != std::string::npos;
    if (inChats && base.ends_with(".jsonl")) {
      sawChat_ = true;
      chatLog(content, out);
    } else if (inChats && base.ends_with(".json")) {
      sawChat_ = true;
      streamElements(content, false, out, [&](const json& m) { emitMessage(m, out); });
    } else if (base == "logs.json" && !sawChat_) {
      streamElements(content, true, out, [&](const json& m) {
        const std::string* type = strOf(m, "type");
        const std::string* text = strOf(m, "message");
        if (type == nullptr || *type != "user" || text == nullptr) return;
        const std::string* ts = strOf(m, "timestamp");
        out.add(Role::User, ts != nullptr ? normalizeTime(*ts) : std::string(), *text);
      });
    }
  }

 private:
  void chatLog(const archive::Source& content, Emitter& out) {
    auto file = spoolToFile(content);
    if (!file) return;
    LogPlan plan;
    forEachRecord(*file, out, [&](const json& rec, int64_t line) {
      if (auto r = strOf(rec, "$rewindTo")) {
        plan.rewindTo(*r);
      } else if (const json* list = listOf(rec)) {
        plan.reset();
        for (size_t i = 0; i < list->size(); ++i) {
          if (isMessage((*list)[i])) plan.message(idOf((*list)[i], line, i), line);
        }
      } else if (isMessage(rec)) {
        plan.message(idOf(rec, line, 0), line);
      }
    });
    if (!rewind(*file)) return;
    forEachRecord(*file, out, [&](const json& rec, int64_t line) {
      if (const json* list = listOf(rec)) {
        for (size_t i = 0; i < list->size(); ++i) {
          const json& m = (*list)[i];
          if (isMessage(m) && plan.keeps(idOf(m, line, i), line)) emitMessage(m, out);
        }
      } else if (isMessage(rec) && plan.keeps(idOf(rec, line, 0), line)) {
        emitMessage(rec, out);
      }
    });
  }

  static void forEachRecord(fs::File& file, const Emitter& out,
                            const std::function<void(const json&, int64_t)>& each) {
    archive::Source src = archive::Source::fd(file.fd());
    LineReader lines(src);
    std::string_view line;
    int64_t n = 0;
    while (!out.stopped() && lines.next(line)) {
      ++n;
      Parsed p = parseLine(line);
      if (p.ok) each(p.value, n);
    }
  }

  bool sawChat_ = false;
};

}  // namespace

std::unique_ptr<Decoder> newGeminiDecoder() { return std::make_unique<GeminiDecoder>(); }

}  // namespace kavel::transcript
