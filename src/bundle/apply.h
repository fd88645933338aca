// Applying a bundle from the server to a local unit directory. Apply writes each file whose
// content differs, deletes each file the last sync had and the bundle no longer has, and
// keeps every file the user changed since the last sync unless forced.
//
// Writes never leave the unit directory and never pass through a symbolic link: every
// bundle path is checked before anything is touched, directories below the trusted base are
// opened one component at a time without following links, and each file is installed under
// a unique temporary name in its own directory and renamed over the target, so a reader
// sees the old or the new content of a file, never a mix. Single-threaded.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/records.h"
#include "bundle/bundle.h"
#include "platform/error.h"

namespace kavel::bundle {

// Pulls up to `cap` bytes of a blob's content into `buf`; 0 at the end. Destroying it closes
// the stream.
using BlobReader = std::function<Result<size_t>(char* buf, size_t cap)>;
// Opens the blob with the given digest.
using Fetch = std::function<Result<BlobReader>(const std::string& sha)>;

struct ApplyResult {
  std::vector<std::string> Written;   // written (or would be), bundle order
  std::vector<std::string> Deleted;   // deleted (or would be), ascending
  std::vector<std::string> Modified;  // kept because edited here: bundle order, then ascending
  int Unchanged = 0;                  // bundle files whose local content already matched
};

struct ApplyOptions {
  bool force = false;   // overwrite and delete local edits
  bool dryRun = false;  // decide only: fetch nothing, change nothing
  // The directory from which on no symbolic link is followed: dir itself or an ancestor of
  // it (the configuration root). Empty means dir.
  std::string trustedBase;
};

// Makes dir match the bundle. `prior` is the manifest of the last sync (empty when never
// synced). Errors: "refusing unsafe path %q in bundle" before anything is touched, or the
// failure of one file ("PATH: cause"); files handled before a failure stay as installed.
Result<ApplyResult> Apply(const Fetch& fetch, const std::string& dir, const Manifest& prior,
                          const api::Bundle& bundle, const ApplyOptions& opts);

// Whether a bundle path is a clean, relative path that stays inside its directory.
bool validPath(std::string_view path);

}  // namespace kavel::bundle
