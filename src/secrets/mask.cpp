/*
 * Finds credential values in text and replaces each with a tag that names its kind and a keyed
 * fingerprint of it. Find runs Scan over the raw text, and when Scan returns true it walks the
 * double-quoted strings of each line, decodes those holding a hiding escape, scans the decoded
 * text again and maps what it finds back to raw byte offsets. Raw findings inside such strings
 * give way to the decoded ones. Values whose kind or fingerprint the policy allows are dropped.
 * Apply then writes the replacements, and MaskText chains Find and Apply.
 */
#include "secrets/mask.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "platform/digest.h"

namespace kavel::secrets {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at i (t[i] is the backslash), or -1.
int unicodeEscape(std::string_view t, size_t i) {
  if (i + 6 > t.size() || t[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexVal(t[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Whether the text holds an escape that may hide part of a credential.
bool hasHidingEscape(std::string_view t) {
  size_t i = 0;
  while ((i = t.find('\\', i)) != std::string_view::npos) {
    if (HidingEscapeAt(t, i)) return true;
    // Stepping two past each backslash consumes a pair "\\" whole, so its second backslash is
    // never taken as the start of an escape.
    i += 2;
  }
  return false;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two-byte form, for example U+00E9 becomes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the JSON string content t[s, e) into `out`; raw[i] is where the escape or byte
// that gave out[i] begins, raw[out.size()] == e.
void decodeString(std::string_view t, size_t s, size_t e, std::string& out,
                  std::vector<size_t>& raw) {
  out.clear();
  raw.clear();
  size_t i = s;
  while (i < e) {
    size_t start = i;
    size_t before = out.size();
    // A backslash that is the last byte of the content is copied as itself.
    if (t[i] != '\\' || i + 1 >= e) {
      out.push_back(t[i]);
      ++i;
    } else {
      char n = t[i + 1];
      int u = unicodeEscape(t.substr(0, e), i);
      if (u >= 0) {
        uint32_t cp = static_cast<uint32_t>(u);
        i += 6;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= e && t[i] == '\\') {
          int lo = unicodeEscape(t.substr(0, e), i);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(lo - 0xDC00);
            i += 6;
          }
        }
        appendUtf8(out, cp);
      } else {
        switch (n) {
          case 'n':
            out.push_back('\n');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          default:
            out.push_back(n);
            break;  // \" \\ \/ and anything unknown as itself
        }
        i += 2;
      }
    }
    // Every output byte of one escape maps to where that escape begins, so map[f.begin] and
    // map[f.end] land on escape boundaries and a replacement covers whole escapes.
    for (size_t k = before; k < out.size(); ++k) raw.push_back(start);
  }
  raw.push_back(e);
}

}  // namespace

std::string Replacement(Kind k, std::string_view fingerprint) {
  std::string r = "[REDACTED:";
  r += KindName(k);
  r += ':';
  r += fingerprint;
  r += ']';
  return r;
}

std::string Masker::Fingerprint(Kind k, std::string_view value) const {
  std::string norm = NormalizedValue(k, value);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(norm.data()), norm.size(), mac, &len);
  // Only the first 4 bytes of the MAC are kept in the fingerprint.
  return hexEncode(std::string_view(reinterpret_cast<const char*>(mac), 4));
}

bool Masker::allowed(Kind k, const std::string& fp) const {
  return policy_.allowKinds.test(static_cast<size_t>(k)) || policy_.allowFingerprints.contains(fp);
}

void Masker::Find(std::string_view text, std::vector<Hit>& out) const {
  // With masking off, out is left untouched and no hit is added.
  if (!policy_.mask) return;
  std::vector<Finding> raw;
  bool hiding = Scan(text, raw);

  // JSON strings whose escapes may hide part of a value are scanned once more, decoded; what
  // is found there replaces what the raw scan found inside them.
  struct Decoded {
    size_t s, e;
    std::vector<Hit> hits;
  };
  std::vector<Decoded> decoded;
  if (hiding) {
    std::string buf;
    std::vector<size_t> map;
    std::vector<Finding> inner;
    size_t i = 0;
    bool in = false;
    size_t start = 0;
    while (i < text.size()) {
      char c = text[i];
      // Strings are not followed across a line end: a newline closes any open string, so an
      // unbalanced quote affects only its own line.
      if (c == '\n') {
        in = false;
      } else if (in && c == '\\') {
        // Skipping the escaped byte keeps \" from closing the string.
        ++i;
      } else if (c == '"') {
        if (!in) {
          in = true;
          start = i + 1;
        } else {
          in = false;
          std::string_view content = text.substr(start, i - start);
          if (hasHidingEscape(content)) {
            decodeString(text, start, i, buf, map);
            inner.clear();
            Scan(buf, inner);
            Decoded d{start, i, {}};
            for (const Finding& f : inner) {
              std::string_view value(buf.data() + f.begin, f.end - f.begin);
              std::string fp = Fingerprint(f.kind, value);
              if (allowed(f.kind, fp)) continue;
              // Offsets are turned back into raw positions, so Apply replaces the escaped text in
              // the input rather than the decoded bytes.
              d.hits.push_back(Hit{f.kind, map[f.begin], map[f.end], std::move(fp)});
            }
            decoded.push_back(std::move(d));
          }
        }
      }
      ++i;
    }
  }

  size_t di = 0;
  for (const Finding& f : raw) {
    // A decoded string's hits are emitted once a raw finding starts at or past its end, which
    // keeps out in position order when raw is.
    while (di < decoded.size() && decoded[di].e <= f.begin) {
      for (auto& h : decoded[di].hits) out.push_back(std::move(h));
      ++di;
    }
    bool inside = false;
    // A raw finding overlapping any decoded string is dropped even when the decoded scan kept
    // nothing there, since the decoded hits stand for that string.
    for (size_t k = di; k < decoded.size() && decoded[k].s < f.end; ++k) {
      if (decoded[k].e > f.begin) inside = true;
    }
    if (inside) continue;
    std::string fp = Fingerprint(f.kind, text.substr(f.begin, f.end - f.begin));
    if (allowed(f.kind, fp)) continue;
    out.push_back(Hit{f.kind, f.begin, f.end, std::move(fp)});
  }
  for (; di < decoded.size(); ++di) {
    for (auto& h : decoded[di].hits) out.push_back(std::move(h));
  }
}

void Masker::Apply(std::string_view text, const std::vector<Hit>& hits, std::string& out) {
  size_t at = 0;
  for (const Hit& h : hits) {
    if (h.begin < at) continue;  // never happens for hits of one Find; kept for safety
    out.append(text.substr(at, h.begin - at));
    out += Replacement(h.kind, h.fingerprint);
    at = h.end;
  }
  out.append(text.substr(at));
}

std::string Masker::MaskText(std::string_view text, size_t* count) const {
  std::vector<Hit> hits;
  Find(text, hits);
  if (count != nullptr) *count = hits.size();
  // With no hits the text is returned as an unchanged copy.
  if (hits.empty()) return std::string(text);
  std::string out;
  Apply(text, hits, out);
  return out;
}

}  // namespace kavel::secrets
