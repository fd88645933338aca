#include "daemon/listing_file.h"

#include <utility>
#include <vector>

#include "api/json_codec.h"
#include "api/session_decode.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::daemon {

namespace {

// The file: one line of JSON naming the owner and the cursor, then the sessions as the
// server's list answer writes them ("[...]" and a line feed), which reads back fast.
constexpr int kFileVersion = 1;
// A list of a very large team is some hundred MB; a file past this is not read.
constexpr uint64_t kMaxFileBytes = uint64_t(1) << 30;

api::Json header(const ListingOwner& owner, const std::string& cursor) {
  return api::Json{{"version", kFileVersion},
                   {"server", owner.server},
                   {"token_sha256", sha256Hex(owner.token)},
                   {"host", owner.host},
                   {"cursor", cursor}};
}

}  // namespace

std::string listingFilePath(const std::string& statePath) {
  if (statePath.empty()) return "";
  return paths::join(paths::dir(statePath), "server-listing.json");
}

Status saveListing(const std::string& path, const ListingOwner& owner, const KeptListing& listing) {
  std::string text = api::encodeCompact(header(owner, listing.cursor()));
  text += '[';
  bool first = true;
  for (const auto& s : listing.sessions()) {
    if (s.Host == owner.host) continue;
    if (!first) text += ',';
    first = false;
    text += api::replyBody(s);
    text.pop_back();  // the reply's line feed
  }
  text += "]\n";
  if (auto st = fs::makeDirs(paths::dir(path), 0700); !st) return st;
  return fs::writeFileAtomic(path, text, 0600);
}

std::optional<KeptListing> loadListing(const std::string& path, const ListingOwner& owner) {
  auto text = fs::readFileLimited(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  const size_t eol = text->find('\n');
  if (eol == std::string::npos) return std::nullopt;
  auto head = api::parseJson(std::string_view(*text).substr(0, eol));
  if (!head || !head->is_object()) return std::nullopt;
  auto at = head->find("cursor");
  // A list without a cursor cannot be asked on from; the whole list comes anyway.
  if (at == head->end() || !at->is_string() || at->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const std::string cursor = at->get<std::string>();
  if (*head != header(owner, cursor)) return std::nullopt;
  auto sessions = api::decodeSessionList(std::string_view(*text).substr(eol + 1));
  if (!sessions) return std::nullopt;
  api::SessionChanges whole;
  whole.Cursor = cursor;
  whole.Full = true;
  whole.Sessions = std::move(*sessions);
  KeptListing listing;
  listing.apply(std::move(whole));
  return listing;
}

}  // namespace kavel::daemon
