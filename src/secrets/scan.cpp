#include "secrets/scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavel::secrets {

namespace {

constexpr std::array<std::string_view, kKindCount> kNames = {
    "aws-access-key",
    "aws-secret-key",
    "google-api-key",
    "azure-storage-key",
    "github-token",
    "gitlab-token",
    "openai-key",
    "anthropic-key",
    "huggingface-token",
    "slack-token",
    "stripe-key",
    "private-key",
    "jwt",
    "url-password",
    "secret-assignment",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isUpper(c) || isLower(c); }
bool isUrlSafe(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isB64(char c) { return isAlnum(c) || c == '+' || c == '/'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c + 32) : c; }

// True when the byte at i is escaped by a backslash: an odd run of backslashes precedes it.
bool escapedAt(std::string_view t, size_t i) {
  size_t n = 0;
  while (n < i && t[i - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Whether a token may start at pos: nothing alphanumeric right before it, where the "n" of
// an escaped line break (\n) counts as the break it stands for.
bool boundaryBefore(std::string_view t, size_t pos) {
  if (pos == 0) return true;
  char c = t[pos - 1];
  if (!isAlnum(c)) return true;
  return (c == 'n' || c == 't' || c == 'r') && escapedAt(t, pos - 1);
}

bool boundaryAfter(std::string_view t, size_t end) { return end >= t.size() || !isAlnum(t[end]); }

template <class Pred>
size_t runFrom(std::string_view t, size_t i, size_t max, Pred pred) {
  size_t j = i;
  while (j < t.size() && j - i < max && pred(t[j])) ++j;
  return j;
}

// How many of the classes lower, upper, digit and other the bytes use.
int classCount(std::string_view v) {
  bool l = false, u = false, d = false, o = false;
  for (char c : v) {
    if (isLower(c))
      l = true;
    else if (isUpper(c))
      u = true;
    else if (isDigit(c))
      d = true;
    else
      o = true;
  }
  return l + u + d + o;
}

bool hasDigit(std::string_view v) { return std::any_of(v.begin(), v.end(), isDigit); }

// Shannon entropy in bits per byte.
double entropy(std::string_view v) {
  if (v.empty()) return 0;
  std::array<uint32_t, 256> counts{};
  for (unsigned char c : v) ++counts[c];
  double h = 0;
  const double n = static_cast<double>(v.size());
  for (uint32_t k : counts) {
    if (k == 0) continue;
    double p = k / n;
    h -= p * std::log2(p);
  }
  return h;
}

// The lower-case letters right before pos (at most 10), for prefixes such as "ghp" or "sk".
std::string_view wordBefore(std::string_view t, size_t pos) {
  size_t s = pos;
  while (s > 0 && pos - s < 10 && isLower(t[s - 1])) --s;
  return t.substr(s, pos - s);
}

using Out = std::vector<Finding>;

void add(Out& out, Kind k, size_t b, size_t e) { out.push_back(Finding{k, b, e}); }

// Each matcher may set `resume` past the run of bytes it read when no later anchor inside
// that run can start a finding the first did not cover (a later start only sees a suffix
// of the same run). That keeps input made of nothing but anchors linear with a small factor.

// --- anchored on 'A': AWS access key ids and Google API keys -------------------------------

void matchA(std::string_view t, size_t p, Out& out, size_t& /*resume*/) {
  if (p + 20 > t.size()) return;
  char c1 = t[p + 1];
  if (c1 != 'K' && c1 != 'S' && c1 != 'B' && c1 != 'C' && c1 != 'I') return;
  if (!boundaryBefore(t, p)) return;
  std::string_view head = t.substr(p, 4);
  if (head == "AKIA" || head == "ASIA" || head == "ABIA" || head == "ACCA") {
    size_t e = runFrom(t, p + 4, 17, [](char c) { return isUpper(c) || isDigit(c); });
    if (e - p == 20 && boundaryAfter(t, e)) add(out, Kind::AwsAccessKey, p, e);
  } else if (head == "AIza") {
    size_t e = runFrom(t, p + 4, 36, isUrlSafe);
    if (e - p == 39) add(out, Kind::GoogleApiKey, p, e);
  }
}

// --- anchored on '_': GitHub, Stripe and Hugging Face tokens ------------------------------

void matchUnderscore(std::string_view t, size_t p, Out& out, size_t& resume) {
  std::string_view w = wordBefore(t, p);
  if (w.empty() || (w[0] != 'g' && w[0] != 's' && w[0] != 'r' && w[0] != 'h')) return;
  size_t start = p - w.size();
  if (!boundaryBefore(t, start)) return;
  if (w == "ghp" || w == "gho" || w == "ghu" || w == "ghs" || w == "ghr") {
    size_t e = runFrom(t, p + 1, 256, isAlnum);
    std::string_view v = t.substr(p + 1, e - p - 1);
    if (v.size() >= 36 && boundaryAfter(t, e) && t.substr(e, 1) != "_" && classCount(v) >= 2) {
      add(out, Kind::GithubToken, start, e);
    }
    resume = e;
  } else if (w == "github" && t.substr(p + 1, 4) == "pat_") {
    size_t e = runFrom(t, p + 5, 256, [](char c) { return isAlnum(c) || c == '_'; });
    if (e - (p + 5) >= 40 && classCount(t.substr(p + 5, e - p - 5)) >= 2) {
      add(out, Kind::GithubToken, start, e);
    }
    resume = e;
  } else if ((w == "sk" || w == "rk") && t.substr(p + 1, 5) == "live_") {
    size_t e = runFrom(t, p + 6, 256, isAlnum);
    if (e - (p + 6) >= 20 && classCount(t.substr(p + 6, e - p - 6)) >= 2) {
      add(out, Kind::StripeKey, start, e);
    }
  } else if (w == "hf") {
    size_t e = runFrom(t, p + 1, 256, isAlnum);
    std::string_view v = t.substr(p + 1, e - p - 1);
    if (v.size() >= 30 && v.size() <= 40 && boundaryAfter(t, e) && t.substr(e, 1) != "_" &&
        classCount(v) >= 2) {
      add(out, Kind::HuggingfaceToken, start, e);
    }
  }
}

// --- anchored on '-': model-provider, GitLab and Slack keys, private key blocks -------------

bool isGitlabPrefix(std::string_view w) {
  for (std::string_view p :
       {"glpat", "gldt", "glrt", "glptt", "glcbt", "gloas", "glsoat", "glimt", "glft", "glagent"}) {
    if (w == p) return true;
  }
  return false;
}

bool isSlackPrefix(std::string_view w) {
  if (w == "xapp") return true;
  return w.size() == 4 && w.substr(0, 3) == "xox" &&
         std::string_view("abposre").find(w[3]) != std::string_view::npos;
}

constexpr size_t kMaxKeyBlock = 64 * 1024;

bool pemBodyChar(char c) {
  return isB64(c) || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\\' ||
         c == ':' || c == ',' || c == '-';
}

// "-----BEGIN ... PRIVATE KEY-----" up to its END line; a block without one (cut off, or
// past the length limit) is taken as far as it runs, since its first lines are secret too.
void matchKeyBlock(std::string_view t, size_t p, Out& out, size_t& resume) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t labelStart = p + kBegin.size();
  size_t labelEnd = runFrom(t, labelStart, 48, [](char c) { return isUpper(c) || c == ' '; });
  std::string_view label = t.substr(labelStart, labelEnd - labelStart);
  if (t.substr(labelEnd, 5) != "-----") return;
  if (!label.ends_with("PRIVATE KEY") && !label.ends_with("PRIVATE KEY BLOCK")) return;
  size_t body = labelEnd + 5;
  size_t limit = std::min(t.size(), body + kMaxKeyBlock);
  size_t e = body;
  while (e < limit) {
    if (t[e] == '-' && t.substr(e, 9) == "-----END ") {
      size_t close = t.find("-----", e + 9);
      if (close != std::string_view::npos && close - e < 9 + 48) {
        add(out, Kind::PrivateKey, p, close + 5);
        resume = close + 5;
        return;
      }
      break;
    }
    if (!pemBodyChar(t[e])) break;
    ++e;
  }
  // Cut off: never end inside an escape sequence, which would break the string around it.
  while (e > body && (t[e - 1] == '\\' || (e < t.size() && escapedAt(t, e)))) --e;
  if (e > body) add(out, Kind::PrivateKey, p, e);
  resume = std::max(e, body);
}

void matchDash(std::string_view t, size_t p, Out& out, size_t& resume) {
  if (t.size() - p >= 16 && t[p + 1] == '-' && t.substr(p, 11) == "-----BEGIN ") {
    matchKeyBlock(t, p, out, resume);
    return;
  }
  std::string_view w = wordBefore(t, p);
  if (w.empty() || (w[0] != 's' && w[0] != 'g' && w[0] != 'x')) return;
  size_t start = p - w.size();
  if (!boundaryBefore(t, start)) return;
  if (w == "sk") {
    size_t e = runFrom(t, p + 1, 512, isUrlSafe);
    std::string_view v = t.substr(p + 1, e - p - 1);
    if (v.starts_with("ant-")) {
      std::string_view rest = v.substr(4);
      if (rest.size() >= 32 && classCount(rest) >= 3) add(out, Kind::AnthropicKey, start, e);
    } else if (v.size() >= 32 && hasDigit(v) && classCount(v) >= 3) {
      add(out, Kind::OpenaiKey, start, e);
    }
    resume = e;
  } else if (isGitlabPrefix(w)) {
    size_t e = runFrom(t, p + 1, 256, [](char c) { return isUrlSafe(c) || c == '.'; });
    std::string_view v = t.substr(p + 1, e - p - 1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (v.size() >= 20 && classCount(v) >= 2) add(out, Kind::GitlabToken, start, p + 1 + v.size());
    resume = e;
  } else if (isSlackPrefix(w)) {
    size_t e = runFrom(t, p + 1, 256, [](char c) { return isAlnum(c) || c == '-'; });
    std::string_view v = t.substr(p + 1, e - p - 1);
    if (v.size() >= 10 && hasDigit(v)) add(out, Kind::SlackToken, start, e);
    resume = e;
  }
}

// --- anchored on 'J' of "eyJ": JSON Web Tokens ---------------------------------------------

void matchJwt(std::string_view t, size_t p, Out& out, size_t& resume) {
  if (p < 2 || t[p - 2] != 'e' || t[p - 1] != 'y' || !boundaryBefore(t, p - 2)) return;
  size_t start = p - 2;
  size_t i = start;
  for (int part = 0; part < 3; ++part) {
    size_t e = runFrom(t, i, 16384, isUrlSafe);
    resume = e;
    if (e - i < 8) return;
    i = e;
    if (part < 2) {
      if (i >= t.size() || t[i] != '.') return;
      ++i;
    }
  }
  add(out, Kind::Jwt, start, i);
}

// --- anchored on '@': the password of scheme://user:password@host -------------------------

bool urlCredChar(char c) {
  if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return std::string_view("/@:\"'\\<>`()[]{}").find(c) == std::string_view::npos;
}

void matchUrlPassword(std::string_view t, size_t p, Out& out, size_t& /*resume*/) {
  if (p + 1 >= t.size() || !(isAlnum(t[p + 1]) || t[p + 1] == '[')) return;
  size_t ps = p;
  while (ps > 0 && p - ps < 256 && urlCredChar(t[ps - 1])) --ps;
  if (ps == p || ps == 0 || t[ps - 1] != ':') return;
  size_t colon = ps - 1;
  size_t us = colon;
  while (us > 0 && colon - us < 128 && urlCredChar(t[us - 1])) --us;
  size_t slashes;
  if (us >= 2 && t[us - 1] == '/' && t[us - 2] == '/') {
    slashes = us - 2;
  } else if (us >= 4 && t.substr(us - 4, 4) == "\\/\\/") {
    slashes = us - 4;
  } else {
    return;
  }
  if (slashes < 3 || t[slashes - 1] != ':') return;
  size_t sEnd = slashes - 1;
  size_t s = sEnd;
  while (s > 0 && sEnd - s < 32 &&
         (isAlnum(t[s - 1]) || t[s - 1] == '+' || t[s - 1] == '.' || t[s - 1] == '-'))
    --s;
  if (sEnd - s < 2 || !(isLower(t[s]) || isUpper(t[s]))) return;
  std::string_view pass = t.substr(ps, p - ps);
  if (pass[0] == '$' || (pass[0] == '%' && pass.size() < 4)) return;
  if (pass.find_first_not_of('*') == std::string_view::npos ||
      pass.find_first_not_of("xX") == std::string_view::npos)
    return;
  add(out, Kind::UrlPassword, ps, p);
}

// --- anchored on '=' and ':': literals assigned to secret names ----------------------------

// The secret names, compared with the identifier lower-cased and without "_", "-" and ".".
constexpr std::array<std::string_view, 12> kSecretSuffixes = {
    "password",  "passwd",     "secret",     "token",   "apikey",       "accesskey",
    "secretkey", "privatekey", "accountkey", "authkey", "clientsecret", "credentials"};

bool isIdentChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

bool dottedIdentifier(std::string_view v) {
  bool dot = false;
  bool atStart = true;
  for (char c : v) {
    if (c == '.') {
      if (atStart) return false;
      dot = atStart = true;
    } else if (isUpper(c) || isLower(c) || c == '_' || (isDigit(c) && !atStart)) {
      atStart = false;
    } else {
      return false;
    }
  }
  return dot && !atStart;
}

bool plainIdentifier(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return isUpper(c) || isLower(c) || c == '_'; });
}

bool valueChar(char c) {
  if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return std::string_view("\"'`\\,;&<>(){}[]").find(c) == std::string_view::npos;
}

void matchAssignment(std::string_view t, size_t p, Out& out, size_t& resume) {
  char op = t[p];
  if (p + 1 < t.size() && (t[p + 1] == op || (op == '=' && t[p + 1] == '>'))) return;
  if (p == 0) return;
  char prev = t[p - 1];
  if (prev == ':' ||
      (op == '=' && std::string_view("=!<>+-*/|&").find(prev) != std::string_view::npos))
    return;
  // Left: [spaces] [closing quote, maybe escaped] identifier.
  size_t q = p;
  while (q > 0 && p - q < 4 && (t[q - 1] == ' ' || t[q - 1] == '\t')) --q;
  if (q > 0 && (t[q - 1] == '"' || t[q - 1] == '\'')) {
    --q;
    while (q > 0 && t[q - 1] == '\\') --q;
  }
  // Every secret name ends in one of these letters; most keys of a JSON line do not.
  if (q == 0) return;
  char last = lower(t[q - 1]);
  if (last != 'd' && last != 't' && last != 'n' && last != 'y' && last != 's') return;
  size_t idEnd = q;
  while (q > 0 && idEnd - q < 64 && isIdentChar(t[q - 1])) --q;
  if (q == idEnd) return;
  // The identifier, lower-cased and without separators, must end in a secret name.
  char buf[64];
  size_t n = 0;
  for (size_t i = q; i < idEnd; ++i) {
    char c = t[i];
    if (c == '_' || c == '-' || c == '.') continue;
    buf[n++] = lower(c);
  }
  std::string_view id(buf, n);
  bool secretName = false;
  for (std::string_view s : kSecretSuffixes) {
    if (id.ends_with(s)) secretName = true;
  }
  if (!secretName) return;

  // Right: [spaces] [opening quote, maybe escaped] [auth scheme] value.
  size_t v = p + 1;
  while (v < t.size() && v - p < 8 && (t[v] == ' ' || t[v] == '\t')) ++v;
  bool quoted = false;
  size_t bs = v;
  while (bs < t.size() && bs - v < 8 && t[bs] == '\\') ++bs;
  if (bs < t.size() && (t[bs] == '"' || t[bs] == '\'' || t[bs] == '`')) {
    quoted = true;
    v = bs + 1;
  } else if (bs != v) {
    return;
  }
  for (std::string_view scheme : {"Bearer ", "bearer ", "Basic ", "Token ", "token "}) {
    if (t.substr(v, scheme.size()) == scheme) {
      v += scheme.size();
      break;
    }
  }
  size_t e = runFrom(t, v, 1025, valueChar);
  resume = e;
  std::string_view value = t.substr(v, e - v);
  if (value.size() < 8 || value.size() > 1024) return;
  if (value[0] == '$' || value[0] == '%' || value[0] == '/' || value[0] == '~' ||
      value.starts_with("./"))
    return;
  if (dottedIdentifier(value) || (!quoted && plainIdentifier(value))) return;
  bool awsSecret = id.find("secretaccesskey") != std::string_view::npos || id == "awssecretkey";
  if (awsSecret && value.size() == 40 &&
      std::all_of(value.begin(), value.end(), [](char c) { return isB64(c); })) {
    add(out, Kind::AwsSecretKey, v, e);
    return;
  }
  if (id.ends_with("accountkey") && value.size() >= 40) {
    add(out, Kind::AzureStorageKey, v, e);
    return;
  }
  if (classCount(value) < 2 || entropy(value) < 3.0) return;
  add(out, Kind::SecretAssignment, v, e);
}

// Generic kinds give way to specific ones where both cover the same bytes.
bool generic(Kind k) { return k == Kind::UrlPassword || k == Kind::SecretAssignment; }

}  // namespace

std::string_view KindName(Kind k) { return kNames[static_cast<size_t>(k)]; }

std::optional<Kind> KindFromName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

bool HidingEscapeAt(std::string_view t, size_t i) {
  if (i + 1 >= t.size() || t[i] != '\\') return false;
  if (t[i + 1] == '/') return true;
  if (i + 6 > t.size() || t[i + 1] != 'u') return false;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = t[k];
    int h = isDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (h < 0) return false;
    v = v * 16 + h;
  }
  return v > 0x20 && v < 0x7f;
}

