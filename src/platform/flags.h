// Command-line flag sets with the rules every kavel command follows: a flag takes one or
// two leading dashes; its value follows "=" or comes as the next argument; switches take no
// value (but accept "=true"/"=false"); parsing stops at the first argument that is not a
// flag, or after "--". "-h"/"--help" prints the usage to standard error (main then exits 0);
// an unknown flag or a malformed value prints the problem and the usage to standard error
// (main then exits 2). Single-threaded; a FlagSet lives on the stack of the command that parses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace kavel {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each binds a flag to a variable that receives the default now and the parsed value later.
  void stringVar(std::string* target, std::string name, std::string def, std::string help);
  void boolVar(bool* target, std::string name, bool def, std::string help);
  void intVar(int64_t* target, std::string name, int64_t def, std::string help);
  void durationVar(Duration* target, std::string name, Duration def, std::string help);

  // Replaces the usage printer (default: printDefaults under a "Usage of NAME:" line).
  void setUsage(std::function<void()> usage);
  // Writes every flag to standard error in name order: "  -name value-kind", its help text
  // indented by a tab on the next line (beside the name for a one-letter switch), and the
  // default in parentheses unless it is the zero value.
  void printDefaults() const;
  void usage() const;

  // Parses; on -h prints the usage and returns an error of kind Help, on a bad flag prints
  // the problem and the usage and returns an error of kind Usage (main exits 0 or 2).
  [[nodiscard]] Status parse(std::span<const std::string> args);
  // Prints the usage and returns the Usage error, for arguments the command cannot take.
  [[nodiscard]] Status usageFailure() const;
  // For a command that defines no flags and ignores its arguments: a first argument asking
  // for help ("-h", "-help", one or two dashes) prints the usage and returns the Help error,
  // so that help never runs the command; any other argument is left alone.
  [[nodiscard]] Status helpOnly(std::span<const std::string> args) const;

  // Parses without ending the process: an error of kind Invalid carries the problem
  // ("flag provided but not defined: -x"); help is reported through helpRequested().
  Status tryParse(std::span<const std::string> args);
  bool helpRequested() const { return help_; }

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  const std::string& name() const { return name_; }
  // True when the flag was given on the command line (a default does not count).
  bool isSet(std::string_view name) const { return set_.contains(std::string(name)); }

 private:
  enum class Kind { Text, Switch, Int, Duration };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string defText;
  };
  Status setValue(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::set<std::string> set_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
  bool help_ = false;
};

// isFlagSet(fs, name): whether the flag was given explicitly.
inline bool isFlagSet(const FlagSet& fs, std::string_view name) { return fs.isSet(name); }

}  // namespace kavel
