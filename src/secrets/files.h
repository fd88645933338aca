// Scanning and masking whole files as a session's archive takes them: text files (JSON
// Lines transcripts, JSON, Markdown) are masked in place of their values; zstd-compressed
// files (".zst", Codex rollouts) are decompressed, masked and compressed again; files kavel
// cannot mask safely (binary, or not UTF-8, such as a SQLite database) pass unchanged when
// nothing is found in them and are held back otherwise.
//
// Files are read in chunks that end at line ends, so memory stays bounded by the chunk size
// (and by the longest line, up to a limit past which a line is cut) rather than the file.
// Every line that was JSON before masking is checked to still be JSON afterwards; a file
// where that fails is held back rather than sent broken.
//
// Plain functions; any thread may call them for different files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "secrets/mask.h"

namespace kavel::secrets {

// What the scan of one file found.
struct FileScan {
  bool binary = false;      // not UTF-8 text (or with NUL bytes): cannot be masked
  bool compressed = false;  // read through zstd
  size_t hits = 0;
};

// Calls `visit` with the 1-based line number and each value to mask, in file order.
using HitVisitor = std::function<void(uint64_t line, const Hit& hit, std::string_view text)>;
Result<FileScan> ScanFile(const std::string& path, const Masker& masker,
                          const HitVisitor& visit = nullptr);

enum class FileState { Clean, Masked, HeldBack };

struct MaskedFile {
  FileState state = FileState::Clean;
  size_t masked = 0;        // values replaced (Masked) or found (HeldBack)
  std::vector<Kind> kinds;  // the kinds found, each once, in order of first appearance
  std::string reason;       // for HeldBack: why ("binary file", "masking would break JSON")
};

// Clean: nothing to mask, `outPath` untouched. Masked: the masked content is at `outPath`
// (created 0600; compressed again when the file is). HeldBack: the file must not leave the
// machine; `outPath` is removed.
Result<MaskedFile> MaskFile(const std::string& path, const Masker& masker,
                            const std::string& outPath);

}  // namespace kavel::secrets