bool Scan(std::string_view t, std::vector<Finding>& out) {
  Out found;
  // Per anchor byte, where the next candidate may start (see `resume` above).
  size_t resumeA = 0, resumeU = 0, resumeD = 0, resumeJ = 0, resumeOp = 0;
  bool hiding = false;
  auto run = [&](auto match, size_t p, size_t& resume) {
    if (p < resume) return;
    size_t r = p + 1;
    match(t, p, found, r);
    resume = r;
  };
  auto dispatch = [&](size_t p) {
    switch (t[p]) {
      case '\\':
        if (!hiding && p + 1 < t.size() && (t[p + 1] == '/' || t[p + 1] == 'u')) {
          hiding = HidingEscapeAt(t, p);
        }
        break;
      case 'A':
        run(matchA, p, resumeA);
        break;
      case '_':
        run(matchUnderscore, p, resumeU);
        break;
      case '-':
        run(matchDash, p, resumeD);
        break;
      case 'J':
        run(matchJwt, p, resumeJ);
        break;
      case '@': {
        size_t ignored = 0;
        run(matchUrlPassword, p, ignored);
        break;
      }
      default:
        run(matchAssignment, p, resumeOp);
        break;  // '=' or ':'
    }
  };
  const size_t n = t.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: one comparison per anchor byte, then only the matching
  // positions are looked at.
  const __m128i anchors[] = {_mm_set1_epi8('A'), _mm_set1_epi8('_'), _mm_set1_epi8('-'),
                             _mm_set1_epi8('J'), _mm_set1_epi8('@'), _mm_set1_epi8('='),
                             _mm_set1_epi8(':'), _mm_set1_epi8('\\')};
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    __m128i m = _mm_cmpeq_epi8(x, anchors[0]);
    for (size_t k = 1; k < std::size(anchors); ++k)
      m = _mm_or_si128(m, _mm_cmpeq_epi8(x, anchors[k]));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    while (mask != 0) {
      dispatch(i + static_cast<size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    switch (t[i]) {
      case 'A':
      case '_':
      case '-':
      case 'J':
      case '@':
      case '=':
      case ':':
      case '\\':
        dispatch(i);
        break;
      default:
        break;
    }
  }
  if (found.empty()) return hiding;

  // Specific kinds first, longer first at one position; then keep what overlaps nothing kept.
  std::sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) {
    if (generic(a.kind) != generic(b.kind)) return !generic(a.kind);
    if (a.begin != b.begin) return a.begin < b.begin;
    return a.end > b.end;
  });
  std::vector<Finding> kept;
  for (const Finding& f : found) {
    auto it = std::lower_bound(kept.begin(), kept.end(), f.begin,
                               [](const Finding& k, size_t pos) { return k.end <= pos; });
    if (it != kept.end() && it->begin < f.end) continue;
    kept.insert(it, f);
  }
  out.insert(out.end(), kept.begin(), kept.end());
  return hiding;
}

std::string NormalizedValue(Kind k, std::string_view value) {
  if (k != Kind::PrivateKey) return std::string(value);
  std::string norm;
  norm.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      while (i + 1 < value.size() && value[i + 1] == '\\') ++i;
      if (i + 1 < value.size() &&
          std::string_view("nrt").find(value[i + 1]) != std::string_view::npos)
        ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    norm.push_back(c);
  }
  return norm;
}

}  // namespace kavel::secrets
