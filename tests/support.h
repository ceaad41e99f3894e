// support.h: what the unit tests share: a fresh process state in a private working directory,
// a clock the test drives by hand, and the console captured as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace trafcast::testing {

// The second the driven clock reads; tests set it before each frame.
extern std::int64_t driven_now;

// Every test that touches the analysis state derives from this fixture. SetUp resets the state,
// drives the clock from `driven_now`, captures the console and moves into an empty directory;
// TearDown undoes all of it.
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

}  // namespace trafcast::testing
