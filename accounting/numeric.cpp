// numeric.cpp: how numbers are written into report lines.
#include "accounting/numeric.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trafcast {

void put_text(linebuf& line, const char* s) {
    std::size_t n = std::strlen(s);
    std::size_t room = sizeof line.text - line.len;
    if (n > room) n = room;
    std::memcpy(line.text + line.len, s, n);
    line.len += static_cast<unsigned>(n);
}

void put_int(linebuf& line, std::int32_t v) {
    char* end = line.text + sizeof line.text;
    auto [ptr, ec] = std::to_chars(line.text + line.len, end, v);
    if (ec == std::errc()) line.len = static_cast<unsigned>(ptr - line.text);
}

void put_double(linebuf& line, double v) {
    // printf writes a NaN with its sign bit set (what 0.0 / 0.0 gives on x86) as "-nan".
    if (std::isnan(v)) return put_text(line, "nan");
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    put_text(line, text);
}

void put_field(linebuf& line, std::int32_t v) {
    if (line.len > 0) put_text(line, " ");
    put_int(line, v);
}

void put_field(linebuf& line, double v) {
    if (line.len > 0) put_text(line, " ");
    put_double(line, v);
}

namespace {

// A decimal number as significant digits (no trailing zeros) and the exponent of the first.
struct decimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

// Reads what "%.*e" wrote: [-]d[.ddd]e(+|-)XX.
decimal from_scientific(const char* text) {
    decimal d;
    const char* c = text;
    if (*c == '-') {
        d.negative = true;
        ++c;
    }
    for (; *c != 'e'; ++c)
        if (*c != '.') d.digits += *c;
    d.exponent = std::atoi(c + 1);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

std::string scientific(const decimal& d) {
    std::string s = d.negative ? "-" : "";
    s += d.digits[0];
    if (d.digits.size() > 1) s += "." + d.digits.substr(1);
    const int e = d.exponent < 0 ? -d.exponent : d.exponent;
    s += d.exponent < 0 ? "e-" : "e+";
    if (e < 10) s += '0';
    s += std::to_string(e);
    return s;
}

std::string fixed(const decimal& d) {
    std::string s = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    if (d.exponent < 0) {
        s += "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
    } else if (d.exponent >= n - 1) {
        s += d.digits + std::string(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
    } else {
        const auto point = static_cast<std::size_t>(d.exponent + 1);
        s += d.digits.substr(0, point) + "." + d.digits.substr(point);
    }
    return s;
}

bool reads_back(const std::string& text, double v) {
    return std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)) ==
           std::bit_cast<std::uint64_t>(v);
}

// The decimal one unit in the last of `digits` places above d (in magnitude).
decimal next_up(decimal d, std::size_t digits) {
    d.digits.resize(digits, '0');
    std::size_t i = digits;
    while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
    if (i == 0) {
        d.digits.insert(d.digits.begin(), '1');
        ++d.exponent;
    } else {
        ++d.digits[i - 1];
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

// The d-digit decimal nearest to v, or the next one up where only that one reads back as v;
// false when neither does.
bool reads_back_with(int digits, double v, decimal& found) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*e", digits - 1, v);
    found = from_scientific(text);
    if (reads_back(scientific(found), v)) return true;
    const decimal up = next_up(found, static_cast<std::size_t>(digits));
    if (!reads_back(scientific(up), v)) return false;
    found = up;
    return true;
}

}  // namespace

std::size_t put_shortest(char (&out)[32], double v) {
    // The correctly rounded d-digit decimal is the nearest of its length, so when it does not
    // read back neither does any other of that length, except just above a power of two: there
    // the doubles below lie closer together than those above, and the next decimal up may read
    // back where the nearest, below, does not. Every d-digit decimal has d + 1 digits too, so
    // once some length reads back every longer one does: the shortest is found by halving
    // 1..17 (17 digits always read back).
    int lo = 1, hi = 17;
    decimal best;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (reads_back_with(mid, v, best))
            hi = mid;
        else
            lo = mid + 1;
    }
    reads_back_with(lo, v, best);
    std::string f = fixed(best);
    const std::string e = scientific(best);
    if (f.size() > e.size()) {
        std::memcpy(out, e.data(), e.size());
        return e.size();
    }
    // A whole number in fixed notation is written with its exact digits (what "%.0f" gives),
    // not the shortest digits padded with zeros: 2^55 is 36028797018963968, not ...970.
    if (best.exponent >= static_cast<int>(best.digits.size()) - 1) {
        char text[40];
        std::snprintf(text, sizeof text, "%.0f", v);
        f = text;
    }
    std::memcpy(out, f.data(), f.size());
    return f.size();
}

}  // namespace trafcast
