/*
 * Implements FlagSet. Each ...Var call writes the default into its target at once and stores the
 * target pointer, kind, help and default text in a map sorted by name. tryParse walks the
 * arguments, looks each flag up and hands its text to setValue. setValue converts the text by
 * kind, writes it through the stored pointer and records the name as set. parse and helpOnly add
 * usage printing on top, through the caller's printer or printDefaults, written to standard error
 * after flushing standard output. Only raw pointers are kept, so every target must still exist
 * when parsing runs.
 */
#include "platform/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/text.h"

namespace kavel {

namespace {

// A switch's value: 1, t, T, true, TRUE or True; 0, f, F, false, FALSE or False.
bool parseBool(const std::string& s, bool* out) {
  // Matching is exact and case-sensitive per listed spelling, so "tRue" or "yes" fall through to
  // the false return and leave *out untouched.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// A signed 64-bit integer: optional sign, then a base prefix (0x, 0o, 0b, or a
// leading 0 for octal) and digits, with "_" allowed between digits only when there is a
// prefix. Returns "" on success or the reason ("parse error", "value out of range").
std::string parseInt(const std::string& text, int64_t* out) {
  // Examples: "0x_1f" gives 31, "010" is octal 8, "-0b101" gives -5, and "1_0" is a parse error.
  std::string_view s = text;
  if (s.empty()) return "parse error";
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" is shorter than two characters, so it skips the prefix handling and parses as
  // decimal 0.
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 folds an ASCII upper-case letter to lower case, so "0X1F" and "0x1f" are read
    // alike.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
    } else {
      // A leading 0 followed by anything but x, o or b means octal; only the 0 is removed, so
      // "0755" continues with "755".
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  if (s.empty() && !(prefixed && base == 8)) return "parse error";
  unsigned __int128 v = 0;
  // The base prefix counts as a digit, so "0x_1f" is fine and "1_0" (no prefix) is not.
  bool lastUnderscore = false;
  bool range = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return "parse error";
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters map to 10..35 so that the check below rejects any digit at or above the base, e.g.
      // 'g' in hex or '8' in octal.
      d = (c | 0x20) - 'a' + 10;
    } else {
      return "parse error";
    }
    if (d >= base) return "parse error";
    lastUnderscore = false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Once the value passes 2^64 the range flag stays set and v is reset, so the 128-bit product
    // never overflows however many digits follow; the error is reported after the loop.
    if (v > (static_cast<unsigned __int128>(1) << 64)) range = true, v = 0;
  }
  // Rejects a trailing underscore such as "0x1f_".
  if (lastUnderscore && !s.empty()) return "parse error";
  // The negative limit is one larger: "-9223372036854775808" fits, "9223372036854775808" does not.
  const unsigned __int128 limit =
      neg ? static_cast<unsigned __int128>(1) << 63 : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (range || v > limit) return "value out of range";
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // Assigning through operator[] means a second definition with the same name replaces the first.
  flags_[std::move(name)] = Flag{Kind::Text, target, std::move(help), std::move(def)};
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::Switch, target, std::move(help), def ? "true" : "false"};
}

void FlagSet::intVar(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::Int, target, std::move(help), std::to_string(def)};
}

void FlagSet::durationVar(Duration* target, std::string name, Duration def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::Duration, target, std::move(help), formatDuration(def)};
}

void FlagSet::setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::printDefaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A `quoted` word in the help text names the value; otherwise the kind does.
    std::string help = f.help;
    std::string valueName;
    // Only the first pair of backquotes counts; they are removed from the printed help, e.g.
    // "write to `file`" prints "write to file" with value name "file".
    size_t open = help.find('`');
    size_t close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      valueName = help.substr(open + 1, close - open - 1);
      help = help.substr(0, open) + valueName + help.substr(close + 1);
    } else {
      switch (f.kind) {
        case Kind::Text:
          valueName = "string";
          break;
        case Kind::Switch:
          break;
        case Kind::Int:
          valueName = "int";
          break;
        case Kind::Duration:
          valueName = "duration";
          break;
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      line += c;
      // Each further line of multi-line help gets the same tab indent as the first.
      if (c == '\n') line += "    \t";
    }
    // The zero test compares the stored default text, which the ...Var calls produced from the
    // typed default.
    bool zero = false;
    switch (f.kind) {
      case Kind::Text:
        zero = f.defText.empty();
        break;
      case Kind::Switch:
        zero = f.defText == "false";
        break;
      case Kind::Int:
        zero = f.defText == "0";
        break;
      case Kind::Duration:
        zero = f.defText == "0s";
        break;
    }
    if (!zero) {
      // Only text defaults are quoted, so an empty-looking or spaced value stays visible.
      line += f.kind == Kind::Text ? " (default " + quote(f.defText) + ")"
                                   : " (default " + f.defText + ")";
    }
    out += line + "\n";
  }
  // Flushing standard output first keeps earlier normal output ahead of the usage when both
  // streams share a terminal.
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  std::string head = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::fwrite(head.data(), 1, head.size(), stderr);
  printDefaults();
}

