// The syncer's unit operations: push, pull and local removal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "client/config.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "secrets/files.h"
#include "secrets/session.h"
#include "skillsync/skillsync.h"

namespace kavel::skillsync {

std::vector<api::BundleFile> ManifestFiles(const bundle::Manifest& m) {
  std::vector<api::BundleFile> out;
  out.reserve(m.size());
  for (const auto& [path, sha] : m) out.push_back(api::BundleFile{path, sha, 0, 0});
  return out;
}

std::vector<std::string> ManifestPaths(const bundle::Manifest& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [path, sha] : m) out.push_back(path);
  return out;
}

Status UploadBlobs(Remote& remote, const bundle::BlobMap& blobs) {
  std::vector<std::string> shas;
  shas.reserve(blobs.size());
  for (const auto& [sha, path] : blobs) shas.push_back(sha);  // ascending: the map's order
  auto missing = remote.BlobsCheck(shas);
  if (!missing) return fail(missing.error());
  for (const auto& sha : *missing) {
    auto it = blobs.find(sha);
    if (it == blobs.end()) return fail(ErrorKind::Invalid, "server asked for unknown blob {}", sha);
    const std::string& path = it->second;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    // Shared by the body's callbacks, which may outlive this loop's turn inside the request.
    auto file = std::make_shared<fs::File>(fd, path);
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) {
      return wrapErr(sysError("stat", path, errno), "upload {}", path);
    }
    client::BodySource body;
    body.length = st.st_size;
    body.read = [file](char* buf, size_t cap) { return file->read(buf, cap); };
    // A request re-sent on a fresh connection reads the file from its start again.
    body.rewind = [file]() { return file->seek(0); };
    if (auto up = remote.PutBlob(sha, std::move(body), st.st_size); !up) {
      return wrapErr(up.error(), "upload {}", path);
    }
  }
  return {};
}

Result<Syncer> New(Remote* client, const std::string& home, WarnFn warn) {
  auto state = bundle::LoadState();
  if (!state) return fail(state.error());
  Syncer s;
  s.Client = client;
  s.State = std::move(*state);
  s.Server = client::LoadConfig().Server;
  s.Home = home;
  s.Host = Hostname();
  s.Warn = warn ? std::move(warn) : [](const std::string&) {};
  return s;
}

bundle::Entry Syncer::Entry(const Target& t, std::string_view name) const {
  return State.Get(Server, t.Scope, t.Agent, t.Project, name);
}

std::vector<std::string> Syncer::Names(const Target& t) const {
  auto names = State.Names(Server, t.Scope, t.Agent, t.Project);
  std::sort(names.begin(), names.end());
  return names;
}

Status Syncer::Set(const Target& t, std::string_view name, int64_t version,
                   const bundle::Manifest& manifest) {
  return State.Set(Server, t.Scope, t.Agent, t.Project, name, version, manifest);
}

Result<bundle::Built> Syncer::Build(const Target& t, const agents::Unit& unit) const {
  std::vector<std::string> warnings;
  auto built = bundle::Build(unit, t.Root, &warnings);
  for (const auto& w : warnings) Warn(w);
  return built;
}

bool Syncer::Unchanged(const bundle::Entry& e, const api::Bundle& local) {
  if (e.Version < 1) return false;
  return bundle::Diff(bundle::ManifestOf(local), e.Manifest).Empty();
}

namespace {

// Refuses a unit that holds a credential: configuration is published as it is (a skill must
// keep working when pulled), so unlike a session it is never sent masked, and --force does
// not change that. The message names each file and the kinds found, never the values.
Status checkCredentials(const api::Bundle& b, const bundle::BlobMap& blobs) {
  auto cfg = client::configPath();
  if (!cfg) return fail(cfg.error());
  std::vector<std::string> warnings;
  auto masker = secrets::LoadMasker(*cfg, warnings);
  if (!masker) return fail(masker.error());
  if (!masker->enabled()) return {};
  std::vector<std::string> found;
  for (const auto& f : b.Files) {
    auto local = blobs.find(f.SHA256);
    if (local == blobs.end()) continue;
    std::vector<secrets::Kind> kinds;
    auto scan = secrets::ScanFile(
        local->second, *masker, [&](uint64_t, const secrets::Hit& h, std::string_view) {
          if (std::find(kinds.begin(), kinds.end(), h.kind) == kinds.end()) kinds.push_back(h.kind);
        });
    if (!scan) return wrapErr(scan.error(), "scan {} for credentials", f.Path);
    if (!kinds.empty()) found.push_back(fmt::format("{} ({})", f.Path, secrets::KindList(kinds)));
  }
  if (found.empty()) return {};
  return fail(ErrorKind::Invalid,
              "not published: credentials found in {}; remove them, or allow them with "
              "\"redact_allow\" in config.json (kavel secrets shows fingerprints)",
              join(found, ", "));
}

}  // namespace

