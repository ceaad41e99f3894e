// replace_file: a file replaced whole, which a reader never sees half done and which never
// writes through a link or into anything but a regular file.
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

#include "accounting/output.h"
#include "tests/support.h"

namespace trafcast {
namespace {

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

}  // namespace
}  // namespace trafcast
