// Internal to the transcript module: a Source that decompresses a zstd stream (one or more
// frames) read from another Source, as it is read. Data that is not zstd, a corrupt frame
// or a truncated one ends the stream where the damage begins, as its end would.
#pragma once

#include <memory>

#include "archive/archive.h"

namespace kavel::transcript {

class ZstdSource {
 public:
  explicit ZstdSource(const archive::Source& compressed);
  ~ZstdSource();
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  // The decompressed stream; valid while this object lives.
  const archive::Source& source() const { return source_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  archive::Source source_;
};

}  // namespace kavel::transcript
