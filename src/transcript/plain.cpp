// The decoder of agents kavel knows nothing about (custom agents): each text file is read
// line by line; a line that is a JSON record with a speaker and a text becomes that message,
// and runs of other lines become messages of their own (System: nobody is known to have
// said them), cut into pieces of a bounded size. Binary files are passed over.

#include "transcript/decoder.h"
#include "transcript/generic.h"

namespace kavel::transcript {
namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kBinarySample = 8 * 1024;

class PlainDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    (void)name;
    LineReader lines(content);
    std::string_view line;
    std::string text;
    size_t sampled = 0;
    while (!out.stopped() && lines.next(line)) {
      if (sampled < kBinarySample) {
        std::string_view sample = line.substr(0, kBinarySample - sampled);
        if (looksBinary(sample)) return;
        sampled += sample.size() + 1;
      }
      if (line.starts_with('{')) {
        dom::element rec;
        if (json_.parse(line, rec)) {
          if (auto m = genericMessage(rec)) {
            flush(text, out);
            out.add(m->role, std::move(m->time), std::move(m->text), std::move(m->tool));
          }
          continue;
        }
      }
      if (text.size() + line.size() > kChunk) flush(text, out);
      // A single line beyond the piece size is cut on a character boundary.
      while (line.size() > kChunk) {
        size_t cut = kChunk;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = kChunk;
        text.append(line.substr(0, cut));
        flush(text, out);
        line.remove_prefix(cut);
      }
      text.append(line);
      text += '\n';
    }
    flush(text, out);
  }

 private:
  void flush(std::string& text, Emitter& out) {
    if (text.empty()) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out.add(Role::System, {}, replaceInvalidUtf8(text));
    text.clear();
  }

  JsonParser json_;
};

}  // namespace

std::unique_ptr<Decoder> newPlainDecoder() { return std::make_unique<PlainDecoder>(); }

}  // namespace kavel::transcript
