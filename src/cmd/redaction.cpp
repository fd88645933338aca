/*
 * Supplies the secret masker for session text: sessionMasker loads it once from the client config,
 * and displayMasker falls back to a default-policy masker when loading fails.
 */
#include "cmd/redaction.h"

#include <optional>

#include "client/config.h"
#include "platform/digest.h"
#include "platform/log.h"

namespace kavel::cmd {

Result<const secrets::Masker*> sessionMasker() {
  // Caches the first outcome, success or error, so the config is read and its warnings printed at
  // most once per process.
  static std::optional<Result<secrets::Masker>> loaded;
  if (!loaded) {
    auto cfg = client::configPath();
    if (!cfg) {
      loaded = std::unexpected(cfg.error());
    } else {
      std::vector<std::string> warnings;
      loaded = secrets::LoadMasker(*cfg, warnings);
      for (const auto& w : warnings) warnf(w);
    }
  }
  if (!*loaded) return fail(loaded->error());
  return &**loaded;
}

const secrets::Masker& displayMasker() {
  if (auto m = sessionMasker()) return **m;
  // Its key comes from 32 random bytes, hex-encoded, or from a fixed string if random bytes are
  // unavailable.
  static const secrets::Masker fallback(secrets::Policy{},
                                        hexEncode(randomBytes(32).value_or("kavel")));
  return fallback;
}

}  // namespace kavel::cmd
