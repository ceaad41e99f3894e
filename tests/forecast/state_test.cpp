// state_test.cpp: the forecaster's saved state: a forecaster restored from it at any hour goes on
// exactly as the one that never stopped (every line it gives, to the byte), with the settings of
// the one restoring; damaged, foreign, stale or inconsistent states are refused and change
// nothing; the byte record, base64 and CRC-32 under it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forecast/forecast.h"
#include "forecast/state_text.h"
#include "tests/support.h"

namespace trafcast::forecast {
namespace {

using trafcast::test::in_zone;

// 2024-03-04T00:00:00Z, a Monday four weeks before Rome's clocks go forward (03-31), so that
// seven weeks of hours cross it, a month's end and the two weeks after which every method
// competes; hours are missing now and then, and some were captured for a part of the hour only
// (some too short for a value).
std::vector<hour_record> generated_hours() {
    std::vector<hour_record> out;
    std::uint32_t seed = 7;
    for (int i = 0; i < 49 * 24; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (i > 30 && (seed >> 20) % 40 == 0) continue;  // not running that hour
        const double day = 2 + std::sin(2 * M_PI * (i % 24) / 24.0);
        const double week = (i / 24) % 7 >= 5 ? 1.6 : 1.0;
        const double noise = 0.7 + 0.6 * static_cast<double>((seed >> 8) % 1000) / 1000.0;
        const double v = 3e6 * day * week * noise;
        std::uint32_t seconds = 3600;
        if ((seed >> 4) % 50 == 0) seconds = 600;
        if ((seed >> 4) % 50 == 1) seconds = 1800;
        const double part = seconds / 3600.0;
        out.push_back({1709510400 + 3600LL * i, static_cast<std::uint64_t>(v * part / 9),
                       static_cast<std::uint64_t>(v * part), seconds});
    }
    return out;
}

// Everything a forecaster gives after an hour: the lines of forecast.txt, the console line and
// the path of the next 30 hours of each direction, every number to the bit.
std::string given(const forecaster& f, const forecast_settings& s) {
    std::string out;
    char line[1024];
    const forecasts& now = f.current();
    for (horizon h : {horizon::next_hour, horizon::next_day, horizon::period})
        for (forecast_direction d :
             {forecast_direction::up, forecast_direction::down, forecast_direction::sum}) {
            format_forecast_line(line, sizeof line, now, h, d);
            out += line;
            out += '\n';
        }
    format_forecast_line(line, sizeof line, now, horizon::quota, s.quota_direction);
    out += line;
    out += '\n';
    format_console_line(line, sizeof line, now, s);
    out += line;
    out += '\n';
    std::vector<value> path;
    for (forecast_direction d :
         {forecast_direction::up, forecast_direction::down, forecast_direction::sum}) {
        f.path(d, 30, path);
        for (const value& v : path) {
            std::snprintf(line, sizeof line, "%a %a %a %a %a %a %a %d\n", v.point, v.lo80, v.hi80,
                          v.lo95, v.hi95, v.coverage80, v.coverage95, static_cast<int>(v.chosen));
            out += line;
        }
    }
    return out;
}

std::vector<std::string> one_run(const forecast_settings& s,
                                 const std::vector<hour_record>& hours) {
    forecaster f(s);
    std::vector<std::string> out;
    for (const hour_record& h : hours) {
        f.add(h);
        out.push_back(given(f, s));
    }
    return out;
}

forecast_settings with_quota() {
    forecast_settings s;
    s.quota = 2000000000000ULL;
    return s;
}

// Stopped after `split` hours, saved, restored into a new forecaster which takes the rest: the
// same lines at every hour as one run, and its own state again is the text it was restored from.
TEST(ForecastState, RestoredGoesOnAsOneRun) {
    in_zone rome("Europe/Rome");
    const std::vector<hour_record> hours = generated_hours();
    const forecast_settings s = with_quota();
    const std::vector<std::string> want = one_run(s, hours);
    const struct {
        const char* name;
        std::size_t split;
    } cases[] = {
        {"after the first hour", 1},
        {"before the first tuning", 23},
        {"right after it", 25},
        {"a week on, paths and day forecasts waiting", 170},
        {"just before every method competes", 330},
        {"just after", 345},
        {"across the clocks going forward", 650},
        {"the last hour", hours.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = std::make_unique<forecaster>(s);
        for (std::size_t i = 0; i < c.split; ++i) first->add(hours[i]);
        const std::string saved = first->state();
        first.reset();
        forecaster second(s);
        std::string why;
        ASSERT_TRUE(second.restore(saved, why)) << why;
        EXPECT_EQ(second.state(), saved);
        EXPECT_EQ(second.last_hour(), hours[c.split - 1].start);
        ASSERT_EQ(given(second, s), want[c.split - 1]);
        for (std::size_t i = c.split; i < hours.size(); ++i) {
            second.add(hours[i]);
            ASSERT_EQ(given(second, s), want[i]) << "hour " << i;
        }
    }
}

// The settings are the restoring forecaster's: a quota, its direction and the period's first day
// given only then are as if they had been there from the start.
TEST(ForecastState, RestoredWithOtherSettings) {
    in_zone utc("UTC");
    const std::vector<hour_record> hours = generated_hours();
    forecast_settings later;
    later.quota = 700000000000ULL;
    later.quota_direction = forecast_direction::down;
    later.period_start = 15;
    const std::vector<std::string> want = one_run(later, hours);
    const std::size_t split = 500;
    forecaster first{forecast_settings{}};
    for (std::size_t i = 0; i < split; ++i) first.add(hours[i]);
    forecaster second(later);
    std::string why;
    ASSERT_TRUE(second.restore(first.state(), why)) << why;
    EXPECT_EQ(given(second, later), want[split - 1]);
    for (std::size_t i = split; i < hours.size(); ++i) {
        second.add(hours[i]);
        ASSERT_EQ(given(second, later), want[i]) << "hour " << i;
    }
}

TEST(ForecastState, BeforeAnyHour) {
    in_zone utc("UTC");
    forecaster empty{forecast_settings{}};
    EXPECT_EQ(empty.last_hour(), INT64_MIN);
    const std::string saved = empty.state();
    EXPECT_NE(saved.find("\nlast-hour none\n"), std::string::npos) << saved;
    forecaster f{forecast_settings{}};
    f.add({1709510400, 1, 2, 3600});
    std::string why;
    ASSERT_TRUE(f.restore(saved, why)) << why;
    EXPECT_FALSE(f.current().valid);
    EXPECT_EQ(f.last_hour(), INT64_MIN);
}

// The state's text taken apart: its four header lines, its bytes, and put together again with
// a checksum that matches whatever was changed.
struct opened {
    std::string header[4];
    std::string bytes;
};

opened open_state(const std::string& text) {
    opened o;
    std::size_t at = 0;
    for (std::string& h : o.header) {
        const std::size_t end = text.find('\n', at);
        h = text.substr(at, end - at);
        at = end + 1;
    }
    const std::size_t check = text.rfind("crc32 ");
    EXPECT_TRUE(from_base64_lines(text.substr(at, check - at), o.bytes));
    return o;
}

std::string sealed(const opened& o) {
    std::string text;
    for (const std::string& h : o.header) text += h + '\n';
    text += base64_lines(o.bytes);
    char check[32];
    std::snprintf(check, sizeof check, "crc32 %08x\n", static_cast<unsigned>(crc32(text)));
    return text + check;
}

// The bytes of an i64 as the state writes them (little-endian).
std::string le64(std::int64_t v) {
    state_writer w;
    w.i64(v);
    return w.bytes();
}

// What is refused, and why; the forecaster refusing keeps its own state and forecasts.
TEST(ForecastState, RefusesDamagedForeignAndInconsistent) {
    in_zone utc("UTC");
    const std::vector<hour_record> hours = generated_hours();
    const forecast_settings s = with_quota();
    forecaster source(s);
    for (std::size_t i = 0; i < 400; ++i) source.add(hours[i]);
    const std::string good = source.state();
    const opened parts = open_state(good);
    ASSERT_EQ(sealed(parts), good);

    auto edited = [&](const std::function<void(opened&)>& change) {
        opened o = parts;
        change(o);
        return sealed(o);
    };
    std::string one_char = good;
    one_char[good.size() / 2] = one_char[good.size() / 2] == 'A' ? 'B' : 'A';
    std::string other_version = good;
    other_version.replace(0, good.find('\n'), "trafcast-forecaster-state 1");
    // The first hour the ring keeps is its first i64 after the last hour's (at 8); moved on by
    // one, it no longer lies at its ring position.
    const std::int64_t first_kept = [&] {
        state_reader r(parts.bytes);
        r.i64();
        return r.i64();
    }();
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"empty", "", "not a forecaster state"},
        {"a history file", "# trafcast hourly history\n2024-01-01T00:00:00Z 1 2 3600\n",
         "not a forecaster state"},
        {"an older version", other_version, "a forecaster state of version 1, not 3"},
        {"one character changed", one_char, "damaged (its checksum does not match)"},
        {"cut short", good.substr(0, good.size() / 3), "damaged (its checksum does not match)"},
        {"without its checksum line", good.substr(0, good.rfind("crc32 ")),
         "damaged (its checksum does not match)"},
        {"a line added after the checksum", good + "more\n",
         "damaged (its checksum does not match)"},
        {"its byte count wrong", edited([](opened& o) { o.header[3] = "bytes 12"; }),
         "inconsistent (its data)"},
        {"a byte more", edited([](opened& o) {
             o.bytes += '\0';
             o.header[3] = "bytes " + std::to_string(o.bytes.size());
         }),
         "inconsistent (its length)"},
        {"cut inside a direction", edited([](opened& o) {
             o.bytes.resize(o.bytes.size() - 100);
             o.header[3] = "bytes " + std::to_string(o.bytes.size());
         }),
         "inconsistent (a direction's scores and errors)"},
        {"naming another last hour",
         edited([](opened& o) { o.header[1] = "last-hour 2024-03-20T00:00:00Z"; }),
         "inconsistent (the last hour it names)"},
        {"an hour kept out of its place",
         edited([&](opened& o) { o.bytes.replace(8, 8, le64(first_kept + 1)); }),
         "inconsistent (the hours it keeps)"},
        {"an hour kept after the last one",
         edited([&](opened& o) { o.bytes.replace(8, 8, le64(first_kept + 840 * 50)); }),
         "inconsistent (the hours it keeps)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forecaster f(s);
        for (std::size_t i = 0; i < 200; ++i) f.add(hours[i]);
        const std::string before = f.state(), lines = given(f, s);
        std::string why;
        EXPECT_FALSE(f.restore(c.text, why));
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(f.state(), before);
        EXPECT_EQ(given(f, s), lines);
        // And it still takes hours as before.
        f.add(hours[200]);
        EXPECT_EQ(f.last_hour(), hours[200].start);
    }
    // Saved in one zone, restored in another: the local hours it keeps would be others.
    in_zone rome("Europe/Rome");
    forecaster f(s);
    std::string why;
    EXPECT_FALSE(f.restore(good, why));
    EXPECT_EQ(why, "made in another time zone");
    EXPECT_FALSE(f.current().valid);
}

std::string repeated(const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Bytes of a good state changed at random and sealed again with a matching checksum: whatever
// restore makes of them, refused or taken, the forecaster goes on without a fault (the sanitizer
// build reads every index it is handed), and one that took them forecasts from them.
TEST(ForecastState, SealedGarbageNeverHarms) {
    in_zone utc("UTC");
    const std::vector<hour_record> hours = generated_hours();
    const forecast_settings s = with_quota();
    forecaster source(s);
    for (std::size_t i = 0; i < 500; ++i) source.add(hours[i]);
    const opened parts = open_state(source.state());
    std::uint32_t seed = 11;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int taken = 0;
    for (int round = 0; round < 300; ++round) {
        opened o = parts;
        const int changes = 1 + static_cast<int>(next() % 8);
        for (int c = 0; c < changes; ++c) {
            const std::size_t at = next() % o.bytes.size();
            // Now a byte anywhere, now a whole word of one of the numbers made huge or negative.
            if (c % 2)
                o.bytes[at] = static_cast<char>(next());
            else
                o.bytes.replace(at / 8 * 8, 8,
                                std::string(8, static_cast<char>(next() % 2 ? 0xff : 0x7f)));
        }
        forecaster f(s);
        std::string why;
        if (f.restore(sealed(o), why)) {
            ++taken;
            for (std::size_t i = 500; i < 510; ++i) f.add(hours[i]);
            std::vector<value> path;
            f.path(forecast_direction::sum, 30, path);
            EXPECT_FALSE(f.state().empty());
        } else {
            EXPECT_FALSE(why.empty());
            EXPECT_FALSE(f.current().valid);
        }
    }
    EXPECT_LT(taken, 300);  // the checks refuse most of them
}

TEST(ForecastStateText, Base64Vectors) {
    // RFC 4648's test vectors, and lines of 76 characters: 57 bytes fill one exactly (FB EF BE
    // is 111110 111110 111110 111110, "++++").
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg==\n"},
        {"fo", "Zm8=\n"},
        {"foo", "Zm9v\n"},
        {"foob", "Zm9vYg==\n"},
        {"fooba", "Zm9vYmE=\n"},
        {"foobar", "Zm9vYmFy\n"},
        {std::string("\0\xff\x10", 3), "AP8Q\n"},
        {repeated("\xfb\xef\xbe", 19), std::string(76, '+') + "\n"},
        {repeated("\xfb\xef\xbe", 19) + "\xfb", std::string(76, '+') + "\n+w==\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_lines(c.bytes), c.text);
        std::string back;
        EXPECT_TRUE(from_base64_lines(c.text, back)) << c.text;
        EXPECT_EQ(back, c.bytes) << c.text;
    }
    const char* const bad[] = {"Zm9", "Zm9v\nZg", "Zg==Zg==", "Z===", "Zm9*", "Zm\n9v", "Zg=a"};
    for (const char* b : bad) {
        std::string back;
        EXPECT_FALSE(from_base64_lines(b, back)) << b;
    }
}

TEST(ForecastStateText, BytesAndChecksum) {
    // CRC-32's check value.
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32(""), 0u);
    state_writer w;
    w.u32(0x04030201u);
    w.f64(1.0);
    w.i64(-2);
    w.f32(-0.0f);
    EXPECT_EQ(w.bytes(), std::string("\x01\x02\x03\x04"
                                     "\0\0\0\0\0\0\xf0\x3f"
                                     "\xfe\xff\xff\xff\xff\xff\xff\xff"
                                     "\0\0\0\x80",
                                     24));
    state_reader r(w.bytes());
    EXPECT_EQ(r.u32(), 0x04030201u);
    EXPECT_EQ(r.f64(), 1.0);
    EXPECT_EQ(r.i64(), -2);
    EXPECT_TRUE(std::signbit(r.f32()));
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.u8(), 0);  // past the end: nothing, and it says so for good
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace trafcast::forecast
