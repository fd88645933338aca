// kavel search: full-text search of the sessions stored on the server, as a table with one
// line per session and the text around its best hit, or the API records with --json.
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/config.h"
#include "client/search.h"
#include "cmd/commands.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/table.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace kavel::cmd {
namespace {

// Columns of the terminal on standard output; COLUMNS, or 120, when it is not one.
size_t terminalWidth() {
  struct winsize ws {};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  std::string cols = envOr("COLUMNS", "");
  size_t n = 0;
  auto [end, ec] = std::from_chars(cols.data(), cols.data() + cols.size(), n);
  if (ec == std::errc() && end == cols.data() + cols.size() && n > 0) return n;
  return 120;
}

// At most `width` characters of the snippet, keeping its first hit in view.
std::string fitSnippet(const client::SearchHit& h, size_t width) {
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < h.Snippet.size();) {
    size_t len = 1;
    while (i + len < h.Snippet.size() && (uint8_t(h.Snippet[i + len]) & 0xC0) == 0x80) ++len;
    chars.push_back(std::string_view(h.Snippet).substr(i, len));
    i += len;
  }
  size_t start = 0;
  if (chars.size() > width && !h.Highlights.empty()) {
    size_t hit = size_t(std::max<int64_t>(0, h.Highlights.front().first));
    start = hit > width / 4 ? hit - width / 4 : 0;
    start = std::min(start, chars.size() - width);
  }
  std::string out;
  for (size_t k = start; k < chars.size() && k < start + width; ++k) out += chars[k];
  return out;
}

}  // namespace

Status cmdSearch(const Args& args) {
  FlagSet fs("search");
  client::SearchParams p;
  bool json = false;
  fs.stringVar(&p.Agent, "agent", "", "only sessions of this agent");
  fs.stringVar(&p.Project, "project", "", "only sessions of this exact project path");
  fs.stringVar(&p.Host, "host", "", "only sessions pushed from this host");
  fs.intVar(&p.Limit, "limit", 20, "at most this many sessions (1 to 100)");
  fs.boolVar(&json, "json", false, "print the server's JSON records");
  fs.setUsage([&fs] {
    std::fputs(
        "usage: kavel search QUERY... [--agent A] [--project P] [--host H] [--limit N] "
        "[--json]\n",
        stderr);
    fs.printDefaults();
  });
  // Words and flags may come in any order: flags are parsed again after each run of words.
  std::vector<std::string> words, rest = args;
  for (;;) {
    if (auto st = fs.parse(rest); !st) return st;
    const auto& left = fs.args();
    size_t i = 0;
    while (i < left.size() && !(left[i].size() > 1 && left[i][0] == '-'))
      words.push_back(left[i++]);
    if (i == left.size()) break;
    rest.assign(left.begin() + i, left.end());
  }
  if (words.empty()) {
    return fs.usageFailure();
  }
  for (const auto& w : words) p.Query += (p.Query.empty() ? "" : " ") + w;

  auto c = client::Require();
  if (!c) return fail(c.error());
  auto reply = client::Search(*c, p);
  if (!reply) return fail(reply.error());
  if (json) {
    std::fwrite(reply->Body.data(), 1, reply->Body.size(), stdout);
    if (!reply->Body.ends_with('\n')) std::fputc('\n', stdout);
    return {};
  }
  if (!reply->Complete) {
    std::fputs("warning: the server is still indexing; some sessions may be missing\n", stderr);
  }
  if (reply->Results.empty()) {
    std::fputs("no matching sessions\n", stdout);
    return {};
  }
  Table t;
  t.row({"ID", "AGENT", "HOST", "PROJECT", "UPDATED", ""});
  for (const auto& h : reply->Results) {
    const api::Session& s = h.Session;
    t.row({shortID(s.ID), s.Agent, s.Host, s.Project.empty() ? "-" : s.Project,
           humanTime(s.UpdatedAt), ""});
  }
  // The table without the snippets tells how much of each line is left for them.
  std::string rendered = t.render(), out;
  size_t width = terminalWidth(), row = 0;
  for (size_t at = 0; at < rendered.size(); ++row) {
    size_t nl = rendered.find('\n', at);
    std::string line = rendered.substr(at, nl - at);
    at = nl + 1;
    size_t used = runeCount(line);
    size_t room = width > used ? width - used : 0;
    out += line;
    if (row == 0) {
      out += truncateRunes("SNIPPET", room);
    } else {
      out += fitSnippet(reply->Results[row - 1], room);
    }
    while (out.ends_with(' ')) out.pop_back();
    out += '\n';
  }
  if (reply->Total > int64_t(reply->Results.size())) {
    out += fmt::format("({} of {} sessions; --limit shows more)\n", reply->Results.size(),
                       reply->Total);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace kavel::cmd
