// numeric_test.cpp: the shared numeric rules: double to int, the report formats of numbers and
// the wrapping 32-bit arithmetic.
#include "accounting/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace trafcast {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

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
    volatile double zero = 0.0;
    EXPECT_EQ(to_int(zero / zero), 0);
}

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
    ASSERT_TRUE(std::isnan(v));
    EXPECT_EQ(format_double(v), "nan");
}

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
    for (int i = 0; i < 10; ++i) put_text(full, chunk.c_str());
    EXPECT_EQ(full.len, sizeof full.text);
    put_int(full, 12345);
    put_double(full, 1.5);
    EXPECT_EQ(full.len, sizeof full.text);
    EXPECT_EQ(text_of(full), std::string(sizeof full.text, 'x'));
}

TEST(Wrapping, LowThirtyTwoBitsOfTheTrueValue) {
    struct Case {
        const char* name;
        std::int32_t got, want;
    };
    const Case cases[] = {
        {"add plain", wadd(1200, -200), 1000},
        {"add past the top", wadd(int_max, 1), int_min},
        {"add two bottoms", wadd(int_min, int_min), 0},
        {"sub plain", wsub(10, 45), -35},
        {"sub past the bottom", wsub(int_min, 1), int_max},
        {"sub bottom from top", wsub(int_max, int_min), -1},
        {"mul plain", wmul(-7, 6), -42},
        {"mul two to the 32", wmul(65536, 65536), 0},
        {"mul top by two", wmul(int_max, 2), -2},
        {"mul key past the top", wmul(1073741824, 3), -1073741824},
        {"div truncates toward zero", wdiv(-39, 2), -19},
        {"div negative divisor", wdiv(7, -2), -3},
        {"div bottom by minus one wraps", wdiv(int_min, -1), int_min},
        {"div by minus one", wdiv(5, -1), -5},
        {"div by zero", wdiv(5, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Saturate, ClampsSixtyFourBitValuesAtTheIntLimits) {
    struct Case {
        std::int64_t in;
        std::int32_t out;
    };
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
