// output_test.cpp: where the report files go and how a bound keeps them small: the files'
// directory (--dir) and the rotation to NAME.1 of a file that a line would take past its share
// (--max-size), with no line ever lost or cut.
#include "accounting/output.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace trafcast {
namespace {

class Output : public test::Pipeline {
  protected:
    void TearDown() override {
        bound_files(0);
        write_files_here();
        test::Pipeline::TearDown();
    }

    // Appends `text` as one line to `name`.
    static void append(const char* name, const std::string& text) {
        linebuf line;
        for (char c : text) line.text[line.len++] = c;
        append_line(name, line);
    }
};

// A line of `n` bytes with its newline: n - 1 copies of `c`.
std::string line_of(std::size_t n, char c) {
    return std::string(n - 1, c);
}

TEST_F(Output, FilesGoToTheChosenDirectoryAndOnlyThere) {
    std::filesystem::create_directory("elsewhere");
    ASSERT_EQ(write_files_in("elsewhere"), nullptr);
    append("alltrafic.txt", "0 1 2");
    EXPECT_FALSE(std::filesystem::exists("alltrafic.txt"));
    EXPECT_EQ(file_text("elsewhere/alltrafic.txt"), "0 1 2\n");
    write_files_here();
    append("alltrafic.txt", "1 2 3");
    EXPECT_EQ(file_text("alltrafic.txt"), "1 2 3\n");
}

TEST_F(Output, ADirectoryThatCannotTakeTheFilesIsRefused) {
    std::ofstream("plain") << "x\n";
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"missing", "no-such-dir"},
        {"a regular file", "plain"},
        {"below a regular file", "plain/sub"},
        {"empty name", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(write_files_in(c.path), nullptr);
    }
    // After the refusals the files still go where they went.
    append("zintr.txt", "2 3 4");
    EXPECT_EQ(file_text("zintr.txt"), "2 3 4\n");
}

// A bound of 1000 bytes gives every file a generation of 1000 / 8 = 125 bytes.
TEST_F(Output, AFileRotatesBeforeTheLineThatWouldPassItsShare) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lines;  // sizes, newline included
        std::size_t older_lines;         // how many of the last lines are in NAME.1
        std::size_t newer_lines;         // and then in NAME
    };
    const Case cases[] = {
        // 40 + 40 + 40 = 120 fits; the fourth would make 160: it begins NAME.
        {"three fit, the fourth rotates", {40, 40, 40, 40}, 3, 1},
        {"exactly the share fits", {100, 25, 1}, 2, 1},
        // Ten lines of 40: generations 1-3, 4-6, 7-9, 10; the oldest two are gone.
        {"several rotations keep one generation", std::vector<std::size_t>(10, 40), 3, 1},
        // A line longer than the share is written whole, alone in its generation.
        {"a line longer than the share", {10, 300, 10}, 1, 1},
        {"a long line into an empty file", {300, 10}, 1, 1},
        {"no rotation yet", {60, 60}, 0, 2},
    };
    bound_files(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("data.txt");
        std::filesystem::remove("data.txt.1");
        std::vector<std::string> written;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            written.push_back(line_of(c.lines[i], static_cast<char>('a' + i)));
            append("data.txt", written.back());
        }
        const std::size_t n = written.size();
        std::string older, newer;
        for (std::size_t i = n - c.newer_lines - c.older_lines; i < n - c.newer_lines; ++i)
            older += written[i] + "\n";
        for (std::size_t i = n - c.newer_lines; i < n; ++i) newer += written[i] + "\n";
        EXPECT_EQ(file_text("data.txt.1"), older);
        EXPECT_EQ(file_text("data.txt"), newer);
        EXPECT_EQ(std::filesystem::exists("data.txt.1"), c.older_lines > 0);
    }
    EXPECT_EQ(console_text(), "");
}

TEST_F(Output, EachFileHasItsOwnShareInTheChosenDirectory) {
    std::filesystem::create_directory("d");
    ASSERT_EQ(write_files_in("d"), nullptr);
    bound_files(8000);  // 1000 bytes a generation
    const char* const names[] = {"alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"};
    // 50 rounds of a 30-byte line to each file: 33 lines fill a generation (990 bytes).
    for (int round = 0; round < 50; ++round)
        for (const char* name : names) append(name, line_of(30, 'x'));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string base = std::string("d/") + name;
        EXPECT_EQ(file_text(base + ".1").size(), 33u * 30);
        EXPECT_EQ(file_text(base).size(), (50u - 33) * 30);
        EXPECT_FALSE(std::filesystem::exists(name));
    }
}

TEST_F(Output, ARotationThatFailsLosesNoLineAndIsReportedOnce) {
    // A directory named data.txt.1 cannot be renamed over by a file.
    std::filesystem::create_directory("data.txt.1");
    std::filesystem::create_directory("data.txt.1/keep");
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* diag = open_memstream(&text, &size);
    ASSERT_NE(diag, nullptr);
    std::FILE* old_diag = diagnostics;
    diagnostics = diag;
    bound_files(1000);
    for (int i = 0; i < 5; ++i) append("data.txt", line_of(50, 'y'));
    diagnostics = old_diag;
    std::fclose(diag);
    const std::string said(text, size);
    std::free(text);
    EXPECT_EQ(file_text("data.txt").size(), 5u * 50);
    EXPECT_NE(said.find(": cannot rename data.txt to data.txt.1: "), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

}  // namespace
}  // namespace trafcast
