/*
 * Builds the HTTP/1.1 status line and header block for a Response. Handler fields are copied in
 * order except the framing fields, which the server sets itself. Content-Type, Content-Length and
 * Date are filled in when needed. appendField writes each field and keeps names and values from
 * breaking the line structure.
 */
#include "server/http/response_head.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>

#include "platform/http_status.h"
#include "platform/text.h"
#include "server/http/text.h"

namespace kavel::server {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  // A field whose name is not a token is dropped whole, with no partial output.
  if (!validFieldName(name)) return;
  out += name;
  out += ": ";
  size_t start = out.size();
  out += value;
  for (size_t i = start; i < out.size(); ++i) {
    // Only the value's bytes are scanned, starting at start, so the name and the ": " stay
    // untouched.
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out += "\r\n";
}

}  // namespace

bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

std::string sniffContentType(const Response& res) {
  for (const auto& p : res.body) {
    if (p.file || p.texts) return "application/octet-stream";
    for (unsigned char c : p.text) {
      // Tab, LF, CR, FF and ESC are allowed; any other byte below 0x20 marks the body as binary.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
        return "application/octet-stream";
      }
    }
  }
  return "text/plain; charset=utf-8";
}

std::string formatResponseHead(const Response& res, bool close, std::string_view date) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, httpStatusText(res.status));
  const bool noBody = bodyless(res.status);
  bool hasType = false, hasDate = false;
  for (const auto& [name, value] : res.headers.all()) {
    if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") ||
        sameName(name, "Connection")) {
      continue;
    }
    hasType |= sameName(name, "Content-Type");
    hasDate |= sameName(name, "Date");
    appendField(out, name, value);
  }
  if (!noBody) {
    const uint64_t size = res.bodySize();
    // An empty body gets no guessed type but still carries "Content-Length: 0".
    if (!hasType && size > 0) appendField(out, "Content-Type", sniffContentType(res));
    appendField(out, "Content-Length", std::to_string(size));
  }
  if (!hasDate) appendField(out, "Date", date);
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace kavel::server
