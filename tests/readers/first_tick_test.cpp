// When trafcast-report finds the settings of a run that has no moving-average tick yet: a
// trafcast writing into the directory, read from a process table laid out as /proc is (a
// directory per PID with its cmdline and a link to its working directory).
#include "readers/first_tick.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trafcast::readers {
namespace {

namespace fs = std::filesystem;

// Lays out a throwaway directory tree in which `proc` plays the process table and `run` and
// `other` serve as working directories, then asks look_at_waiting_run about one directory and
// checks the waiting_run that comes back. Processes have to be put in with add() before look() is
// called, since look() reads what is on disk at that moment. Tests that need a table build their
// own, so no case sees another's processes; the overflow test fills a waiting_run by hand and
// checks only the formatted text.
struct process_table {
    fs::path root;
    process_table() {
        static int count = 0;
        // The PID keeps test programs running at the same time apart, the counter keeps tables
        // within one program apart: PID 4711 gets "-4711-0", then "-4711-1".
        root =
            fs::temp_directory_path() / ("trafcast-first-tick-test-" + std::to_string(::getpid()) +
                                         "-" + std::to_string(count++));
        fs::create_directories(root / "proc");
        fs::create_directories(root / "run");
        fs::create_directories(root / "other");
    }
    ~process_table() { fs::remove_all(root); }
    // A process PID with ARGS, working in CWD (none when empty).
    void add(const std::string& pid, const std::vector<std::string>& args,
             const fs::path& cwd) const {
        const fs::path p = root / "proc" / pid;
        fs::create_directories(p);
        std::ofstream out(p / "cmdline", std::ios::binary);
        // A NUL follows every argument, the last included, as in a real cmdline; that is how " 7"
        // with its leading space stays one argument.
        for (const std::string& a : args) out << a << '\0';
        if (!cwd.empty()) fs::create_directory_symlink(cwd, p / "cwd");
    }
    waiting_run look(const fs::path& dir) const {
        return look_at_waiting_run(dir.string(), (root / "proc").string());
    }
};

TEST(FirstTick, FindsTheTrafcastThatWritesIntoTheDirectory) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* cwd;     // relative to the table's root; "" for none readable
        const char* looked;  // the directory looked at, relative to the root
        bool found;
    };
    // A match takes an interface and five numbers after the options, plus a write directory that
    // resolves to the one looked at: "../run" from `other` is `run`, while a bare "run" without a
    // working directory resolves to nothing.
    const std::vector<Case> cases = {
        {"its working directory",
         {"/usr/bin/trafcast", "eth0", "10", "5", "3", "2", "4"},
         "run",
         "run",
         true},
        {"another directory",
         {"/usr/bin/trafcast", "eth0", "10", "5", "3", "2", "4"},
         "other",
         "run",
         false},
        {"--dir relative to its working directory",
         {"trafcast", "--dir", "../run", "eth0", "10", "5", "3", "2", "4"},
         "other",
         "run",
         true},
        {"--dir=PATH",
         {"trafcast", "--dir=../run", "eth0", "10", "5", "3", "2", "4"},
         "other",
         "run",
         true},
        {"--dir that is elsewhere",
         {"trafcast", "--dir", "../other", "eth0", "10", "5", "3", "2", "4"},
         "run",
         "run",
         false},
        {"a relative --dir with no working directory to read",
         {"trafcast", "--dir", "run", "eth0", "10", "5", "3", "2", "4"},
         "",
         "run",
         false},
        {"trafcast-replay",
         {"./trafcast-replay", "--mac", "02:00:00:00:00:01", "-", "10", "5", "3", "2", "4"},
         "run",
         "run",
         true},
        {"the directory of one station of several",
         {"trafcast", "--mac", "02:00:00:00:00:01", "--mac", "02:00:00:00:00:02", "eth0", "10", "5",
          "3", "2", "4"},
         "run",
         "run/02:00:00:00:00:02",
         true},
        {"a subdirectory not named after a station",
         {"trafcast", "eth0", "10", "5", "3", "2", "4"},
         "run",
         "run/old",
         false},
        {"--stations, which writes no files",
         {"trafcast", "--stations", "--seconds", "5", "x", "eth0", "10"},
         "run",
         "run",
         false},
        {"another program", {"/bin/sleep", "eth0", "10", "5", "3", "2", "4"}, "run", "run", false},
        {"too few arguments", {"trafcast", "eth0", "10", "5", "3", "2"}, "run", "run", false},
        {"a value that looks like --dir",
         {"trafcast", "--history", "--dir", "eth0", "10", "5", "3", "2", "4"},
         "other",
         "run",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        process_table t;
        // Both subdirectories exist in every case, so "run/old" is turned down for its name and
        // not because it is absent.
        fs::create_directories(t.root / "run" / "02:00:00:00:00:02");
        fs::create_directories(t.root / "run" / "old");
        // An empty cwd string becomes an empty path, for which add() makes no link.
        t.add("1234", c.args, *c.cwd ? t.root / c.cwd : fs::path());
        // This decoy would match `run` in every case. If entries not named by a number were read,
        // the cases expecting nothing there could find it, and others could report its 1s instead
        // of 10 and 5.
        t.add("self", {"/usr/bin/trafcast", "eth0", "1", "1", "1", "1", "1"}, t.root / "run");
        const waiting_run w = t.look(t.root / c.looked);
        EXPECT_EQ(w.settings, c.found);
        if (c.found) {
            // Only the file name of the program is reported: "./trafcast-replay" gives
            // "trafcast-replay (pid 1234)".
            EXPECT_EQ(w.writer, fs::path(c.args[0]).filename().string() + " (pid 1234)");
            EXPECT_EQ(w.setting[0], 10);
            EXPECT_EQ(w.setting[1], 5);
            EXPECT_EQ(w.setting[4], 4);
        }
    }
}

TEST(FirstTick, ReadsTheSettingsAsTrafcastDoes) {
    // atoi: leading digits count, the rest is ignored, a word is 0.
    process_table t;
    // A sign and a leading space are accepted too, and the negative value is kept as it is.
    t.add("77", {"trafcast", "eth0", "12abc", "+3", " 7", "x", "-2"}, t.root / "run");
    const waiting_run w = t.look(t.root / "run");
    // Stops here when nothing was found, as the values compared below would mean nothing.
    ASSERT_TRUE(w.settings);
    const std::int32_t want[5] = {12, 3, 7, 0, -2};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(w.setting[k], want[k]) << k;
    EXPECT_NE(format_waiting_run("run", w).find("12 × 3 = 36 s"), std::string::npos)
        << format_waiting_run("run", w);
}

TEST(FirstTick, TheFirstTickOfLargeSettingsDoesNotOverflow) {
    waiting_run w;
    w.settings = true;
    // 2147483647 × 2 = 4294967294 does not fit a signed 32-bit int, so the product has to be
    // formed in a wider type.
    w.setting[0] = 2147483647;
    w.setting[1] = 2;
    w.writer = "trafcast (pid 1)";
    EXPECT_NE(format_waiting_run("d", w).find("= 4294967294 s"), std::string::npos)
        << format_waiting_run("d", w);
}

}  // namespace
}  // namespace trafcast::readers
