// The server's session list as the daemon last saw it, kept in a file beside the daemon
// state between runs. A freshly started daemon reads it back with its cursor and asks the
// server only for what changed since, as a running daemon does; without it, the first pass
// after every start (boot, login, restart) takes the whole list of the team's sessions.
//
// The file is only a cache. A list with its cursor is always a consistent pair, so one that
// is old is still good: the server answers what changed since, or the whole list when the
// cursor is from an earlier server process or older than what it keeps. It is good only for
// the server, the credentials and the host it was taken with (a cursor means nothing to
// another server, and another token may see another tenant's list), which the file names;
// the token only by its SHA-256, never in the clear. Sessions of this host are left out:
// the daemon never restores them, and on one machine's own list they are nearly all of it.
#pragma once

#include <optional>
#include <string>

#include "daemon/listing.h"
#include "platform/error.h"

namespace kavel::daemon {

// Whom a kept list was taken for.
struct ListingOwner {
  std::string server;  // the server's address as the client was given it
  std::string token;   // the bearer token; the file keeps its digest
  std::string host;    // this machine's host name
};

// The file beside the state file at statePath; "" when there is no state path.
std::string listingFilePath(const std::string& statePath);

// Writes the list, without the sessions of owner.host, replacing the file at once.
Status saveListing(const std::string& path, const ListingOwner& owner, const KeptListing& listing);

// The list kept in the file, when the file is whole and was written for owner; nothing
// otherwise (a missing or damaged file, another server, token or host).
std::optional<KeptListing> loadListing(const std::string& path, const ListingOwner& owner);

}  // namespace kavel::daemon
