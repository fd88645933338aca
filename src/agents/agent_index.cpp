// The resume indexes that described agents keep beside their sessions: lists the agent
// reads before it looks into a project's folder, so that restored sessions must be entered
// there too. Kimi CLI lists its work directories in kimi.json ({"work_dirs": [{"path",
// "kaos", "last_session_id"}]}) and lists or continues the sessions of a directory only when
// it is there.

#include <nlohmann/json.hpp>

#include "agents/custom.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

// The index is a few entries per project the user ever opened.
constexpr uint64_t kIndexMax = 16 << 20;
// The work directories of this machine; others ("ssh" and the like) are remote.
constexpr std::string_view kLocalKaos = "local";

std::string kimiIndexPath(const std::string& root) { return paths::join(root, "kimi.json"); }

bool localWorkDir(const nlohmann::ordered_json& wd) {
  auto kaos = wd.find("kaos");
  return kaos == wd.end() || (kaos->is_string() && kaos->get<std::string>() == kLocalKaos);
}

}  // namespace

std::vector<std::string> IndexProjects(std::string_view index, const std::string& root) {
  std::vector<std::string> out;
  if (index != kKimiWorkDirs) return out;
  auto data = readRegularFile(kimiIndexPath(root), kIndexMax);
  if (!data) return out;
  auto doc = nlohmann::ordered_json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto dirs = doc.find("work_dirs");
  if (dirs == doc.end() || !dirs->is_array()) return out;
  for (const auto& wd : *dirs) {
    if (!wd.is_object() || !localWorkDir(wd)) continue;
    auto path = wd.find("path");
    if (path == wd.end() || !path->is_string()) continue;
    std::string p = path->get<std::string>();
    if (paths::isAbs(p)) out.push_back(paths::clean(p));
  }
  return out;
}

Status IndexRegister(std::string_view index, const std::string& root, const std::string& project) {
  if (index != kKimiWorkDirs) return {};
  const std::string file = kimiIndexPath(root);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (auto data = readRegularFile(file, kIndexMax); data) {
    doc = nlohmann::ordered_json::parse(*data, nullptr, false);
    // A file Kimi could not read either is left for Kimi to deal with.
    if (doc.is_discarded() || !doc.is_object()) {
      return fail(ErrorKind::Invalid, "{} is not a JSON object; left unchanged", file);
    }
  } else if (!data.error().is(ErrorKind::NotFound)) {
    return wrapErr(data.error(), "read the kimi work directories");
  }
  auto& dirs = doc["work_dirs"];
  if (dirs.is_null()) dirs = nlohmann::ordered_json::array();
  if (!dirs.is_array()) return fail(ErrorKind::Invalid, "{}: work_dirs is not a list", file);
  for (const auto& wd : dirs) {
    if (!wd.is_object() || !localWorkDir(wd)) continue;
    auto path = wd.find("path");
    if (path != wd.end() && path->is_string() && path->get<std::string>() == project) return {};
  }
  dirs.push_back({{"path", project}, {"kaos", kLocalKaos}, {"last_session_id", nullptr}});
  if (auto st = fs::makeDirs(root, 0700); !st) return wrapErr(st.error(), "update {}", file);
  if (auto st = fs::writeFileAtomic(file, doc.dump(2), 0600); !st) {
    return wrapErr(st.error(), "update the kimi work directories");
  }
  return {};
}

}  // namespace kavel::agents
