// aider: the project's .aider.chat.history.md, a Markdown log of every chat in the project.
// "# aider chat started at ..." opens a chat, lines beginning "#### " are what the user
// typed, lines beginning "> " are aider's own notes (commands, token counts, file edits),
// and everything else is the model's answer. .aider.input.history holds only the prompts
// ("+" lines under "# <time>" headers); it is read when the chat history is missing.

#include "transcript/decoder.h"

namespace kavel::transcript {
namespace {

class AiderDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
    if (base == ".aider.chat.history.md") {
      sawChat_ = true;
      chat(content, out);
    } else if (base == ".aider.input.history" && !sawChat_) {
      input(content, out);
    }
  }

 private:
  struct Pending {
    Role role = Role::Assistant;
    std::string text;
  };

  static void flush(Pending& p, Emitter& out) {
    if (!p.text.empty()) {
      while (!p.text.empty() && (p.text.back() == '\n' || p.text.back() == ' ')) {
        p.text.pop_back();
      }
      out.add(p.role, {}, replaceInvalidUtf8(p.text));
    }
    p.text.clear();
  }

  static void add(Pending& p, Role role, std::string_view line, Emitter& out) {
    if (p.role != role) {
      flush(p, out);
      p.role = role;
    }
    if (p.text.size() + line.size() > kMaxText) flush(p, out);
    p.text.append(line);
    p.text += '\n';
  }

  void chat(const archive::Source& content, Emitter& out) {
    LineReader lines(content);
    std::string_view line;
    Pending p;
    while (!out.stopped() && lines.next(line)) {
      if (line.starts_with("# aider chat started at")) {
        flush(p, out);
        out.add(Role::System, {}, replaceInvalidUtf8(line.substr(2)));
      } else if (line.starts_with("####")) {
        std::string_view text = line.substr(4);
        if (text.starts_with(' ')) text.remove_prefix(1);
        add(p, Role::User, text, out);
      } else if (line.starts_with(">")) {
        std::string_view text = line.substr(1);
        if (text.starts_with(' ')) text.remove_prefix(1);
        add(p, Role::System, text, out);
      } else if (line.empty() && p.role != Role::Assistant) {
        // A blank line ends a prompt or a run of notes; it separates paragraphs only within
        // an answer.
        flush(p, out);
        p.role = Role::Assistant;
      } else {
        add(p, Role::Assistant, line, out);
      }
    }
    flush(p, out);
  }

  static void input(const archive::Source& content, Emitter& out) {
    LineReader lines(content);
    std::string_view line;
    Pending p;
    p.role = Role::User;
    while (!out.stopped() && lines.next(line)) {
      if (line.starts_with('#')) {
        flush(p, out);
      } else if (line.starts_with('+')) {
        add(p, Role::User, line.substr(1), out);
      }
    }
    flush(p, out);
  }

  // A message longer than this is handed out in pieces.
  static constexpr size_t kMaxText = 1 << 20;
  bool sawChat_ = false;
};

}  // namespace

std::unique_ptr<Decoder> newAiderDecoder() { return std::make_unique<AiderDecoder>(); }

}  // namespace kavel::transcript
