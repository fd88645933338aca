// The credential scanner: finds values in the shape of credentials whose formats their
// issuers document (cloud, source-host, model-provider, chat and payment keys, private key
// blocks, JSON Web Tokens, passwords in URLs) and literals assigned to obviously secret
// names. Every kind is anchored on a fixed prefix, keyword or operator byte found with
// memchr, and each candidate is checked by a hand-written matcher that reads a bounded
// number of bytes around it, so a scan is linear in its input whatever that input holds.
//
// Pure functions of their input; any thread may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::secrets {

enum class Kind : uint8_t {
  AwsAccessKey,
  AwsSecretKey,
  GoogleApiKey,
  AzureStorageKey,
  GithubToken,
  GitlabToken,
  OpenaiKey,
  AnthropicKey,
  HuggingfaceToken,
  SlackToken,
  StripeKey,
  PrivateKey,
  Jwt,
  UrlPassword,
  SecretAssignment,
};
inline constexpr int kKindCount = static_cast<int>(Kind::SecretAssignment) + 1;

// "aws-access-key", "github-token", ... : the name users see and write in allow rules.
std::string_view KindName(Kind k);
// The kind of a name, or none.
std::optional<Kind> KindFromName(std::string_view name);

// One credential: the bytes [begin, end) of the scanned text are its value (only the value:
// "password=" or "https://user:" around it stay).
struct Finding {
  Kind kind;
  size_t begin;
  size_t end;
};

// Appends the findings of `text` to `out` in the order of their positions, never two that
// overlap (a specific format wins over a generic one such as a URL password holding a
// token). JSON escapes in the text (\n, \", \\) are read as the separators they stand for,
// so a value inside a JSON string ends where its string does.
//
// Returns true when the text holds an escape that may hide part of a value from this raw
// reading ("\/", or a \u escape of a visible ASCII character): the caller then scans the
// decoded JSON strings as well.
bool Scan(std::string_view text, std::vector<Finding>& out);

// Whether t[i] begins such an escape.
bool HidingEscapeAt(std::string_view t, size_t i);

// The value with what does not identify it removed: for a private key block its line
// breaks, whitespace and escape sequences, so one key gives one fingerprint however it was
// quoted; any other value unchanged.
std::string NormalizedValue(Kind k, std::string_view value);

}  // namespace kavel::secrets