Status FlagSet::setValue(const std::string& name, Flag& f, const std::string& value) {
  auto invalid = [&](std::string_view why) {
    return fail(ErrorKind::Invalid, "invalid value {} for flag -{}: {}", quote(value), name, why);
  };
  switch (f.kind) {
    case Kind::Text:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Switch: {
      bool b;
      if (!parseBool(value, &b)) {
        return fail(ErrorKind::Invalid, "invalid boolean value {} for -{}: parse error",
                    quote(value), name);
      }
      *static_cast<bool*>(f.target) = b;
      break;
    }
    case Kind::Int: {
      int64_t v = 0;
      if (auto why = parseInt(value, &v); !why.empty()) return invalid(why);
      *static_cast<int64_t*>(f.target) = v;
      break;
    }
    case Kind::Duration: {
      auto d = parseDuration(value);
      if (!d) return invalid("parse error");
      *static_cast<Duration*>(f.target) = *d;
      break;
    }
  }
  // A name is recorded only after its value converted, so a failed value never makes isSet true.
  set_.insert(name);
  return {};
}

Status FlagSet::tryParse(std::span<const std::string> args) {
  // Both are reset so that a FlagSet parsed twice does not keep the previous result; on an error
  // rest_ stays empty.
  help_ = false;
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing stops at the first non-flag, so in "-v file -x" the "-x" is left as an argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument, as is "x"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x" that leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(ErrorKind::Invalid, "bad flag syntax: {}", arg);
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are special only when not defined; a FlagSet that defines "h" receives it as an
      // ordinary flag.
      if (name == "help" || name == "h") {
        help_ = true;
        return fail(ErrorKind::Invalid, "flag: help requested");
      }
      return fail(ErrorKind::Invalid, "flag provided but not defined: -{}", name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::Switch) {
      // A switch never consumes the next argument: "-v false" sets -v to true and "false" then
      // ends the flags.
      if (auto st = setValue(name, f, hasValue ? value : "true"); !st) return st;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return fail(ErrorKind::Invalid, "flag needs an argument: -{}", name);
      }
      // The next argument is taken as the value even if it starts with a dash, e.g. "-n -5".
      value = args[++i];
    }
    if (auto st = setValue(name, f, value); !st) return st;
  }
  // i points past the last flag, or past "--", so the remaining arguments are kept as given.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Status FlagSet::parse(std::span<const std::string> args) {
  auto st = tryParse(args);
  // An error from tryParse is turned into a Help or Usage error with an empty message, since the
  // message and usage are already printed.
  if (st) return {};
  if (help_) {
    usage();
    return fail(ErrorKind::Help, "");
  }
  std::string msg = st.error().message() + "\n";
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  usage();
  return fail(ErrorKind::Usage, "");
}

Status FlagSet::helpOnly(std::span<const std::string> args) const {
  if (args.empty()) return {};
  // Only the first argument is examined; "-h", "--h", "-help" and "--help" qualify, while "-x" or
  // "file" return success.
  std::string_view a = args.front();
  if (a.starts_with("--"))
    a.remove_prefix(2);
  else if (a.starts_with("-"))
    a.remove_prefix(1);
  else
    return {};
  if (a != "h" && a != "help") return {};
  usage();
  return fail(ErrorKind::Help, "");
}

Status FlagSet::usageFailure() const {
  // Flushes standard output itself and again inside printDefaults when the default printer runs.
  std::fflush(stdout);
  usage();
  return fail(ErrorKind::Usage, "");
}

}  // namespace kavel
