/*
 * Implements the lexical path operations with index scans over the input, touching the system only
 * where abs asks for the working directory. clean does the core work: join, abs, rel, isLocal, dir
 * and within all pass their inputs through it, so they share its handling of "//", "." and "..".
 * base, ext and withinPattern work on the text as given.
 */
#include "platform/paths.h"

#include "platform/env.h"

namespace kavel::paths {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can no longer be shortened by ".."
  // A rooted path keeps its "/" and can never back up above it, so dotdot starts past it.
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // An element is left to remove, so cut back to the last '/' after dotdot: "a/b/.." becomes
      // "a", and "/a/.." cuts to size 1 and gives "/".
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first one after the root or at the start.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  // Everything cancelled, as in "a/..", so the path reads ".".
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    // Empty parts are skipped, so join("", "a") gives "a" rather than the rooted "/a".
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return clean(joined);
}

std::string join(std::string_view a, std::string_view b) { return join({a, b}); }

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> abs(std::string_view p) {
  if (isAbs(p)) return clean(p);
  auto wd = currentDir();
  if (!wd) return fail(wd.error());
  // The join also cleans the result.
  return join(*wd, p);
}

// Both paths are cleaned, then their shared leading elements are skipped; each element of base
// left over becomes one "..", followed by what is left of target. For base "a/b" and target
// "a/c/d", "a" is shared and "b" is left over, giving "../c/d".
Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  std::string base = clean(basepath);
  std::string targ = clean(targpath);
  if (targ == base) return std::string(".");
  // Emptied so that the element loop sees no elements rather than one named ".".
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();  // "../.." rather than "../../."
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return fail(ErrorKind::Invalid, "Rel: can't make {} relative to {}", targpath, basepath);
  };
  if (baseSlashed != targSlashed) return cannot();
  // Skip the common leading elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left over in base would need the name of the directory above, which cannot be known
  // lexically.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // One ".." for each element of base left over.
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  // Base is used up, so the rest of target is the answer: "b" for base "a" and target "a/b".
  return targ.substr(t0);
}

// Cleans only when a "." or ".." element is present, then rejects anything that climbs out:
// "a/../b" cleans to "b" and is local, while "a/../../b" cleans to "../b" and is not.
bool isLocal(std::string_view p) {
  if (isAbs(p) || p.empty()) return false;
  bool hasDots = false;
  for (std::string_view rest = p; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "." || part == "..") {
      hasDots = true;
      break;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string s(p);
  if (hasDots) s = clean(s);
  return !(s == ".." || s.starts_with("../"));
}

std::string dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return clean("");
  // Keeping the slash means dir("/a") cleans "/" to "/" rather than "" to ".".
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string ext(std::string_view p) {
  // Scans backward within the last element only, so "a.d/b" gives "" and "x.tar.gz" gives ".gz".
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool within(std::string_view d, std::string_view target) {
  std::string cd = clean(d);
  std::string ct = clean(target);
  if (isAbs(cd) != isAbs(ct)) return false;
  if (ct == cd) return true;
  // The root holds every absolute path, and "." holds every relative path that does not climb out.
  if (cd == "/") return true;
  if (cd == ".") return ct != ".." && !ct.starts_with("../");
  // The '/' check keeps "a/bc" from counting as inside "a/b".
  return ct.size() > cd.size() && ct.starts_with(cd) && ct[cd.size()] == '/';
}

bool withinPattern(std::string_view pattern, std::string_view target) {
  for (;;) {
    size_t ps = pattern.find('/');
    std::string_view seg = pattern.substr(0, ps);
    size_t ts = target.find('/');
    std::string_view got = target.substr(0, ts);
    if (got.empty() || (seg != "*" && seg != got)) return false;
    if (ps == std::string_view::npos) return true;   // the whole pattern matched
    if (ts == std::string_view::npos) return false;  // the target ends first
    pattern.remove_prefix(ps + 1);
    target.remove_prefix(ts + 1);
  }
}

}  // namespace kavel::paths
