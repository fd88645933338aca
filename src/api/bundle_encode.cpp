// The compact encoding of a Bundle written directly. It must give exactly the bytes of the
// general encoder (nlohmann's dump with the HTML-safe escapes of json_codec.cpp); a record
// holding text that is not valid UTF-8, which the general encoder repairs, is left to it.
#include <charconv>
#include <cstdint>

#include "api/json_codec.h"
#include "api/json_string.h"
#include "platform/timefmt.h"

namespace kavel::api {

namespace {

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  // False when s is not valid UTF-8.
  bool string(std::string_view s) { return appendJsonString(out_, s); }

  void number(int64_t v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, size_t(end - buf));
  }

  bool member(std::string_view key, std::string_view value) {
    out_ += key;
    return string(value);
  }
  void member(std::string_view key, int64_t value) {
    out_ += key;
    number(value);
  }

 private:
  std::string& out_;
};

bool writeBundle(const Bundle& b, std::string& out) {
  CompactWriter w(out);
  out += '{';
  if (!w.member("\"scope\":", b.Scope) || !w.member(",\"agent\":", b.Agent)) return false;
  if (!b.Project.empty() && !w.member(",\"project\":", b.Project)) return false;
  if (!w.member(",\"name\":", b.Name)) return false;
  w.member(",\"version\":", b.Version);
  w.member(",\"parent\":", b.Parent);
  if (!w.member(",\"host\":", b.Host) || !w.member(",\"author\":", b.Author) ||
      !w.member(",\"created\":", formatRFC3339(b.Created))) {
    return false;
  }
  out += ",\"files\":[";
  for (size_t i = 0; i < b.Files.size(); ++i) {
    const BundleFile& f = b.Files[i];
    out += i == 0 ? "{" : ",{";
    if (!w.member("\"path\":", f.Path) || !w.member(",\"sha256\":", f.SHA256)) return false;
    w.member(",\"size\":", f.Size);
    w.member(",\"mode\":", int64_t(f.Mode));
    out += '}';
  }
  out += "],\"skills\":[";
  for (size_t i = 0; i < b.Skills.size(); ++i) {
    const SkillMeta& s = b.Skills[i];
    out += i == 0 ? "{" : ",{";
    if (!w.member("\"path\":", s.Path) || !w.member(",\"name\":", s.Name) ||
        !w.member(",\"description\":", s.Description)) {
      return false;
    }
    out += '}';
  }
  out += "]}";
  return true;
}

}  // namespace

std::string encodeCompactBundle(const Bundle& b) {
  std::string out;
  size_t size = 160 + b.Scope.size() + b.Agent.size() + b.Project.size() + b.Name.size() +
                b.Host.size() + b.Author.size();
  for (const auto& f : b.Files) size += 120 + f.Path.size();
  for (const auto& s : b.Skills) size += 40 + s.Path.size() + s.Name.size() + s.Description.size();
  out.reserve(size);
  if (writeBundle(b, out)) return out;
  out = encodeCompact(toJson(b));
  out.pop_back();  // its line feed
  return out;
}

}  // namespace kavel::api
