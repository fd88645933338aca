// Scans arbitrary bytes as a JSON-lines transcript file: every visited value must be an
// object, and no more lines than the limit may be visited. Also parses the whole input
// with the lenient JSON reader the detectors use.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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
  (void)kavel::agents::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
