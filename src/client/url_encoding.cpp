#include <algorithm>

#include "client/client.h"

namespace kavel::client {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Form encoding of one query key or value: space as "+", unreserved bytes as they are.
std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Sub-delimiters that are harmless inside one segment stay readable; "/", ";", ",",
    // "?" and everything else that could end or split the segment are escaped.
    bool keep =
        isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(Query params) {
  std::erase_if(params, [](const auto& kv) { return kv.second.empty(); });
  if (params.empty()) return "";
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "?";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '&';
    out += escapeQueryComponent(params[i].first);
    out += '=';
    out += escapeQueryComponent(params[i].second);
  }
  return out;
}

}  // namespace kavel::client
