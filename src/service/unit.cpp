/*
 * Produces and installs the systemd user unit for the daemon. execStartPath rewrites the
 * executable path so that systemd's ExecStart parser yields it unchanged. unitText puts that path
 * into a fixed unit text. systemdInstall writes the unit file atomically, then reloads systemd,
 * then enables and starts the unit.
 */
#include "service/unit.h"

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "service/service.h"

namespace kavel::service {

namespace {

// Characters systemd's command-line parser takes literally outside quotes.
bool plainChar(unsigned char c) {
  // Bytes of 0x80 and above pass through, so non-ASCII paths stay plain.
  if (c >= 0x80) return true;  // UTF-8 sequences
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '.':
    case '_':
    case '-':
    case '+':
    case ',':
    case ':':
    case '@':
    case '=':
    case '~':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string execStartPath(std::string_view path) {
  bool plain = true;
  // The whole path is checked before any output, so the path is either quoted as a whole or not at
  // all.
  for (unsigned char c : path) plain = plain && plainChar(c);
  std::string out;
  if (!plain) out += '"';
  for (unsigned char c : path) {
    if (c == '%') {
      out += "%%";
    } else if (plain || (c >= 0x20 && c != 0x7f && c != '"' && c != '\\')) {
      out += static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      // Control bytes and 0x7f become \x plus two lower-case hex digits; a tab, for example,
      // becomes \x09.
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (!plain) out += '"';
  return out;
}

std::string unitText(std::string_view executable) {
  return fmt::format(
      "[Unit]\n"
      "Description=kavel session sync\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={} daemon\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      execStartPath(executable));
}

Result<std::string> systemdUnitPath() {
  auto dir = userConfigDir();
  if (!dir) return fail(dir.error());
  return paths::join({*dir, "systemd", "user", kUnitName});
}

bool systemdInstalled() {
  auto p = systemdUnitPath();
  return p && fs::exists(*p);
}

kavel::Status systemdInstall() {
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  return systemdInstall(*exe);
}

kavel::Status systemdInstall(const std::string& executable) {
  auto unit = systemdUnitPath();
  if (!unit) return fail(unit.error());
  if (auto st = fs::makeDirs(paths::dir(*unit), 0755); !st) return st;
  // Written whole under a temporary name so that systemd never reads half a unit.
  if (auto st = fs::writeFileAtomic(*unit, unitText(executable), 0644); !st) return st;
  // The reload comes before enabling so that systemd reads the newly written file.
  if (auto st = run("systemctl", {"--user", "daemon-reload"}); !st) return st;
  return run("systemctl", {"--user", "enable", "--now", std::string(kUnitName)});
}

}  // namespace kavel::service
