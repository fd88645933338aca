// The one-pass decoders of session records and session lists must accept, reject and produce
// exactly what the general decoder does; any difference on any input is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/json_codec.h"
#include "api/session_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kavel::api::Session fast;
  // Start from a filled record: the decoder must replace it, not merge into it.
  fast.Title = "left over";
  fast.Files = 7;
  bool ok = kavel::api::decodeSession(text, fast).has_value();
  auto general = kavel::api::decode<kavel::api::Session>(text);
  if (ok != general.has_value()) __builtin_trap();
  if (ok && !(fast == *general)) __builtin_trap();

  // The same bytes as a list reply, read as its first value.
  auto list = kavel::api::decodeSessionList(text);
  std::vector<kavel::api::Session> want;
  bool wantOK = kavel::api::decodeFirstInto(text, want).has_value();
  if (list.has_value() != wantOK) __builtin_trap();
  if (wantOK && !(*list == want)) __builtin_trap();
  return 0;
}
