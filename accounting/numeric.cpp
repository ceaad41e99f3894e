// numeric.cpp: how numbers are written into report lines.
#include "accounting/numeric.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A decimal number: its significant digits (no trailing zeros but for the number 0) and the
// power of ten of the first.
struct decimal {
    bool negative = false;
    char digits[20] = {};
    int count = 0;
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
        if (*c != '.' && d.count < 19) d.digits[d.count++] = *c;
    d.exponent = std::atoi(c + 1);
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

// A number's text being built; every text here fits, and `c` is never overrun.
struct number_text {
    char c[40];
    std::size_t n = 0;
    void add(const char* s, std::size_t len) {
        if (len > sizeof c - 1 - n) len = sizeof c - 1 - n;
        std::memcpy(c + n, s, len);
        n += len;
        c[n] = '\0';
    }
    void add_zeros(int count) {
        for (; count > 0; --count) add("0", 1);
    }
};

number_text scientific(const decimal& d) {
    number_text t;
    if (d.negative) t.add("-", 1);
    t.add(d.digits, 1);
    if (d.count > 1) {
        t.add(".", 1);
        t.add(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    char e[8];
    const int len = std::snprintf(e, sizeof e, "e%c%02d", d.exponent < 0 ? '-' : '+',
                                  d.exponent < 0 ? -d.exponent : d.exponent);
    t.add(e, static_cast<std::size_t>(len));
    return t;
}

number_text fixed(const decimal& d) {
    number_text t;
    if (d.negative) t.add("-", 1);
    const auto count = static_cast<std::size_t>(d.count);
    if (d.exponent < 0) {
        t.add("0.", 2);
        t.add_zeros(-d.exponent - 1);
        t.add(d.digits, count);
    } else if (d.exponent >= d.count - 1) {
        t.add(d.digits, count);
        t.add_zeros(d.exponent - (d.count - 1));
    } else {
        const auto point = static_cast<std::size_t>(d.exponent + 1);
        t.add(d.digits, point);
        t.add(".", 1);
        t.add(d.digits + point, count - point);
    }
    return t;
}

bool reads_back(const decimal& d, double v) {
    return std::bit_cast<std::uint64_t>(std::strtod(scientific(d).c, nullptr)) ==
           std::bit_cast<std::uint64_t>(v);
}

// The decimal one unit in the last of `digits` places above d (in magnitude).
decimal next_up(decimal d, int digits) {
    for (; d.count < digits; ++d.count) d.digits[d.count] = '0';
    int i = digits;
    while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
    if (i == 0) {
        d.digits[0] = '1';  // 99...9 + 1: a one and zeros, one power of ten up
        d.count = 1;
        ++d.exponent;
        return d;
    }
    ++d.digits[i - 1];
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

// The d-digit decimal nearest to v, or the next one up where only that one reads back as v;
// false when neither does.
bool reads_back_with(int digits, double v, decimal& found) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*e", digits - 1, v);
    found = from_scientific(text);
    if (reads_back(found, v)) return true;
    const decimal up = next_up(found, digits);
    if (!reads_back(up, v)) return false;
    found = up;
    return true;
}

// The shortest decimal that reads back as v. The correctly rounded d-digit decimal is the
// nearest of its length, so when it does not read back neither does any other of that length,
// except just above a power of two: there the doubles below lie closer together than those
// above, and the next decimal up may read back where the nearest, below, does not. Every d-digit
// decimal has d + 1 digits too, so once a length reads back so does every longer one.
decimal shortest(double v) {
    decimal best;
    // Between neighbouring normal doubles lies less than a part in 4.5e15, finer than the steps
    // of 15 digits: a decimal of 15 digits or fewer that reads back is the 15-digit rounding
    // with its trailing zeros dropped. Most values are settled by that one rounding.
    if (std::isnormal(v)) {
        if (reads_back_with(15, v, best)) return best;
        if (reads_back_with(16, v, best)) return best;
        reads_back_with(17, v, best);
        return best;
    }
    // Zero and the subnormals, whose steps are coarser: the shortest length found by halving
    // 1..17 (17 digits always read back).
    int lo = 1, hi = 17;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (reads_back_with(mid, v, best))
            hi = mid;
        else
            lo = mid + 1;
    }
    reads_back_with(lo, v, best);
    return best;
}

}  // namespace

std::size_t put_shortest(char (&out)[32], double v) {
    const decimal best = shortest(v);
    number_text f = fixed(best);
    const number_text e = scientific(best);
    if (f.n > e.n) {
        f = e;
    } else if (best.exponent >= best.count - 1) {
        // A whole number in fixed notation is written with its exact digits (what "%.0f"
        // gives), not the shortest digits padded with zeros: 2^55 is 36028797018963968, not
        // 36028797018963970.
        char text[40];
        const int len = std::snprintf(text, sizeof text, "%.0f", v);
        f = number_text{};
        f.add(text, static_cast<std::size_t>(len));
    }
    std::memcpy(out, f.c, f.n);
    return f.n;
}

}  // namespace trafcast
