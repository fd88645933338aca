// Internal to the transcript module: what every agent's decoder is built from. A Decoder is
// given the archive's file entries one at a time, in archive order, and hands the messages
// it finds to an Emitter, which numbers them and tells when the caller wants no more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "transcript/transcript.h"

namespace kavel::transcript {

class Emitter {
 public:
  explicit Emitter(std::function<bool(Message&&)> emit) : emit_(std::move(emit)) {}

  // Hands one message on with the next index. Text that is empty after trimming is
  // dropped unless the message is a tool call (a call without arguments still happened).
  // Returns false once the caller has asked to stop.
  bool add(Role role, std::string time, std::string text, std::string tool = {});
  bool stopped() const { return stopped_; }
  int64_t count() const { return next_; }

 private:
  std::function<bool(Message&&)> emit_;
  int64_t next_ = 0;
  bool stopped_ = false;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // One regular-file entry of the archive, named relative to the session's base directory,
  // with its content readable once during the call.
  virtual void entry(const std::string& name, const archive::Source& content, Emitter& out) = 0;
  // Called once after the last entry (not when the caller stopped early).
  virtual void finish(Emitter& out) { (void)out; }
};

// The decoder for an agent's format; the plain-text decoder for an agent without one.
std::unique_ptr<Decoder> newDecoder(std::string_view agent);

std::unique_ptr<Decoder> newPlainDecoder();
std::unique_ptr<Decoder> newClaudeDecoder();
std::unique_ptr<Decoder> newCodexDecoder();
std::unique_ptr<Decoder> newGeminiDecoder();
std::unique_ptr<Decoder> newCursorDecoder();
std::unique_ptr<Decoder> newOpencodeDecoder();
std::unique_ptr<Decoder> newAiderDecoder();
std::unique_ptr<Decoder> newPiDecoder();
std::unique_ptr<Decoder> newQwenDecoder();
std::unique_ptr<Decoder> newKimiDecoder();
std::unique_ptr<Decoder> newCopilotDecoder();
std::unique_ptr<Decoder> newDroidDecoder();

// Reads a Source line by line through a bounded buffer. A line longer than kMaxLine is
// skipped whole (it is most likely an inlined image or file, not conversation), and a read
// error ends the input as its end would.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 32 * 1024 * 1024;

  explicit LineReader(const archive::Source& source) : source_(source) {}
  // The next line without its line feed (and carriage return); false at the end. The view
  // lives until the next call.
  bool next(std::string_view& line);

 private:
  bool fill();

  const archive::Source& source_;
  std::string buf_;
  std::string chunk_;  // what one read of the source fills
  size_t start_ = 0;   // first byte of buf_ not yet handed out
  bool eof_ = false;
};

// True when the first bytes of a text look like binary data (a NUL byte, or mostly bytes
// that are neither printable nor UTF-8).
bool looksBinary(std::string_view head);

// The time text as RFC 3339 in UTC, or "" when it is no RFC 3339 time.
std::string normalizeTime(std::string_view text);
// Milliseconds (or, below 1e11, seconds) since the epoch as RFC 3339; "" when not positive.
std::string timeFromEpoch(double value);

// The text with every byte outside a valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace kavel::transcript
