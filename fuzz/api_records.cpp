// Decodes the request records the server reads from clients (session meta, token create,
// blob check, bundle) from arbitrary text, and checks that whatever decodes survives the
// round trip through the reply encoding unchanged. The first input byte picks the record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/json_codec.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  T rec{};
  if (!kavel::api::decodeFirstInto(text, rec)) return;
  const std::string compact = kavel::api::replyBody(rec);
  auto again = kavel::api::decode<T>(compact);
  if (!again || !(*again == rec)) __builtin_trap();
  const std::string indented = kavel::api::encodeIndented(kavel::api::toJson(rec));
  auto third = kavel::api::decode<T>(indented);
  if (!third || !(*third == rec)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: roundTrip<kavel::api::Session>(text); break;
    case 1: roundTrip<kavel::api::TokenCreateRequest>(text); break;
    case 2: roundTrip<kavel::api::BlobCheckRequest>(text); break;
    case 3: roundTrip<kavel::api::Bundle>(text); break;
  }
  return 0;
}
