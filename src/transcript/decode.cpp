/*
 * Picks the decoder for an agent name, falling back to the plain-text decoder for a name it does
 * not know, and feeds it every file entry of an archive in order through one Emitter. The entry
 * callback reports whether the caller still wants messages, and finish runs only when it does.
 * DecodeArchive opens the archive file and adds its path to any error.
 */
#include "platform/file.h"
#include "transcript/decoder.h"

namespace kavel::transcript {

std::string_view RoleName(Role r) {
  switch (r) {
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
    case Role::System:
      return "system";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to Role.
  return "system";
}

std::unique_ptr<Decoder> newDecoder(std::string_view agent) {
  if (agent == "claude") return newClaudeDecoder();
  if (agent == "codex") return newCodexDecoder();
  if (agent == "gemini") return newGeminiDecoder();
  if (agent == "aider") return newAiderDecoder();
  if (agent == "opencode") return newOpencodeDecoder();
  if (agent == "cursor") return newCursorDecoder();
  if (agent == "pi") return newPiDecoder();
  if (agent == "qwen") return newQwenDecoder();
  if (agent == "kimi") return newKimiDecoder();
  if (agent == "copilot") return newCopilotDecoder();
  if (agent == "droid") return newDroidDecoder();
  return newPlainDecoder();
}

Status DecodeSource(const archive::Source& source, std::string_view agent,
                    const std::function<bool(Message&&)>& emit) {
  std::unique_ptr<Decoder> decoder = newDecoder(agent);
  Emitter out(emit);
  bool any = false;
  auto st = archive::ForEachFile(
      source, [&](const archive::EntryInfo& info, const archive::Source& content) -> Result<bool> {
        any = true;
        decoder->entry(info.name, content, out);
        return !out.stopped();
      });
  // An archive that breaks off after its first entry is decoded as far as it goes; one that
  // gives no entry at all cannot be read.
  if (!st && !any) return fail(st.error());
  // This also runs after a read error that came after at least one entry, so the decoder finishes
  // a partial archive as if it were complete.
  if (!out.stopped()) decoder->finish(out);
  return {};
}

Status DecodeArchive(const std::string& archivePath, std::string_view agent,
                     const std::function<bool(Message&&)>& emit) {
  auto file = fs::File::openRead(archivePath);
  if (!file) return fail(file.error());
  auto st = DecodeSource(archive::Source::fd(file->fd()), agent, emit);
  if (!st) return fail(st.error().wrap("read session archive " + archivePath));
  return {};
}

}  // namespace kavel::transcript
