// Loads arbitrary text as the custom agents file (through $KAVEL_AGENTS, as the commands
// do) and asks every accepted agent for its configuration roots under a fixed home and
// project. Loading never fails: problems are warnings.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "agents/custom.h"

namespace {

const std::string& agentsFile() {
  static const std::string path = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kavel-fuzz-agents-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    std::string p = tmpl + "/agents.json";
    setenv("KAVEL_AGENTS", p.c_str(), 1);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = agentsFile();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  auto load = kavel::agents::LoadCustom();
  for (const auto& a : load.agents) {
    if (a.AgentName.empty()) __builtin_trap();
    (void)a.Config("/nonexistent/home", "/nonexistent/project");
  }
  return 0;
}
