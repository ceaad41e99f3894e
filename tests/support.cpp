// support.cpp: the shared test fixture and builders.
#include "tests/support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast::test {

// Keeps one global station, with its settings and clock, and brings them to a known state around
// each test. SetUp rebuilds all three, makes the clock read driven_now and turns the console into
// a memory stream; the test then drives the station and reads results back through console_text,
// lines or file_text. TearDown takes this apart again. Within a test, reset_state gives a fresh
// station without losing the captured console.
std::array<std::uint8_t, 6> builtin_mac() {
    unsigned b[6] = {};
    EXPECT_EQ(std::sscanf(TRAFCAST_MAC, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3],
                          &b[4], &b[5]),
              6);
    std::array<std::uint8_t, 6> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(b[i]);
    return out;
}

std::int64_t driven_now = 0;

// The station is built from the other two, so it stays below them: globals of one file are
// constructed in the order they are written.
trafcast::settings cfg;
run_clock clk;
station st{cfg, clk};

void reset_state() {
    const bool ipv6 = cfg.ipv6;
    cfg = trafcast::settings{};
    cfg.ipv6 = ipv6;
    station fresh(cfg, clk);
    std::memcpy(fresh.mac, st.mac, sizeof fresh.mac);
    // The output place moves into fresh and returns with it, so a reset does not cut a running
    // test off from its console.
    fresh.out = std::move(st.out);
    fresh.listeners = st.listeners;
    fresh.listening = st.listening;
    st = std::move(fresh);
}

void set_settings(const settings& s) {
    cfg.chunkint = s.chunkint;
    cfg.mavgint = s.mavgint;
    cfg.stochint = s.stochint;
    cfg.stochintd = s.stochintd;
    cfg.bollint = s.bollint;
}

trendind patterned() {
    // The ten halves go to the double fields. Braces refuse to narrow 109.5 to an integer, so a
    // half that meets an integer field fails to compile.
    return trendind{101, 102, 103, 104, 105,   106,   107,   108,   109.5, 110.5,
                    111, 112, 113, 114, 115,   116,   117,   118,   119.5, 120.5,
                    121, 122, 123, 124, 125,   126,   127,   128,   129,   130,
                    131, 132, 133, 134, 135.5, 136.5, 137.5, 138.5, 139.5, 140.5};
}

::testing::AssertionResult same_record(const trendind& want, const trendind& got) {
    unsigned char w[sizeof want];
    unsigned char g[sizeof got];
    std::memcpy(w, &want, sizeof want);
    std::memcpy(g, &got, sizeof got);
    // Compares bytes, not values: identical nan patterns match, while 0.0 and -0.0 differ.
    for (std::size_t i = 0; i < sizeof w; ++i) {
        if (w[i] != g[i])
            return ::testing::AssertionFailure() << "the records differ at byte " << i;
    }
    return ::testing::AssertionSuccess();
}

subrange chunk_record(const chunk_side& upl, const chunk_side& dwn) {
    subrange r{};
    r.lastupl = upl.last;
    r.lastdwn = dwn.last;
    r.minupl = upl.min;
    r.mindwn = dwn.min;
    r.maxupl = upl.max;
    r.maxdwn = dwn.max;
    r.avgupl = upl.avg;
    r.avgdwn = dwn.avg;
    return r;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    // A space at the end of the line adds no empty field, and an empty line gives no fields.
    for (std::string f; std::getline(in, f, ' ');) out.push_back(f);
    return out;
}

static std::int64_t driven_clock() {
    return driven_now;
}

void Pipeline::SetUp() {
    cfg = trafcast::settings{};
    clk = run_clock{};
    st = station(cfg, clk);
    const auto mac = builtin_mac();
    std::memcpy(st.mac, mac.data(), mac.size());
    driven_now = 1'700'000'000;
    clk.read = driven_clock;
    st.out.console = open_memstream(&console_buf, &console_size);
    ASSERT_NE(st.out.console, nullptr);
    old_dir = std::filesystem::current_path();
    char tmpl[] = "/tmp/trafcast-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::current_path(dir);
}

void Pipeline::TearDown() {
    // Closing the stream settles the buffer's final address, so free has to come after it.
    std::fclose(st.out.console);
    st.out.console = stdout;
    std::free(console_buf);
    console_buf = nullptr;
    cfg = trafcast::settings{};
    clk = run_clock{};
    st = station(cfg, clk);
    std::filesystem::current_path(old_dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string Pipeline::console_text() {
    // The buffer's address and size are only up to date after a flush, and the buffer may move as
    // it grows; console_read is therefore an offset, not a pointer.
    std::fflush(st.out.console);
    std::string text(console_buf + console_read, console_size - console_read);
    console_read = console_size;
    return text;
}

std::string Pipeline::file_text(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> Pipeline::lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(file_text(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

captured_diagnostics::captured_diagnostics()
    : before_(diagnostics), stream_(open_memstream(&buf_, &size_)) {
    if (stream_ == nullptr)
        ADD_FAILURE() << "open_memstream: " << std::strerror(errno);
    else
        diagnostics = stream_;
}

captured_diagnostics::~captured_diagnostics() {
    // Put back first, so that diagnostics never points to a closed stream.
    diagnostics = before_;
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(buf_);
}

std::string captured_diagnostics::text() {
    if (stream_ == nullptr) return "";
    std::fflush(stream_);
    return std::string(buf_, size_);
}

}  // namespace trafcast::test
