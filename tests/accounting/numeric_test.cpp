// numeric_test.cpp: the shared numeric rules: double to int, the report formats of numbers and
// the wrapping 32-bit arithmetic.
#include "accounting/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace trafcast {
namespace {

// Pins down, mostly by tables of edge cases, how numbers are converted, written and calculated.
// Two ways of meeting the 32-bit limits stand side by side: to_int and saturate clamp, while wadd,
// wsub, wmul and wdiv keep the low bits. The put functions append to a linebuf, whose content the
// helpers here turn into strings for comparison. put_shortest writes into a plain array and is
// also compared with std::to_chars over a large set of doubles.
constexpr double inf = std::numeric_limits<double>::infinity();

// Goes by len and not by a terminator: a full line uses its buffer to the last byte, as the test
// of put_text shows.
std::string text_of(const linebuf& line) {
    return std::string(line.text, line.len);
}

std::string format_double(double v) {
    linebuf line;
    put_double(line, v);
    return text_of(line);
}

TEST(ToInt, DropsTheFractionClampsAndMapsNanToZero) {
    struct Case {
        const char* name;
        double in;
        std::int32_t out;
    };
    const Case cases[] = {
        {"zero", 0.0, 0},
        {"negative zero", -0.0, 0},
        {"fraction below one", 0.999, 0},
        {"positive fraction dropped", 1002.979, 1002},
        {"negative fraction toward zero", -14.5, -14},
        {"small negative fraction", -0.5, 0},
        {"just below the top", 2147483646.9, 2147483646},
        {"the top exactly", 2147483647.0, int_max},
        {"fraction above the top", 2147483647.5, int_max},
        {"one past the top", 2147483648.0, int_max},
        {"far above", 1e300, int_max},
        {"the bottom exactly", -2147483648.0, int_min},
        {"fraction below the bottom truncates to it", -2147483648.9, int_min},
        {"one past the bottom", -2147483649.0, int_min},
        {"far below", -1e300, int_min},
        {"positive infinity", inf, int_max},
        {"negative infinity", -inf, int_min},
        {"quiet nan", std::numeric_limits<double>::quiet_NaN(), 0},
        {"nan with the sign bit", std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_int(c.in), c.out);
    }
}

TEST(ToInt, NanFromZeroOverZeroIsZero) {
    // volatile keeps the compiler from working out the quotient beforehand, so the nan is the one
    // the processor makes.
    volatile double zero = 0.0;
    EXPECT_EQ(to_int(zero / zero), 0);
}

// Plain notation holds for exponents from -4 to 5 after rounding to six digits. 999999.7 rounds to
// 1000000, which needs a seventh digit, and so becomes 1e+06.
TEST(PutDouble, GeneralFormatWithSixSignificantDigits) {
    struct Case {
        const char* name;
        double in;
        const char* out;
    };
    const Case cases[] = {
        {"900 against 1200", 300.0 * 100.0 / 1200.0, "25"},
        {"1000 against 1200", 200.0 * 100.0 / 1200.0, "16.6667"},
        {"1201 against 1200", 1.0 * 100.0 / 1200.0, "0.0833333"},
        {"50000 against 3", 4999700.0 / 3.0, "1.66657e+06"},
        {"equal values", 0.0, "0"},
        {"hundred", 100.0, "100"},
        {"one twelfth of a hundred", 100.0 / 12.0, "8.33333"},
        {"tenths", 0.3, "0.3"},
        {"six digits stay plain", 123456.0, "123456"},
        {"seven digits switch to exponent", 1234567.0, "1.23457e+06"},
        {"exponent -4 stays plain", 0.0001, "0.0001"},
        {"exponent -5 switches", 0.00001, "1e-05"},
        {"rounded up into a new digit", 999999.7, "1e+06"},
        {"negative", -0.5, "-0.5"},
        {"hundredfold int max against 1", 214748364700.0, "2.14748e+11"},
        {"positive infinity", inf, "inf"},
        {"quiet nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
        {"nan with the sign bit", std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0),
         "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_double(c.in), c.out);
    }
}

TEST(PutDouble, NanFromZeroOverZeroIsWrittenWithoutSign) {
    // On x86 this NaN has its sign bit set; printf alone would write "-nan".
    volatile double zero = 0.0;
    double v = zero / zero;
    // Makes sure the division gave a nan at all, without which the next check would say nothing
    // about signs.
    ASSERT_TRUE(std::isnan(v));
    EXPECT_EQ(format_double(v), "nan");
}

// int_min is the case to watch: its magnitude 2147483648 does not fit in 32 bits, so code that
// negates first and then writes digits would overflow.
TEST(PutInt, PlainDecimal) {
    struct Case {
        std::int32_t in;
        const char* out;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {1003, "1003"},
        {int_max, "2147483647"},
        {int_min, "-2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        linebuf line;
        put_int(line, c.in);
        EXPECT_EQ(text_of(line), c.out);
    }
}

// The argument's type picks the format: 32-bit integers are written in decimal, doubles with six
// significant digits. Mixing them shows that the separator is the same for both.
TEST(PutField, SpaceBeforeEveryFieldButTheFirst) {
    linebuf line;
    put_field(line, std::int32_t{40});
    put_field(line, 8.333333333333334);
    put_field(line, std::int32_t{-3});
    put_field(line, inf);
    put_field(line, 0.0);
    EXPECT_EQ(text_of(line), "40 8.33333 -3 inf 0");
}

TEST(PutText, AppendsAndNeverOverrunsTheBuffer) {
    linebuf line;
    put_text(line, "SMA ");
    put_int(line, 1000);
    put_text(line, " odhad");
    EXPECT_EQ(text_of(line), "SMA 1000 odhad");

    linebuf full;
    const std::string chunk(100, 'x');
    // Ten pieces make 1000 characters, more than the line takes. What does not fit is dropped, and
    // len stops at the size of the buffer.
    for (int i = 0; i < 10; ++i) put_text(full, chunk.c_str());
    EXPECT_EQ(full.len, sizeof full.text);
    // Numbers appended to a full line must leave both its length and its text unchanged.
    put_int(full, 12345);
    put_double(full, 1.5);
    EXPECT_EQ(full.len, sizeof full.text);
    EXPECT_EQ(text_of(full), std::string(sizeof full.text, 'x'));
}

// put_shortest returns the number of characters written, which the string takes as its length. The
// longest texts, such as -2.2250738585072014e-308, have 24 characters, so 32 are enough.
std::string shortest(double v) {
    char out[32];
    return std::string(out, put_shortest(out, v));
}

// The length of the text decides the notation, unlike in put_double: 0.0001 has six characters and
// 1e-04 five, so the exponent form is written here, while put_double keeps 0.0001.
TEST(PutShortest, FewestDigitsThatReadBackInTheShorterNotation) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {100.0, "100"},       // "1e+02" is longer
        {10000.0, "10000"},   // as long as "1e+04": fixed wins the tie
        {100000.0, "1e+05"},  // shorter than "100000"
        {123456.0, "123456"},
        {0.001, "0.001"},  // as long as "1e-03"
        {0.0001, "1e-04"},
        {1.5e-7, "1.5e-07"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},  // 0.3 reads back as another double
        {1.0 / 3.0, "0.3333333333333333"},
        {9007199254740992.0, "9007199254740992"},  // 2^53
        // 2^55: whole numbers in fixed notation keep their exact digits, though the 16 digits
        // 3602879701896397 followed by a zero would read back as well.
        {36028797018963968.0, "36028797018963968"},
        {1e22, "1e+22"},
        {1e23, "1e+23"},  // not a double itself; its nearest double reads back from "1e+23"
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {1e100, "1e+100"},
        {26.602564102564102, "26.602564102564102"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest(c.v), c.text) << c.text;
}

// std::to_chars is the reference: the same text for every double tried, powers of two (where
// the gaps between doubles change) and integers included.
TEST(PutShortest, WritesWhatToCharsWrites) {
    auto reference = [](double v) {
        char out[64];
        auto r = std::to_chars(out, out + sizeof out, v);
        return std::string(out, r.ptr);
    };
    std::vector<double> values;
    // From the smallest subnormal, 2^-1074, to the largest power of two a double holds.
    for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
    for (int e = -1074; e <= 1023; e += 7) {
        // For normal numbers the gap below a power of two is half the gap above it, so the
        // neighbours on both sides are tried. At -1074 the lower neighbour is 0.
        values.push_back(std::nextafter(std::ldexp(1.0, e), 0.0));
        values.push_back(std::nextafter(std::ldexp(1.0, e), 2.0 * std::ldexp(1.0, e)));
    }
    for (int p = -30; p <= 30; ++p) {
        const double ten = std::pow(10.0, p);
        values.push_back(ten);
        values.push_back(std::nextafter(ten, 0.0));
        values.push_back(std::nextafter(ten, 2.0 * ten));
    }
    // The seed is fixed, so a mismatch comes back on the next run.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 50000; ++i) {
        // Random bits, not random values, spread the doubles over the whole range of exponents.
        // The patterns that mean infinity or nan are left out.
        const double v = std::bit_cast<double>(rng());
        if (std::isfinite(v)) values.push_back(v);
    }
    std::uniform_real_distribution<double> percent(0.0, 1000.0);
    for (int i = 0; i < 20000; ++i) values.push_back(percent(rng));
    // The shift goes from 0 to 63, which gives whole numbers from 64 bits down to a single one.
    // Those beyond 53 bits are rounded by the cast.
    for (int i = 0; i < 20000; ++i) values.push_back(static_cast<double>(rng() >> (i % 64)));
    std::size_t differ = 0;
    for (double v : values) {
        for (double x : {v, -v}) {
            // differ goes up at a mismatch only, as the left side is tested first. Ten are
            // printed, and the rest still count towards the total below.
            if (shortest(x) != reference(x) && ++differ <= 10)
                ADD_FAILURE() << reference(x) << " written as " << shortest(x);
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << 2 * values.size();
}

TEST(Wrapping, LowThirtyTwoBitsOfTheTrueValue) {
    using op = std::int32_t (*)(std::int32_t, std::int32_t);
    struct Case {
        const char* name;
        op f;
        std::int32_t a, b, want;
    };
    // Worked in 64 bits: 1073741824 * 3 is 3221225472, and less 2^32 that is -1073741824; int_max
    // * 2 is 4294967294, which becomes -2. Division by zero has no true value to take bits from
    // and is set to 0.
    const Case cases[] = {
        {"add plain", wadd, 1200, -200, 1000},
        {"add past the top", wadd, int_max, 1, int_min},
        {"add two bottoms", wadd, int_min, int_min, 0},
        {"sub plain", wsub, 10, 45, -35},
        {"sub past the bottom", wsub, int_min, 1, int_max},
        {"sub bottom from top", wsub, int_max, int_min, -1},
        {"mul plain", wmul, -7, 6, -42},
        {"mul two to the 32", wmul, 65536, 65536, 0},
        {"mul top by two", wmul, int_max, 2, -2},
        {"mul key past the top", wmul, 1073741824, 3, -1073741824},
        {"div truncates toward zero", wdiv, -39, 2, -19},
        {"div negative divisor", wdiv, 7, -2, -3},
        {"div bottom by minus one wraps", wdiv, int_min, -1, int_min},
        {"div by minus one", wdiv, 5, -1, -5},
        {"div by zero", wdiv, 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Operands the compiler cannot see, so that every case runs the code as a frame does
        // (a folded int_min / -1 would pass where the real division traps).
        volatile std::int32_t a = c.a, b = c.b;
        EXPECT_EQ(c.f(a, b), c.want);
    }
}

TEST(Saturate, ClampsSixtyFourBitValuesAtTheIntLimits) {
    struct Case {
        std::int64_t in;
        std::int32_t out;
    };
    // The inputs are 64-bit, so the true value arrives whole. 4294967294, twice int_max, is
    // clamped to int_max here, where wmul gives -2 for the same product.
    const Case cases[] = {
        {0, 0},
        {-19, -19},
        {2147483647, int_max},
        {2147483648, int_max},
        {4294967294, int_max},
        {-2147483648, int_min},
        {-2147483649, int_min},
        {-4294967296, int_min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(saturate(c.in), c.out);
    }
}

}  // namespace
}  // namespace trafcast
