// Skill sync: which configuration roots take part in a sync (targets), and the three unit
// operations every front end shares: push a local unit as a new server version, pull a
// server version into the local directory, remove a unit locally after it was deleted on
// the server. Org units are pulled into an org directory per agent and linked into the
// agent's user configuration.
//
// A Syncer lives for one command or one daemon pass and is used by one thread. It loads the
// skill sync state once and writes it after every successful push, pull and removal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/config.h"
#include "api/records.h"
#include "bundle/apply.h"
#include "bundle/bundle.h"
#include "bundle/state.h"
#include "skillsync/remote.h"

namespace kavel::skillsync {

inline constexpr std::string_view kScopeOrg = "org";

// One configuration root of one agent in one scope.
struct Target {
  std::string Agent;
  std::string Scope;    // "user", "project" or "org"
  std::string Project;  // the project directory as given, for project scope only
  agents::ConfigRoot Root;

  // "agent/scope/name", plus " (project)" when there is one.
  std::string Label(std::string_view name) const;
  BundleKey Key(std::string_view name) const;
  // The unit's local directory (the parent for a single-file unit).
  std::string Dir(std::string_view name, const std::vector<std::string>& files) const;
  bool IsOrg() const { return Scope == kScopeOrg; }
};

struct TargetList {
  std::vector<Target> targets;
  std::vector<std::string> warnings;
};

// The targets of the comma-separated agents (empty: every agent) and scopes. An agent's org
// target comes right before its user target.
TargetList Targets(std::string_view agents, std::string_view scopes, const std::string& home,
                   const std::string& project);

// home/.kavel/org/AGENT: where the agent's org units are pulled to.
std::string OrgDir(const std::string& home, std::string_view agent);

// The author host of a bundle that `kavel push --skills` or `skills rollback` publishes: the
// operating system's host name, or "unknown". $KAVEL_HOST is left out on purpose: it names
// the machine its sessions are stored under (resolveHost), and a configuration unit is
// recorded under the machine's own name. The daemon's skills pass writes its host, the one
// its sessions go under, in place of this one.
std::string Hostname();

// The user-scope root of the agent (built-in or custom), when it has one.
std::optional<agents::ConfigRoot> UserConfigRoot(const std::string& home, std::string_view agent);

// A manifest as bundle files with only Path and SHA256 set.
std::vector<api::BundleFile> ManifestFiles(const bundle::Manifest& m);
std::vector<std::string> ManifestPaths(const bundle::Manifest& m);

// Uploads the blobs of the map that the server lacks (one check request, then one upload
// per missing blob).
Status UploadBlobs(Remote& remote, const bundle::BlobMap& blobs);

using WarnFn = std::function<void(const std::string& warning)>;

class Syncer {
 public:
  Remote* Client = nullptr;  // absent for a dry-run push
  bundle::State State;
  std::string Server;  // the configured server URL, used in state keys
  std::string Home;
  std::string Host;
  WarnFn Warn;

  bundle::Entry Entry(const Target& t, std::string_view name) const;
  // Names with a state entry for this server and target, ascending.
  std::vector<std::string> Names(const Target& t) const;
  Status Set(const Target& t, std::string_view name, int64_t version,
             const bundle::Manifest& manifest);

  // Builds a unit of the target's root; its warnings go to Warn.
  Result<bundle::Built> Build(const Target& t, const agents::Unit& unit) const;
  // Whether the local bundle has the paths and digests of the last sync.
  static bool Unchanged(const bundle::Entry& e, const api::Bundle& local);

  // Publishes the local bundle with the last synced version as parent; returns the version
  // the server assigned. A refused stale parent is an error of kind Stale.
  Result<int64_t> Push(const Target& t, api::Bundle b, const bundle::BlobMap& blobs, bool force);
  // Applies a server bundle to the unit's directory and records it; org units are linked.
  Result<bundle::ApplyResult> Pull(const Target& t, const api::Bundle& b, bool force, bool dryRun);
  // Deletes the unit's files that still match the last sync; forgets the unit when nothing
  // edited is left.
  Result<bundle::ApplyResult> Remove(const Target& t, std::string_view name, bool force,
                                     bool dryRun);

  // Org links (org_links.cpp).
  void linkOrgUnit(std::string_view agent, std::string_view name, const std::string& unitDir,
                   const std::vector<std::string>& files) const;
  void unlinkOrgUnit(std::string_view agent, std::string_view name) const;

 private:
  bundle::Fetch fetch() const;
};

// Loads the state and the configured server; `warn` may be empty.
Result<Syncer> New(Remote* client, const std::string& home, WarnFn warn);

// Where an org unit is linked from and to; nullopt when it cannot be linked.
struct OrgLink {
  std::string path;    // inside the agent's user configuration root
  std::string target;  // inside the org directory
};
std::optional<OrgLink> orgLink(const std::string& home, std::string_view agent,
                               std::string_view name, const std::string& unitDir,
                               const std::vector<std::string>& files);

}  // namespace kavel::skillsync
