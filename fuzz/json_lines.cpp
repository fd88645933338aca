// Scans arbitrary bytes as a JSON-lines transcript file: every visited value must be an
// object, and no more lines than the limit may be visited. Also parses the whole input
// with the lenient JSON reader the detectors use, and reads every line with the on-demand
// member reader, taking each member as a string, a boolean, a message content and an
// object in turn.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/json_members.h"
#include "agents/scan.h"

namespace {

const std::string& transcript() {
  static const std::string path = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kavel-fuzz-jsonl-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl + "/session.jsonl";
  }();
  return path;
}

// Reads every member as the detectors might, nested objects included.
bool readAll(std::string_view key, kavel::agents::od::value& value, int depth) {
  (void)key;
  kavel::agents::od::json_type type;
  if (value.type().get(type)) return false;
  if (type == kavel::agents::od::json_type::object && depth < 4) {
    return kavel::agents::forEachMember(value, [&](std::string_view k, kavel::agents::od::value& v) {
      return readAll(k, v, depth + 1);
    });
  }
  if (type == kavel::agents::od::json_type::array) {
    kavel::agents::MessageContent content;
    if (!kavel::agents::readContent(value, content)) return false;
    (void)content.title();
    (void)content.plainText();
    return true;
  }
  std::optional<std::string_view> text;
  std::optional<bool> flag;
  if (type == kavel::agents::od::json_type::boolean) return kavel::agents::readBool(value, flag);
  return kavel::agents::readString(value, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = transcript();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  const int limit = size > 0 ? 1 + data[0] % 8 : 1;
  int visited = 0;
  auto st = kavel::agents::scanJSONLines(path, limit, [&](const nlohmann::json& object) {
    if (!object.is_object()) __builtin_trap();
    ++visited;
    return visited < 3;
  });
  if (!st || visited > limit) __builtin_trap();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)kavel::agents::parseJSON(input);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    (void)kavel::agents::forEachMember(
        input.substr(start, end - start),
        [](std::string_view k, kavel::agents::od::value& v) { return readAll(k, v, 0); }, [] {});
    start = end + 1;
  }
  return 0;
}
