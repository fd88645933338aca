// kavel show: a stored session as readable text, fetched page by page from the server's
// messages endpoint, or with --json as the endpoint's records in one document.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/json_codec.h"
#include "client/config.h"
#include "client/messages.h"
#include "cmd/commands.h"
#include "platform/flags.h"
#include "platform/text.h"

namespace kavel::cmd {
namespace {

constexpr const char* kShowUsage =
    "usage: kavel show <session-id> [--json]\n"
    "\n"
    "Print a stored session as text: one block per message (role, time, text), tool calls\n"
    "and their results as one line each. An id prefix is enough when it is unambiguous.\n"
    "\n";

// The most a reply page may hold; fewer requests for a long session.
constexpr int64_t kPageSize = 1000;
// A tool line shows at most this many characters of the call's arguments or result.
constexpr size_t kToolLineRunes = 160;

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The text on one line: runs of white space (line feeds included) as one space, cut to `max`
// characters with "…" when longer.
std::string oneLine(std::string_view text, size_t max) {
  std::string flat;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !flat.empty();
      continue;
    }
    if (space) flat += ' ';
    space = false;
    flat += c;
  }
  return truncateRunes(flat, max);
}

std::string messageJson(const client::SessionMessage& m) {
  api::Json j = api::Json::object();
  j["index"] = m.Index;
  j["role"] = m.Role;
  j["time"] = m.Time;
  j["text"] = m.Text;
  j["tool"] = m.Tool;
  j["truncated"] = m.Truncated;
  std::string s = api::encodeCompact(j);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void printHeader(const api::Session& s) {
  std::string where = s.Project.empty() ? "" : " · " + s.Project;
  out(fmt::format("session {} · {} · {}{}\n", s.ID, s.Agent, s.Host, where));
  if (!s.Title.empty()) out(fmt::format("{}\n", s.Title));
  out("\n");
}

void printMessage(const client::SessionMessage& m) {
  if (!m.Tool.empty()) {
    // A call (from the assistant) or a result (from the tool) on one line of its own.
    const char* arrow = m.Role == "tool" ? "<-" : "->";
    std::string text = oneLine(m.Text, kToolLineRunes);
    out(fmt::format("  {} {}{}{}\n", arrow, m.Tool, text.empty() ? "" : ": ", text));
    return;
  }
  std::string head = "[" + m.Role + "]";
  if (!m.Time.empty()) head += " " + m.Time;
  std::string text = m.Text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  out(fmt::format("\n{}\n{}\n", head, text));
  if (m.Truncated) out("[message cut: the rest is in the session archive]\n");
}

}  // namespace

Status cmdShow(const Args& args) {
  FlagSet fs("show");
  bool asJSON = false;
  fs.boolVar(&asJSON, "json", false, "print the messages endpoint's records as JSON");
  fs.setUsage([&fs] {
    std::fputs(kShowUsage, stderr);
    fs.printDefaults();
  });
  if (auto st = fs.parse(args); !st) return st;
  // Flags may follow the id too: "kavel show ID --json".
  std::vector<std::string> rest = fs.args();
  if (rest.size() > 1) {
    std::vector<std::string> after(rest.begin() + 1, rest.end());
    std::string id = rest[0];
    if (auto st = fs.parse(after); !st) return st;
    rest = fs.args();
    rest.insert(rest.begin(), id);
  }
  if (rest.size() != 1) {
    return fs.usageFailure();
  }

  auto c = client::Require();
  if (!c) return fail(c.error());

  std::string id = rest[0];
  int64_t offset = 0;
  bool first = true;
  for (;;) {
    auto page = client::Messages(*c, id, offset, kPageSize);
    if (!page) return fail(page.error());
    if (first) {
      // Later pages ask for the full id the first one resolved, so a prefix cannot come to
      // name another session meanwhile.
      id = page->Session.ID.empty() ? id : page->Session.ID;
      if (asJSON) {
        std::string session = api::encodeCompact(api::toJson(page->Session));
        if (!session.empty() && session.back() == '\n') session.pop_back();
        out(fmt::format("{{\"session\":{},\"total\":{},\"messages\":[", session, page->Total));
      } else {
        printHeader(page->Session);
      }
    }
    for (const auto& m : page->Messages) {
      if (asJSON) {
        if (!(first && &m == &page->Messages.front())) out(",");
        out(messageJson(m));
      } else {
        printMessage(m);
      }
    }
    first = false;
    offset += static_cast<int64_t>(page->Messages.size());
    if (page->Messages.empty() || offset >= page->Total) break;
  }
  if (asJSON) out("]}\n");
  std::fflush(stdout);
  return {};
}

}  // namespace kavel::cmd
