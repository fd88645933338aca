// A one-pass reader of the plain JSON that kavel writes itself (the server's stored records,
// its list replies), for decoders that read many records in a row: the server at start-up,
// a client reading a long session list. It understands objects, arrays, strings (with
// the escapes JSON allows, except UTF-16 surrogates) and small non-negative integers; every
// method returns false as soon as the text leaves that form, and the caller then hands the
// whole text to the general decoder, so what a decoder built on it accepts is exactly what
// the general one does. Not thread-safe; one reader per text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavel::api {

class PlainJson {
 public:
  explicit PlainJson(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool atEnd() const { return p_ == end_; }

  // An object: member(key) is called for each member with the reader at its value, and
  // reads the value (false gives up). White space around every token is skipped.
  template <class F>
  bool object(F&& member) {
    if (!take('{')) return false;
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!rawString(key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      if (!member(key)) return false;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  // An array: item() is called for each element with the reader at it.
  template <class F>
  bool array(F&& item) {
    if (!take('[')) return false;
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      if (!item()) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  // A string of printable ASCII without escapes: keys and times.
  bool rawString(std::string_view& out);
  // A string value.
  bool text(std::string& out);
  // true or false.
  bool boolean(bool& out) {
    if (matchWord("true")) {
      out = true;
      return true;
    }
    if (matchWord("false")) {
      out = false;
      return true;
    }
    return false;
  }
  // A non-negative integer of at most 18 digits, so it always fits; anything else (a sign,
  // a fraction, an exponent, more digits) goes the general way.
  bool integer(int64_t& out);

 private:
  bool escape(std::string& out);
  bool matchWord(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace kavel::api