Result<int64_t> Syncer::Push(const Target& t, api::Bundle b, const bundle::BlobMap& blobs,
                             bool force) {
  if (!Client) return fail(ErrorKind::Invalid, "push {}: no server connection", t.Label(b.Name));
  if (auto st = checkCredentials(b, blobs); !st) return fail(st.error());
  const bundle::Entry e = Entry(t, b.Name);
  b.Agent = t.Agent;
  b.Project = t.Project;
  b.Parent = e.Version;
  b.Host = Host;
  if (auto st = UploadBlobs(*Client, blobs); !st) return fail(st.error());
  auto stored = Client->PutBundle(t.Key(b.Name), b, force);
  if (!stored) return fail(stored.error());
  if (auto st = Set(t, b.Name, stored->Version, bundle::ManifestOf(b)); !st) {
    return wrapErr(st.error(), "v{} was published but the skill state was not saved",
                   stored->Version);
  }
  return stored->Version;
}

bundle::Fetch Syncer::fetch() const {
  Remote* remote = Client;
  return [remote](const std::string& sha) -> Result<bundle::BlobReader> {
    if (!remote) return fail(ErrorKind::Invalid, "no server connection");
    return remote->GetBlob(sha);
  };
}

Result<bundle::ApplyResult> Syncer::Pull(const Target& t, const api::Bundle& b, bool force,
                                         bool dryRun) {
  if (!agents::ValidUnitName(b.Name)) return fail(ErrorKind::Invalid, "refusing unsafe unit name");
  const bundle::Entry e = Entry(t, b.Name);
  const std::string dir = t.Dir(b.Name, bundle::Paths(b));
  auto res = bundle::Apply(fetch(), dir, e.Manifest, b,
                           {.force = force, .dryRun = dryRun, .trustedBase = t.Root.BaseDir});
  if (!res || dryRun) return res;

  // Files kept because of local edits keep their old digest (or none), so that they still
  // count as changes at the next comparison.
  bundle::Manifest next = bundle::ManifestOf(b);
  for (const auto& p : res->Modified) {
    auto old = e.Manifest.find(p);
    if (old != e.Manifest.end()) {
      next[p] = old->second;
    } else {
      next.erase(p);
    }
  }
  if (auto st = Set(t, b.Name, b.Version, next); !st) return fail(st.error());
  if (t.IsOrg()) linkOrgUnit(t.Agent, b.Name, dir, bundle::Paths(b));
  return res;
}

Result<bundle::ApplyResult> Syncer::Remove(const Target& t, std::string_view name, bool force,
                                           bool dryRun) {
  if (!agents::ValidUnitName(name)) return fail(ErrorKind::Invalid, "refusing unsafe unit name");
  const bundle::Entry e = Entry(t, name);
  const std::string dir = t.Dir(name, ManifestPaths(e.Manifest));
  api::Bundle empty;
  empty.Name = std::string(name);
  auto res = bundle::Apply(fetch(), dir, e.Manifest, empty,
                           {.force = force, .dryRun = dryRun, .trustedBase = t.Root.BaseDir});
  if (!res || dryRun) return res;
  if (t.IsOrg()) unlinkOrgUnit(t.Agent, name);
  if (!res->Modified.empty()) return res;
  // Only an empty directory goes; a single-file unit's parent often holds other units.
  if (dir != t.Root.BaseDir) ::rmdir(dir.c_str());
  if (auto st = State.Forget(Server, t.Scope, t.Agent, t.Project, name); !st) {
    return fail(st.error());
  }
  return res;
}

}  // namespace kavel::skillsync
