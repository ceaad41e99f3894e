// support.cpp: the shared test fixture.
#include "tests/support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast::testing {

std::int64_t driven_now = 0;

static std::int64_t driven_clock() {
    return driven_now;
}

void Pipeline::SetUp() {
    reset_state();
    driven_now = 1'700'000'000;
    clock_now = driven_clock;
    console = open_memstream(&console_buf, &console_size);
    ASSERT_NE(console, nullptr);
    old_dir = std::filesystem::current_path();
    char tmpl[] = "/tmp/trafcast-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::current_path(dir);
}

void Pipeline::TearDown() {
    std::fclose(console);
    console = stdout;
    std::free(console_buf);
    console_buf = nullptr;
    clock_now = system_clock_now;
    reset_state();
    std::filesystem::current_path(old_dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string Pipeline::console_text() {
    std::fflush(console);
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

}  // namespace trafcast::testing
