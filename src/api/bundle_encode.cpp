// The compact encoding of a Bundle written directly. It must give exactly the bytes of the
// general encoder (nlohmann's dump with the HTML-safe escapes of json_codec.cpp); a record
// holding text that is not valid UTF-8, which the general encoder repairs, is left to it.
#include <charconv>
#include <cstdint>

#include "api/bundle_fields.h"
#include "api/json_codec.h"
#include "api/json_string.h"
#include "platform/timefmt.h"

namespace kavel::api {

namespace {

// Appends JSON pieces to a string owned by the caller, which must outlive the writer.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  // False when s is not valid UTF-8.
  bool string(std::string_view s) { return appendJsonString(out_, s); }

  void number(int64_t v) {
    // 24 bytes hold any int64 in decimal, which is at most 19 digits and a sign.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, size_t(end - buf));
  }

  // The key is appended raw, so callers pass it with its quotes, its colon and any leading comma.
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

// Writes the list as an array of objects in a fixed key order; it returns false at the first text
// that is not valid UTF-8, leaving out half-written.
bool writeFiles(CompactWriter& w, const std::vector<BundleFile>& files, std::string& out) {
  out += '[';
  for (size_t i = 0; i < files.size(); ++i) {
    const BundleFile& f = files[i];
    out += i == 0 ? "{" : ",{";
    if (!w.member("\"path\":", f.Path) || !w.member(",\"sha256\":", f.SHA256)) return false;
    w.member(",\"size\":", f.Size);
    w.member(",\"mode\":", int64_t(f.Mode));
    out += '}';
  }
  out += ']';
  return true;
}

bool writeSkills(CompactWriter& w, const std::vector<SkillMeta>& skills, std::string& out) {
  out += '[';
  for (size_t i = 0; i < skills.size(); ++i) {
    const SkillMeta& s = skills[i];
    out += i == 0 ? "{" : ",{";
    if (!w.member("\"path\":", s.Path) || !w.member(",\"name\":", s.Name) ||
        !w.member(",\"description\":", s.Description)) {
      return false;
    }
    out += '}';
  }
  out += ']';
  return true;
}

bool writeBundle(const Bundle& b, std::string& out) {
  CompactWriter w(out);
  out += '{';
  bool first = true;
  for (const BundleField& f : kBundleFields) {
    // Only string members flagged omitEmpty are skipped, and only when they are empty.
    if (const auto* m = std::get_if<std::string Bundle::*>(&f.member);
        m && f.omitEmpty && (b.**m).empty()) {
      continue;
    }
    out += first ? "\"" : ",\"";
    out += f.key;
    out += "\":";
    first = false;
    const bool ok =
        std::visit(Overloaded{
                       [&](std::string Bundle::*m) { return w.string(b.*m); },
                       [&](int64_t Bundle::*m) {
                         w.number(b.*m);
                         return true;
                       },
                       [&](Time Bundle::*m) { return w.string(formatRFC3339(b.*m)); },
                       [&](std::vector<BundleFile> Bundle::*m) { return writeFiles(w, b.*m, out); },
                       [&](std::vector<SkillMeta> Bundle::*m) { return writeSkills(w, b.*m, out); },
                   },
                   f.member);
    if (!ok) return false;
  }
  out += '}';
  return true;
}

}  // namespace

std::string encodeCompactBundle(const Bundle& b) {
  std::string out;
  // A reservation guess made of a fixed overhead for keys and times plus each text's length; texts
  // that need escapes only grow the string past it.
  size_t size = 160 + b.Scope.size() + b.Agent.size() + b.Project.size() + b.Name.size() +
                b.Host.size() + b.Author.size();
  for (const auto& f : b.Files) size += 120 + f.Path.size();
  for (const auto& s : b.Skills) size += 40 + s.Path.size() + s.Name.size() + s.Description.size();
  out.reserve(size);
  if (writeBundle(b, out)) return out;
  // Any text that is not valid UTF-8 throws away the partial output; the general encoder replaces
  // that text, and its trailing line feed is dropped so the output matches the direct form.
  out = encodeCompact(toJson(b));
  out.pop_back();  // its line feed
  return out;
}

}  // namespace kavel::api
