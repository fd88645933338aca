// Errors as values. An Error carries a kind that callers test and a message that people
// read. Wrapping adds context in front of the message ("open store: cause") and keeps the
// inner kind, so a caller several layers up can still ask "was this not found?" without
// ever looking at the text. Library exceptions are caught at module edges and turned into
// Errors; none crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavel {

enum class ErrorKind {
  Other,        // anything without a more specific kind
  NotFound,     // the thing asked for does not exist
  Ambiguous,    // an id prefix matches more than one thing
  Stale,        // a bundle push named a parent that is no longer the head
  MissingBlob,  // a bundle names a blob the server does not hold
  Invalid,      // input that is malformed or breaks a rule
  TooLarge,     // input over a size limit
  Unauthorized, // missing or wrong credentials
  Forbidden,    // valid credentials without the right
  IO,           // the file system or the network failed
  Usage,        // a command line the command cannot take; its usage has been printed
  Help,         // the usage was asked for (-h) and printed; not a failure
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // "context: message", keeping this error's kind.
  Error wrap(std::string_view context) const {
    return Error(kind_, fmt::format("{}: {}", context, message_));
  }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string message_;
};

// A value or an Error. [[nodiscard]]: a call whose result is dropped does not compile (the
// build turns -Wunused-result into an error); a deliberate drop is written (void)call with the
// reason beside it. Everything std::expected offers works; a plain std::expected<T, Error>
// (from a helper of the standard library) converts.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// fail(kind, "format {}", args...) builds the unexpected value a Result-returning function
// returns.
template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Wraps the error of a failed result with context: return wrapErr(r.error(), "open {}", p);
template <class... Args>
std::unexpected<Error> wrapErr(const Error& e, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(e.wrap(fmt::format(f, std::forward<Args>(args)...)));
}

// The C library's message of an errno value, first letter lowered ("no such file or directory").
std::string errnoText(int err);
// An IO (or NotFound, for ENOENT) error "op path: reason" for a failed system call.
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace kavel

template <>
struct fmt::formatter<kavel::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kavel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
