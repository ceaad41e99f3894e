// output_test.cpp: the report files' helpers: where the files go and how a bound keeps them
// small (the files' directory, --dir, and the rotation to NAME.1 of a file that a line would take
// past its share, --max-size, with no line ever lost or cut); and replace_file, a file replaced
// whole, which a reader never sees half done and which never writes through a link or into
// anything but a regular file.
#include "accounting/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace trafcast {
namespace {

class Output : public test::Pipeline {
  protected:
    void TearDown() override {
        bound_files(test::st.out, 0);
        write_files_here(test::st.out);
        test::Pipeline::TearDown();
    }

    // Appends `text` as one line to `name`.
    static void append(const char* name, const std::string& text) {
        linebuf line;
        for (char c : text) line.text[line.len++] = c;
        append_line(test::st.out, name, line);
    }
};

// A line of `n` bytes with its newline: n - 1 copies of `c`.
std::string line_of(std::size_t n, char c) {
    return std::string(n - 1, c);
}

TEST_F(Output, FilesGoToTheChosenDirectoryAndOnlyThere) {
    std::filesystem::create_directory("elsewhere");
    ASSERT_EQ(write_files_in(test::st.out, "elsewhere"), nullptr);
    append("alltrafic.txt", "0 1 2");
    EXPECT_FALSE(std::filesystem::exists("alltrafic.txt"));
    EXPECT_EQ(file_text("elsewhere/alltrafic.txt"), "0 1 2\n");
    write_files_here(test::st.out);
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
        EXPECT_NE(write_files_in(test::st.out, c.path), nullptr);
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
        // An empty NAME is never rotated: that would put an empty NAME.1 over the one before.
        {"a long line alone", {300}, 0, 1},
        {"no rotation yet", {60, 60}, 0, 2},
    };
    bound_files(test::st.out, 1000);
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
    ASSERT_EQ(write_files_in(test::st.out, "d"), nullptr);
    bound_files(test::st.out, 8000);  // 1000 bytes a generation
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
    test::captured_diagnostics diag;
    bound_files(test::st.out, 1000);
    for (int i = 0; i < 5; ++i) append("data.txt", line_of(50, 'y'));
    const std::string said = diag.text();
    EXPECT_EQ(file_text("data.txt").size(), 5u * 50);
    EXPECT_NE(said.find(": cannot rename data.txt to data.txt.1: "), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;

    // The rotation works again, then fails again: a new stretch, reported once more. 250 bytes
    // and 50 more pass the share of 125: the five lines become data.txt.1.
    std::filesystem::remove_all("data.txt.1");
    append("data.txt", line_of(50, 'z'));
    EXPECT_EQ(file_text("data.txt.1").size(), 5u * 50);
    std::filesystem::remove("data.txt.1");
    std::filesystem::create_directory("data.txt.1");
    append("data.txt", line_of(50, 'z'));  // 100 bytes: no rotation yet
    append("data.txt", line_of(50, 'z'));  // 150: the rotation fails
    append("data.txt", line_of(50, 'z'));
    const std::string all = diag.text();
    EXPECT_EQ(file_text("data.txt").size(), 4u * 50);
    EXPECT_EQ(all.substr(said.size()), said) << "the second stretch, said as the first";
}

// The descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A month of a small bound rotates a file thousands of times: each rotation closes what it
// renamed, so the process never runs out of descriptors (EMFILE would lose every line after).
TEST_F(Output, RotationsLeaveNoDescriptorOpen) {
    bound_files(test::st.out, 1000);  // 125 bytes a generation: three lines of 40
    const std::size_t before = open_descriptors();
    // 3000 lines of 40 bytes: a rotation at every third, 999 in all.
    for (int i = 0; i < 3000; ++i) append("data.txt", line_of(40, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(open_descriptors(), before);
    // The last generation: the lines from 2997 on (counted from 0), which began it.
    std::string last;
    for (int i = 2997; i < 3000; ++i) last += line_of(40, static_cast<char>('a' + i % 26)) + "\n";
    EXPECT_EQ(file_text("data.txt"), last);
    EXPECT_EQ(file_text("data.txt.1").size(), 3u * 40);
}

// A station whose directory could not be made at its first frame (--all-stations) loses its
// lines, reported as any unwritable file's: none goes to the working directory instead.
TEST_F(Output, APlaceWithoutItsDirectoryWritesNothingAnywhere) {
    test::captured_diagnostics diag;
    test::st.out.unusable = std::strerror(EACCES);
    append("alltrafic.txt", "0 1 2");
    append("alltrafic.txt", "1 2 3");
    append("zintr.txt", "2 3 4");
    test::st.out.unusable.clear();
    const std::string said = diag.text();
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a line went to the working directory";
    EXPECT_EQ(said, std::string("trafcast: cannot write alltrafic.txt: ") + std::strerror(EACCES) +
                        "; its lines are lost until it can be written\n"
                        "trafcast: cannot write zintr.txt: " +
                        std::strerror(EACCES) + "; its lines are lost until it can be written\n");
    forget_unwritable_files(test::st.out);
}

// A labelled console line is written whole behind its label, whatever its length: the text
// is formatted into a buffer of 256 bytes first, and a longer one again into one of its size.
TEST_F(Output, ALabelledLineOfAnyLengthIsWrittenWhole) {
    test::st.out.label = "02:00:00:00:00:0a ";
    for (const std::size_t n : {1u, 254u, 255u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(n);
        // n characters with the newline.
        const std::string text = std::string(n - 1, 'x') + "\n";
        put_console(test::st.out, "%s", text.c_str());
        flush_console(test::st.out);
        EXPECT_EQ(console_text(), "02:00:00:00:00:0a " + text);
    }
    test::st.out.label.clear();
}

// read_whole_file: the whole text, or false with errno when the file cannot be read; a
// directory opens, but reading it fails (EISDIR), which is no empty file; either way the file
// is closed again.
TEST_F(Output, ReadWholeFileSaysWhenItCouldNotRead) {
    std::ofstream("text") << "line 1\nline 2\n";
    std::filesystem::create_directory("a-directory");
    const std::string big(200000, 'b');  // more than one read of 64 KiB
    std::ofstream("big") << big;
    struct Case {
        const char* path;
        bool ok;
        int err;
        std::string text;
    };
    const Case cases[] = {
        {"text", true, 0, "line 1\nline 2\n"},
        {"big", true, 0, big},
        {"missing", false, ENOENT, ""},
        {"a-directory", false, EISDIR, ""},
    };
    const std::size_t descriptors = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string got = "before ";
        errno = 0;
        EXPECT_EQ(read_whole_file(c.path, got), c.ok);
        if (!c.ok) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(got, "before " + c.text) << "appended to what was there";
        EXPECT_EQ(open_descriptors(), descriptors) << "the file is closed again";
    }
}

namespace fs = std::filesystem;
using test::Pipeline;

// Files as a test directory holds them: name -> kind.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class ReplaceFile : public Pipeline {};

TEST_F(ReplaceFile, RegularOrMissingTargetsAreReplacedWhole) {
    std::string reason;
    ASSERT_TRUE(replace_file("m.prom", "first\n", reason)) << reason;
    EXPECT_EQ(file_text("m.prom"), "first\n");
    struct stat before;
    ASSERT_EQ(::stat("m.prom", &before), 0);
    EXPECT_EQ(
        before.st_mode & 0777, 0644u & ~[] {
            const mode_t u = ::umask(0);
            ::umask(u);
            return u;
        }());
    std::ofstream("m.prom", std::ios::app) << "a much longer text than the next one\n";
    ASSERT_TRUE(replace_file((dir / "m.prom").string(), "2\n", reason)) << reason;
    EXPECT_EQ(file_text("m.prom"), "2\n");
    struct stat after;
    ASSERT_EQ(::stat("m.prom", &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
    EXPECT_EQ(listing(dir), std::vector<std::string>{"m.prom"}) << "no temporary file left";
}

TEST_F(ReplaceFile, AnythingElseAtTheTargetIsLeftAloneAndReported) {
    std::ofstream("victim") << "precious\n";
    fs::create_directory("sub");
    struct target_case {
        const char* name;
        std::function<void()> make;
        const char* path;
        const char* reason_part;
    };
    const std::vector<target_case> cases = {
        {"symlink to a file", [] { fs::create_symlink("victim", "link.prom"); }, "link.prom",
         "not a regular file"},
        {"dangling symlink", [] { fs::create_symlink("nowhere", "dangling.prom"); },
         "dangling.prom", "not a regular file"},
        {"FIFO without a reader", [] { ASSERT_EQ(::mkfifo("fifo.prom", 0644), 0); }, "fifo.prom",
         "not a regular file"},
        {"directory", [] { fs::create_directory("dir.prom"); }, "dir.prom", "not a regular file"},
        {"missing directory", [] {}, "absent/m.prom", "No such file or directory"},
        {"a file where the directory should be", [] {}, "victim/m.prom", "Not a directory"},
        {"a symlinked directory that leads nowhere", [] { fs::create_symlink("gone", "gone.d"); },
         "gone.d/m.prom", "No such file or directory"},
    };
    for (const target_case& c : cases) {
        c.make();
        const std::vector<std::string> before = listing(dir);
        std::string reason;
        EXPECT_FALSE(replace_file(c.path, "new\n", reason)) << c.name;
        EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.name << ": " << reason;
        EXPECT_EQ(listing(dir), before) << c.name << ": nothing created or removed";
        EXPECT_EQ(file_text("victim"), "precious\n") << c.name;
    }
    EXPECT_TRUE(fs::is_symlink("link.prom"));
    EXPECT_FALSE(fs::exists("nowhere"));
    EXPECT_TRUE(fs::is_fifo("fifo.prom"));
    EXPECT_TRUE(fs::is_empty("dir.prom"));
    EXPECT_TRUE(fs::is_empty("sub"));
}

// A reader that opens the file while it is being replaced sees one whole version or the other,
// never a mixture, a truncated text or no file at all.
TEST_F(ReplaceFile, AReaderNeverSeesAPartialFile) {
    const std::string small = "small\n";
    const std::string big = std::string(256 * 1024, 'x') + "\n";
    std::string reason;
    ASSERT_TRUE(replace_file("m.prom", small, reason));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string got = file_text("m.prom");
            if (got != small && got != big) ++bad;
            ++reads;
        }
    });
    bool ok = true;
    for (int i = 0; i < 1500 && ok; ++i) ok = replace_file("m.prom", i % 2 ? small : big, reason);
    done = true;
    reader.join();
    EXPECT_TRUE(ok) << reason;
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(listing(dir), std::vector<std::string>{"m.prom"});
}

// The mode asked for is the new file's, under the umask (the dashboard's image asks 0666, as a
// file the user makes would have); the step that failed is told apart from the target refused.
TEST_F(ReplaceFile, TheModeAskedForAndTheErrnoOfAFailure) {
    const mode_t mask = ::umask(022);
    std::string reason;
    int err = -1;
    EXPECT_TRUE(replace_file("image.png", "png\n", reason, &err, 0666)) << reason;
    struct stat st;
    ASSERT_EQ(::stat("image.png", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::umask(0);
    EXPECT_TRUE(replace_file("open.png", "png\n", reason, &err, 0666)) << reason;
    ASSERT_EQ(::stat("open.png", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ::umask(mask);

    EXPECT_FALSE(replace_file("absent/image.png", "png\n", reason, &err, 0666));
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(reason,
              std::string("cannot create a temporary file beside it: ") + std::strerror(ENOENT));
    fs::create_directory("dir.png");
    EXPECT_FALSE(replace_file("dir.png", "png\n", reason, &err, 0666));
    EXPECT_EQ(err, 0) << "a refused target has no errno";
    EXPECT_EQ(reason, "not a regular file (left as it is)");
}

// What another process may do between a check on a name and its open, played by the seam that
// is called in between: the thing `swap_in` puts there replaces whatever was checked.
std::function<void(const char*)> swap_in;
void call_swap_in(const char* path) {
    auto once = std::move(swap_in);
    swap_in = nullptr;
    if (once) once(path);
}

class Swapped : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        output_seam::before_open = call_swap_in;
        // Opening a FIFO with no reader for writing without O_NONBLOCK waits for good.
        ::alarm(20);
    }
    void TearDown() override {
        ::alarm(0);
        output_seam::before_open = nullptr;
        swap_in = nullptr;
        forget_unwritable_files(test::st.out);
        Pipeline::TearDown();
    }
    std::string said() { return diag.text(); }

  private:
    test::captured_diagnostics diag;
};

// An append checks that the name is a regular file (or missing) and then opens it: whatever
// stands there by the open is written only if it still is one. A link is not followed, a FIFO
// not waited on nor written into even with a reader, a device not written.
TEST_F(Swapped, AnAppendNeverWritesWhatWasSwappedInAfterItsCheck) {
    std::ofstream("victim") << "precious\n";
    int reader = -1;
    struct swap_case {
        const char* name;
        bool existed;  // a regular file was there at the check, else nothing
        std::function<void(const char*)> make;
        const char* reason;
    };
    const std::vector<swap_case> cases = {
        {"a link to a file for a file", true,
         [](const char* p) { fs::remove(p), fs::create_symlink("victim", p); },
         "Is a symbolic link"},
        {"a link to a file for nothing", false,
         [](const char* p) { fs::create_symlink("victim", p); }, "Is a symbolic link"},
        {"a FIFO without a reader", true, [](const char* p) { fs::remove(p), ::mkfifo(p, 0644); },
         "Is a named pipe"},
        {"a FIFO with a reader", false,
         [&reader](const char* p) {
             ::mkfifo(p, 0644);
             reader = ::open(p, O_RDONLY | O_NONBLOCK);
         },
         "Is a named pipe"},
        {"a directory", true, [](const char* p) { fs::remove(p), fs::create_directory(p); },
         "Is a directory"},
        {"a file without write bits", true,
         [](const char* p) {
             fs::remove(p);
             std::ofstream(p) << "precious\n";
             ::chmod(p, 0444);
         },
         "Permission denied"},
    };
    int n = 0;
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "file" + std::to_string(n++) + ".txt";
        if (c.existed) std::ofstream(name) << "old\n";
        const std::string before = said();
        swap_in = c.make;
        linebuf line;
        line.len = 3;
        std::memcpy(line.text, "new", 3);
        EXPECT_FALSE(append_line(test::st.out, name.c_str(), line));
        EXPECT_EQ(said().substr(before.size()),
                  "trafcast: cannot write " + name + ": " + c.reason +
                      "; its lines are lost until it can be written\n");
        EXPECT_EQ(file_text("victim"), "precious\n");
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(file_text(name), "precious\n");
        }
        if (reader >= 0) {
            char got[8];
            EXPECT_EQ(::read(reader, got, sizeof got), 0) << "the FIFO's reader got data";
            ::close(reader);
            reader = -1;
        }
    }
}

// replace_file's temporary is created exclusively and never through a link: whatever stands at
// its name (a run that died before its rename left it, another user planted it) is not written
// into, followed or renamed over the target; the next name is taken.
TEST_F(Swapped, AStaleThingAtTheTemporaryNameIsLeftAlone) {
    std::ofstream("victim") << "precious\n";
    struct stale_case {
        const char* name;
        std::function<void(const char*)> make;
    };
    const std::vector<stale_case> cases = {
        {"a file longer than the text",
         [](const char* p) {
             std::ofstream(p) << "a stale temporary, longer than the new text\n";
         }},
        {"a link to a file", [](const char* p) { fs::create_symlink("victim", p); }},
        {"a dangling link", [](const char* p) { fs::create_symlink("nowhere", p); }},
        {"a FIFO", [](const char* p) { ::mkfifo(p, 0644); }},
        {"a directory", [](const char* p) { fs::create_directory(p); }},
    };
    for (const stale_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream("m.prom") << "old\n";
        std::string stale;
        swap_in = [&](const char* p) {
            stale = p;
            c.make(p);
        };
        const std::vector<std::string> before_names = [] {
            auto l = listing(".");
            return l;
        }();
        std::string reason;
        EXPECT_TRUE(replace_file("m.prom", "new\n", reason)) << reason;
        ASSERT_FALSE(stale.empty()) << "the seam was not called";
        EXPECT_EQ(file_text("m.prom"), "new\n");
        EXPECT_EQ(file_text("victim"), "precious\n");
        struct stat st;
        EXPECT_EQ(::lstat(stale.c_str(), &st), 0) << "the stale thing is gone";
        std::vector<std::string> want = before_names;
        want.push_back(fs::path(stale).filename());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(listing("."), want) << "only the stale thing is left beside the target";
        fs::remove_all(stale);
    }
    EXPECT_EQ(said(), "");
}

}  // namespace
}  // namespace trafcast
