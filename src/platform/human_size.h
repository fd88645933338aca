// Byte counts for people: "512B", "1.5KB", "3.2MB", as the session tables show archive sizes.
#pragma once

#include <cstdint>
#include <string>

namespace kavel {

// Below 1024 the plain count ("%dB"); otherwise one decimal and the largest unit of K, M, G,
// T, P, E whose whole quotient is below 1024 ("%.1f%cB"). The unit is chosen by the whole
// quotient, so 1,048,575 reads 1024.0KB, not 1.0MB.
std::string humanSize(int64_t n);

}  // namespace kavel
