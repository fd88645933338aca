/*
 * Turns a zstd-compressed Source into a decompressing one. The object owns a heap State holding
 * the zstd stream and an input buffer, and its Source is a callback that sends every read through
 * State::read. State sits behind a unique_ptr, so the raw pointer the callback captures stays
 * valid for the object's life.
 */
#include "transcript/zstd_source.h"

#include <zstd.h>

#include <vector>

namespace kavel::transcript {

struct ZstdSource::State {
  const archive::Source& in;
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::vector<char> buf = std::vector<char>(ZSTD_DStreamInSize());
  ZSTD_inBuffer input{buf.data(), 0, 0};
  bool ended = false;

  explicit State(const archive::Source& s) : in(s) {
    if (stream == nullptr || ZSTD_isError(ZSTD_initDStream(stream))) ended = true;
  }
  ~State() { ZSTD_freeDStream(stream); }

  size_t read(char* out, size_t cap) {
    ZSTD_outBuffer output{out, cap, 0};
    // Loops until some output exists, because a zero-byte read tells the caller the stream ended;
    // a call that only consumed input must not look like the end.
    while (!ended && output.pos == 0) {
      if (input.pos == input.size) {
        auto n = in.read(buf.data(), buf.size());
        if (!n || *n == 0) {
          ended = true;  // a frame cut off here gives what it decoded so far
          break;
        }
        input = ZSTD_inBuffer{buf.data(), *n, 0};
      }
      size_t rc = ZSTD_decompressStream(stream, &output, &input);
      if (ZSTD_isError(rc)) ended = true;
    }
    return output.pos;
  }
};

ZstdSource::ZstdSource(const archive::Source& compressed)
    : state_(std::make_unique<State>(compressed)),
      source_(
          archive::Source::callback([s = state_.get()](char* buf, size_t cap) -> Result<size_t> {
            return s->read(buf, cap);
          })) {}

ZstdSource::~ZstdSource() = default;

}  // namespace kavel::transcript
