// Unpacks arbitrary archives with remapping into a scratch directory and lists them. The
// first input byte picks the options (force, a renaming, a confinement, whether the rest is
// gzip already or a tar stream to be gzipped here, which lets the fuzzer work on tar headers
// directly). After each run nothing may exist in the scratch root but the destination, and
// nothing below the destination may be a symbolic link.
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/archive.h"

namespace {

namespace stdfs = std::filesystem;

std::string gzip(std::string_view raw) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, raw.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

kavel::archive::Source memorySource(std::string_view bytes, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return kavel::archive::Source::callback([bytes, step, pos](char* buf, size_t cap) {
    size_t k = std::min({cap, step, bytes.size() - *pos});
    std::copy_n(bytes.data() + *pos, k, buf);
    *pos += k;
    return kavel::Result<size_t>(k);
  });
}

const std::string& scratch() {
  static const std::string root = [] {
    std::string tmpl = (stdfs::temp_directory_path() / "kavel-fuzz-unpack-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return tmpl;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t knobs = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = (knobs & 1) ? std::string(rest) : gzip(rest);
  const std::string root = scratch();
  const std::string dest = root + "/dest";

  kavel::archive::UnpackOptions opts;
  opts.force = knobs & 2;
  if (knobs & 4) {
    // Remaps as a restore does: one project directory name for another.
    opts.rename = [](const std::string& n) -> std::string {
      if (n.starts_with("skip/")) return "";
      if (n.starts_with("p/")) return "q/renamed/" + n.substr(2);
      return n;
    };
  }
  if (knobs & 8) opts.confinement = kavel::archive::Confinement{"claude", {".claude/projects", "q"}};
  // A file already there lets the force flag and the existing-file paths run.
  if (knobs & 16) {
    stdfs::create_directories(dest + "/a");
    FILE* f = fopen((dest + "/a/b").c_str(), "w");
    if (f) fclose(f);
  }

  (void)kavel::archive::UnpackRemap(memorySource(bytes, 1 + (knobs >> 5) * 700), dest, opts);
  (void)kavel::archive::ListEntries(memorySource(bytes, 4096),
                                    [](const kavel::archive::EntryInfo&) {});

  for (const auto& e : stdfs::directory_iterator(root)) {
    if (e.path().filename() != "dest") __builtin_trap();
  }
  std::error_code ec;
  if (stdfs::exists(dest)) {
    for (const auto& e : stdfs::recursive_directory_iterator(dest, ec)) {
      if (e.is_symlink()) __builtin_trap();
    }
  }
  stdfs::remove_all(dest, ec);
  return 0;
}
