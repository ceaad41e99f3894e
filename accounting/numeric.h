// numeric.h: the numeric rules every step shares. Counters, keys and record fields are signed
// 32-bit and wrap like the two's-complement hardware they were written for (without undefined
// behaviour); doubles become ints by truncation with clamping; reports format doubles as "%g".
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace trafcast {

inline constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();

// Wrapping 32-bit arithmetic: the result is the low 32 bits of the true value.
constexpr std::int32_t wadd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wsub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wmul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
// Truncating division; int_min / -1 wraps to int_min. A zero divisor (which start-up refuses
// for the settings used as divisors) gives 0 rather than a trap.
constexpr std::int32_t wdiv(std::int32_t a, std::int32_t b) {
    if (b == 0) return 0;
    if (b == -1) return wsub(0, a);
    return a / b;
}

// A 64-bit value held in 32 bits by saturating at the int limits.
constexpr std::int32_t saturate(std::int64_t v) {
    return v > int_max ? int_max : v < int_min ? int_min : static_cast<std::int32_t>(v);
}

// Double to int: the fraction dropped, clamped to the int range, not-a-number to 0.
// (A plain cast is undefined for every value outside the range.)
inline std::int32_t to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return int_max;
    if (v <= -2147483648.0) return int_min;
    return static_cast<std::int32_t>(v);
}

inline double to_double(std::int32_t v) {
    return static_cast<double>(v);
}
inline double to_double(std::int64_t v) {
    return static_cast<double>(v);
}

// Text of one output line, built in place: numbers go in as the reports write them.
struct linebuf {
    char text[512];
    unsigned len = 0;
};
void put_text(linebuf& line, const char* s);
void put_int(linebuf& line, std::int32_t v);
// The general format with precision 6; "inf" and "nan" whatever the sign bit of a NaN says.
void put_double(linebuf& line, double v);
// A single space before every field but the first of the line.
void put_field(linebuf& line, std::int32_t v);
void put_field(linebuf& line, double v);

// The shortest text that reads back as the same finite double, written into `out` as
// std::to_chars(first, last, v) writes it: the fewest significant digits that read back, in
// fixed or in scientific notation, whichever is shorter (fixed on a tie). Returns its length
// (at most 24). It stands in for to_chars because the C library's own conversions, which every
// build links anyway, do the work; to_chars's tables of powers of ten cost a static router
// build some 150 KB.
std::size_t put_shortest(char (&out)[32], double v);

}  // namespace trafcast
