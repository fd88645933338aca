// Internal to the transcript module: the frame of the decoders of agents whose transcript is
// one JSON-lines file of records (Pi, Qwen Code, Kimi CLI, Copilot CLI, Factory Droid). The
// frame picks the agent's transcript files by name, reads them line by line, and hands each
// record that parses as a JSON object to the agent's own reading; lines that do not parse
// are passed over. It also remembers the names of the tool calls by their ids, so that a
// tool's answer, which carries only the id in some formats, names its tool.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "transcript/decoder.h"
#include "transcript/json.h"

namespace kavel::transcript {

class JsonLinesDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    if (!wanted(name)) return;
    LineReader reader(content);
    std::string_view line;
    while (!out.stopped() && reader.next(line)) {
      dom::element rec;
      if (!json_.parse(line, rec) || !rec.is_object()) continue;
      record(rec, out);
    }
  }

 protected:
  // Whether the archive entry is a transcript of the agent.
  virtual bool wanted(std::string_view name) const = 0;
  // One record of a transcript.
  virtual void record(dom::element rec, Emitter& out) = 0;

  void remember(std::string_view id, std::string_view tool) {
    if (id.empty() || tool.empty()) return;
    if (calls_.size() >= kMaxCallIds) calls_.clear();
    calls_.insert_or_assign(std::string(id), std::string(tool));
  }
  std::string toolOf(std::string_view id) const {
    auto found = calls_.find(std::string(id));
    return found == calls_.end() ? std::string() : found->second;
  }

 private:
  static constexpr size_t kMaxCallIds = 1 << 16;

  JsonParser json_;
  std::unordered_map<std::string, std::string> calls_;
};

// The arguments of a tool call as text: a string as it is (some formats keep the JSON text),
// anything else as compact JSON; "" when there are none.
inline std::string argumentsOf(dom::element e, std::string_view key) {
  auto a = member(e, key);
  return a ? compact(*a) : std::string();
}

}  // namespace kavel::transcript
