#include "gitrepo/gitrepo.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kavel::gitrepo {

std::optional<std::string> RemoteURL(const std::string& dir) {
  // An argument vector, never a shell: dir may hold any character.
  auto r = runProcess({"git", "-C", dir, "config", "--get", "remote.origin.url"});
  if (!r || r->exitCode != 0) return std::nullopt;
  std::string remote = normalizeRemote(trimSpace(r->out));
  if (remote.empty()) return std::nullopt;
  return remote;
}

std::string normalizeRemote(std::string_view remote) {
  std::string s = trimSpace(remote);
  if (s.empty()) return s;

  if (auto scheme = s.find("://"); scheme != std::string::npos) {
    s.erase(0, scheme + 3);
    // In the URL form the colon before a port belongs to the host and stays.
    if (auto at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);
  } else {
    if (auto at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);
    // Short form: "host:path" becomes "host/path".
    if (auto colon = s.find(':'); colon != std::string::npos) s[colon] = '/';
  }

  if (s.ends_with('/')) s.pop_back();
  if (s.ends_with(".git")) s.resize(s.size() - 4);

  // Host names are case-insensitive, paths are not. A text starting with "/" is a local
  // path without a host and is left alone.
  if (auto slash = s.find('/'); slash != std::string::npos && slash >= 1) {
    s = toLower(std::string_view(s).substr(0, slash)) + s.substr(slash);
  }
  return s;
}

ProjectIdentity identityFrom(const std::string& dir, const std::optional<std::string>& remote) {
  if (remote && !remote->empty()) {
    const std::string& repo = *remote;
    auto slash = repo.rfind('/');
    if (slash == std::string::npos || slash + 1 == repo.size()) return {repo, repo};
    return {repo.substr(slash + 1), repo};
  }
  if (dir.empty()) return {};
  return {paths::base(dir), ""};
}

ProjectIdentity Identity(const std::string& dir) {
  if (dir.empty()) return {};
  return identityFrom(dir, RemoteURL(dir));
}

}  // namespace kavel::gitrepo
