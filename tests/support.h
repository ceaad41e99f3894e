// support.h: what the unit tests share: a fresh station in a private working directory, a clock
// the test drives by hand, the console captured as text, and builders of the settings, records
// and lines the tests feed in or read back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "accounting/series.h"

namespace trafcast::test {

// The second the driven clock reads; tests set it before each frame.
extern std::int64_t driven_now;

// The station under test, the settings it runs with and the clock it reads (driven_now while a
// Pipeline test runs). The fixture makes them fresh for every test.
extern trafcast::settings cfg;
extern run_clock clk;
extern station st;

// Back to a fresh station, as a new process would make it: the settings at their defaults
// (chunkint 10, the others 0; --ipv6 as it was), series empty, oscdata, the clock state, the tick
// counts and the totals zero. Its address, listeners and output place (console, directory,
// reported files) stay.
void reset_state();

// The station address the build counts by default (TRAFCAST_MAC), read from the build's text
// with sscanf, independently of the program's own parse_mac.
std::array<std::uint8_t, 6> builtin_mac();

// The five settings, in the order of the command line.
struct settings {
    std::int32_t chunkint, mavgint, stochint, stochintd, bollint;
};

// Sets the five settings of the station under test.
void set_settings(const settings& s);

// trendind has no padding, so records with equal bytes have equal fields.
static_assert(sizeof(trendind) == 30 * sizeof(std::int32_t) + 10 * sizeof(double));

// An indicator record whose every field holds its own value, so a field written by mistake
// shows.
trendind patterned();

// Whether `got` holds the same bytes as `want`; if not, the offset of the first byte that differs.
::testing::AssertionResult same_record(const trendind& want, const trendind& got);

// Whether a step turned `before` into `after` writing none but the fields given (pointers to
// members of trendind), whatever it wrote into those: each step owns its fields of oscdata.
template <typename... Field>
::testing::AssertionResult only_changed(const trendind& before, const trendind& after,
                                        Field trendind::*... own) {
    trendind want = before;
    ((want.*own = after.*own), ...);
    return same_record(want, after);
}

// One direction of a chunk record.
struct chunk_side {
    std::int32_t last, min, max, avg;
};

// A chunk record of the given upload and download figures.
subrange chunk_record(const chunk_side& upl, const chunk_side& dwn);

// The fields of a report line, split at every single space (so a doubled space shows as an
// empty field).
std::vector<std::string> fields_of(const std::string& line);

// What the program says on its diagnostics stream while this lives, captured as text; the
// stream before is put back afterwards.
class captured_diagnostics {
  public:
    captured_diagnostics();
    ~captured_diagnostics();
    captured_diagnostics(const captured_diagnostics&) = delete;
    captured_diagnostics& operator=(const captured_diagnostics&) = delete;

    // Everything said so far.
    std::string text();

  private:
    std::FILE* before_;
    std::FILE* stream_;
    char* buf_ = nullptr;
    std::size_t size_ = 0;
};

// Runs a test in the time zone TZ names, and puts the one before back afterwards.
class in_zone {
  public:
    explicit in_zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~in_zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    in_zone(const in_zone&) = delete;
    in_zone& operator=(const in_zone&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

// Every test that touches the analysis state derives from this fixture. SetUp makes a fresh
// station with the built-in address, drives the clock from `driven_now`, captures the console
// and moves into an empty directory; TearDown undoes all of it.
class Pipeline : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Console text written since SetUp (or since the last call), as bytes.
    std::string console_text();
    // Lines of a file in the working directory (without their newlines); empty when missing.
    std::vector<std::string> lines(const std::string& name) const;
    // The whole file as bytes; empty when missing.
    std::string file_text(const std::string& name) const;

    std::filesystem::path dir;

  private:
    std::filesystem::path old_dir;
    char* console_buf = nullptr;
    std::size_t console_size = 0;
    std::size_t console_read = 0;
};

}  // namespace trafcast::test
