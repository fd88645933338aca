// The client's saved settings: the server and token that `kavel login` stores in
// config.json, the project links of links.json beside it, the KAVEL_* variables that
// override them, and Require, the one call through which commands get a ready Client.
//
// Plain functions without shared state; each call reads or writes its file afresh, so any
// thread may call them. Both files are rewritten in place (not atomically): two processes
// writing links.json at once are not co-ordinated and the last writer wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "platform/error.h"

namespace kavel::client {

// The connection settings of config.json ("server", "token").
struct Config {
  std::string Server;  // base URL as typed at login (trailing slashes already removed)
  std::string Token;   // sent as the bearer token

  bool operator==(const Config&) const = default;
};

// One project link of links.json ("dir", "project_id").
struct Link {
  std::string Dir;        // absolute path of the local project directory
  std::string ProjectID;  // the project id sessions of this directory are matched with

  bool operator==(const Link&) const = default;
};

// The message of the error Require returns when no server or no token is configured.
inline constexpr std::string_view kNotLoggedIn =
    "not logged in: run `kavel login <server-url> --token <token>` or set KAVEL_SERVER and "
    "KAVEL_TOKEN";

// $KAVEL_CONFIG when set and not empty, else kavel/config.json under the user configuration
// directory ($XDG_CONFIG_HOME, which must be absolute, else $HOME/.config).
Result<std::string> configPath();
// links.json in the directory of configPath(), also when KAVEL_CONFIG moves it elsewhere.
Result<std::string> linksPath();

// The saved settings with $KAVEL_SERVER and $KAVEL_TOKEN (when not empty) each replacing its
// own field. Never fails: a missing, unreadable or damaged file leaves the fields empty.
Config LoadConfig();
// Writes these two values, keeping any other setting the file holds, and returns the path
// written.
Result<std::string> SaveConfig(const std::string& server, const std::string& token);

// The links in file order; a missing file (or one holding null) gives no links. A damaged
// file is an Invalid error.
Result<std::vector<Link>> LoadLinks();
// The directories of the links; none when links.json is missing or damaged (the commands that
// manage links report that).
std::vector<std::string> LinkedDirs();
// Writes the list in its own order (no sorting, no de-duplication); returns the path.
Result<std::string> SaveLinks(const std::vector<Link>& links);

// A Client for the configured server and token, or the kNotLoggedIn error when either is
// missing.
Result<Client> Require();

// The file forms, exposed for tests: two-space indented JSON without a final line break.
std::string encodeConfig(const Config& c);
std::string encodeLinks(const std::vector<Link>& links);

}  // namespace kavel::client
