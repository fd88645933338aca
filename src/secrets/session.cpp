/*
 * Prepare walks the listed files once, asks MaskFile about each, and sorts it into the pack list,
 * the substitute map or the held-back list. The private directory that holds the masked copies is
 * made only when it is first needed, and the destructor removes it with everything inside.
 */
#include "secrets/session.h"

#include <stdlib.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::secrets {

SessionMask::~SessionMask() {
  if (!dir_.empty()) (void)fs::removeAll(dir_);
}

Status SessionMask::Prepare(const std::vector<std::string>& files, const std::string& base,
                            const Masker& masker) {
  // Cleared so that a second call does not list files twice. With masking off, the list is copied
  // as it stands and no file is read.
  files_.clear();
  if (!masker.enabled()) {
    files_ = files;
    return {};
  }
  for (const std::string& listed : files) {
    // The full path is used only for reading. The listed form is what goes into files_,
    // substitutes_ and held_, so the packer still sees the names it was given.
    std::string full = listed.starts_with('/') ? listed : paths::join(base, listed);
    if (dir_.empty()) {
      std::string tmpl = paths::join(tempDir(), "kavel-mask-XXXXXX");
      if (::mkdtemp(tmpl.data()) == nullptr) {
        return fail(sysError("create temporary directory", tmpl, errno));
      }
      dir_ = tmpl;
    }
    // Copies are named by the number of substitutes recorded so far: f0, then f1, and so on.
    std::string out = paths::join(dir_, fmt::format("f{}", substitutes_.size()));
    auto r = MaskFile(full, masker, out);
    if (!r) {
      // A vanished file stays listed so the packer can report it, and it has no substitute.
      if (r.error().is(ErrorKind::NotFound)) {
        files_.push_back(listed);
        continue;
      }
      return wrapErr(r.error(), "scan {} for credentials", listed);
    }
    switch (r->state) {
      case FileState::Clean:
        files_.push_back(listed);
        break;
      case FileState::Masked:
        files_.push_back(listed);
        substitutes_[listed] = out;
        masked_ += r->masked;
        break;
      // A held-back file is not added to files_, which is what leaves it out of the archive.
      case FileState::HeldBack:
        held_.push_back(HeldFile{listed, r->kinds, r->reason});
        break;
    }
  }
  return {};
}

std::string KindList(const std::vector<Kind>& kinds) {
  std::string out;
  for (Kind k : kinds) {
    if (!out.empty()) out += ", ";
    out += KindName(k);
  }
  return out;
}

}  // namespace kavel::secrets
