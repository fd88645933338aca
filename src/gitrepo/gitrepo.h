// Project identity: a machine-independent name for a project directory, so that sessions of
// one project are recognised as such on every machine whatever path the project has there.
// The identity comes from the repository's `origin` remote, normalised to "host/path" (the
// session's repo) and shortened to its last element (the project id); without a usable
// remote the directory's own name is the project id.
//
// RemoteURL starts one `git` process per call; callers that ask about the same directories
// again and again (the daemon) use IdentityCache from identity_cache.h. Any thread may call
// these functions. None of them reports an error: every failure leads to the fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavel::gitrepo {

struct ProjectIdentity {
  std::string ProjectID;  // last element of Repo, or the directory name without a remote
  std::string Repo;       // normalised origin remote, empty when there is none

  bool operator==(const ProjectIdentity&) const = default;
};

// The normalised `remote.origin.url` of the repository containing dir, as `git config`
// reports it; nullopt when git is missing, dir is not in a repository, it has no origin or
// the remote normalises to nothing.
std::optional<std::string> RemoteURL(const std::string& dir);

// "host/path" from a remote in URL form (scheme://user@host:port/path.git) or short form
// (user@host:path.git): the scheme and user dropped, a trailing "/" and ".git" dropped, the
// host lower-cased and the path left in its own case. Absolute local paths stay as they are
// apart from the trailing "/" and ".git". An empty or blank text gives "".
std::string normalizeRemote(std::string_view remote);

// The project id and repo of dir (both empty for an empty dir).
ProjectIdentity Identity(const std::string& dir);

// The identity that a given remote lookup result gives for dir; Identity without git.
ProjectIdentity identityFrom(const std::string& dir, const std::optional<std::string>& remote);

}  // namespace kavel::gitrepo
