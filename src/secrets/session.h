// The masking of one session's files before they are packed for a push: every file is
// scanned; a file with values to mask gets a masked copy in a private temporary directory
// (removed with this object) that the archive stores under the file's own name; a file that
// cannot be masked safely is held back (left out of the archive) and reported. The local
// files are never changed.
//
// One object per push of a session, used on one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "secrets/files.h"
#include "secrets/mask.h"

namespace kavel::secrets {

struct HeldFile {
  std::string path;  // as listed
  std::vector<Kind> kinds;
  std::string reason;
};

class SessionMask {
 public:
  SessionMask() = default;
  ~SessionMask();
  SessionMask(const SessionMask&) = delete;
  SessionMask& operator=(const SessionMask&) = delete;

  // Scans `files` (absolute, or relative to `base`). A file that has vanished is left in the
  // list for the packer to report; any other failure to read or mask a file is an error, so
  // that nothing unscanned is ever sent.
  Status Prepare(const std::vector<std::string>& files, const std::string& base,
                 const Masker& masker);

  // The files to pack: the listed ones without those held back, in list order.
  const std::vector<std::string>& files() const { return files_; }
  // Listed path to the masked copy to pack in its place.
  const std::map<std::string, std::string>& substitutes() const { return substitutes_; }
  size_t masked() const { return masked_; }
  const std::vector<HeldFile>& heldBack() const { return held_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
  std::map<std::string, std::string> substitutes_;
  size_t masked_ = 0;
  std::vector<HeldFile> held_;
};

// "aws-access-key, jwt": the kinds by name, for messages.
std::string KindList(const std::vector<Kind>& kinds);

}  // namespace kavel::secrets
