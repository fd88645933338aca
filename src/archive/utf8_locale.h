// Internal to the archive module: pins the calling thread's character type locale to UTF-8
// for as long as the object lives. libarchive converts names between the locale's character
// set and the UTF-8 of pax headers; under the "C" locale that most processes run in,
// non-ASCII names would be refused or mangled. File names on this system are bytes that are
// almost always UTF-8, so they are taken as such whatever the environment says. Only the
// calling thread is affected (uselocale), never the process.
#pragma once

#include <locale.h>

namespace kavel::archive {

class Utf8Locale {
 public:
  Utf8Locale() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace kavel::archive
