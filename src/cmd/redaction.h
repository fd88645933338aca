// The masker the client commands share: the policy and fingerprint key beside config.json,
// loaded once per run. Its warnings (an unknown redact mode, an unusable allow rule) are
// printed once.
#pragma once

#include "platform/error.h"
#include "secrets/mask.h"

namespace kavel::cmd {

// Errors: the configuration directory cannot be found, or the key cannot be read or made.
// A command that would send or print sessions stops then rather than go on unmasked.
Result<const secrets::Masker*> sessionMasker();

// For what is only printed: sessionMasker, or when that fails a masker with a key of this
// run alone (its fingerprints match nothing else, but no value is shown).
const secrets::Masker& displayMasker();

}  // namespace kavel::cmd
