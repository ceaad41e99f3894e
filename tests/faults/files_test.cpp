// files_test.cpp: report files that cannot be written. A line that cannot be written is lost
// alone: no partial line is left in the file, the lines after it are whole, the series and the
// console go on as if nothing had happened, and lines come again once the file can be written.
// Only a regular file is ever written: whatever else stands under a file's name (a link, a FIFO,
// a device, a directory) is left as it is. Each stretch of lost lines is reported twice on the
// diagnostics stream: when it begins, with the reason, and when the file can be written again.
//
// Every case runs the same traffic twice: once in a directory where every file can be written
// (the reference) and once with a fault on one file for a stretch of the run. The faulty file
// must hold exactly the reference lines outside that stretch; everything else must match.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounting/output.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::cfg;
using test::reset_state;

using test::driven_now;

const char* const report_files[] = {"alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"};

// Every setting 1: each second with traffic closes a second and fires all three ticks, so from
// offset 1 on every second appends one line to each of the four files.
void every_second_settings() {
    cfg.chunkint = cfg.mavgint = cfg.stochint = cfg.stochintd = cfg.bollint = 1;
}

// One second of traffic: an upload of 100 bytes (the first counted frame of the second, so it
// closes the previous one) and a download of 60 bytes.
void traffic_second(std::int64_t start, int offset) {
    driven_now = start + offset;
    packet_save(test::st, 100, true);
    packet_save(test::st, 60, false);
}

struct outcome {
    std::map<std::string, std::vector<std::string>> files;
    std::string console;
    std::vector<std::pair<std::int32_t, std::int32_t>> capkeys;  // key, upl
    std::size_t subcount = 0, trendcount = 0;
};

// No file of `name` may end without its newline: a partial line would run into the next one.
bool ends_whole(const std::string& text) {
    return text.empty() || text.back() == '\n';
}

class Files : public test::Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        forget_unwritable_files(test::st.out);
    }
    void TearDown() override {
        forget_unwritable_files(test::st.out);
        Pipeline::TearDown();
    }

    // Lines reported on the diagnostics stream since the last call.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        const std::string all = diag.text();
        const std::string text = all.substr(diag_read);
        diag_read = all.size();
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            EXPECT_NE(end, std::string::npos) << "a report without its newline";
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    static std::string lost_line(const std::string& name, const std::string& reason) {
        return "trafcast: cannot write " + name + ": " + reason +
               "; its lines are lost until it can be written";
    }
    static std::string back_line(const std::string& name) {
        return "trafcast: can write " + name + " again; its lines are kept from here on";
    }

    static constexpr int seconds = 12;
    static constexpr int fault_from = 4;  // the fault is in place for offsets 4..7
    static constexpr int fault_to = 8;

    // Runs the traffic; `on` and `off` run just before the frames of fault_from and fault_to.
    // `counts` receives the line count of every file at those two points.
    outcome run(const std::function<void()>& on, const std::function<void()>& off,
                std::map<std::string, std::pair<std::size_t, std::size_t>>* counts = nullptr) {
        every_second_settings();
        const std::int64_t start = driven_now;
        for (int s = 0; s < seconds; ++s) {
            if (s == fault_from || s == fault_to) {
                if (counts)
                    for (const char* f : report_files) {
                        auto n = lines(f).size();
                        (s == fault_from ? (*counts)[f].first : (*counts)[f].second) = n;
                    }
                (s == fault_from ? on : off)();
            }
            traffic_second(start, s);
        }
        outcome out;
        for (const char* f : report_files) {
            EXPECT_TRUE(ends_whole(file_text(f))) << f << " ends in a partial line";
            out.files[f] = lines(f);
        }
        out.console = console_text();
        for (const auto& [key, rec] : test::st.capdata) out.capkeys.emplace_back(key, rec.upl);
        out.subcount = test::st.subcapdata.size();
        out.trendcount = test::st.trenddata.size();
        return out;
    }

    // The reference run, in a directory of its own, with the counts at the fault points.
    outcome reference(std::map<std::string, std::pair<std::size_t, std::size_t>>& counts) {
        const std::int64_t start = driven_now;
        auto here = std::filesystem::current_path();
        auto refdir = dir / "reference";
        std::filesystem::create_directory(refdir);
        std::filesystem::current_path(refdir);
        auto saved_dir = dir;
        dir = refdir;
        outcome ref = run([] {}, [] {}, &counts);
        dir = saved_dir;
        std::filesystem::current_path(here);
        // Back to a fresh process for the faulty run.
        reset_state();
        driven_now = start;
        EXPECT_EQ(reports(), std::vector<std::string>{}) << "the reference run reported a file";
        return ref;
    }

    // The faulty run must match the reference except for the lines of `name` written while
    // the fault was in place.
    void expect_lost_alone(const outcome& ref, const outcome& got, const std::string& name,
                           std::pair<std::size_t, std::size_t> lost) {
        for (const char* f : report_files) {
            SCOPED_TRACE(f);
            std::vector<std::string> want = ref.files.at(f);
            if (f == name) {
                ASSERT_LT(lost.first, lost.second) << "no line fell in the faulty stretch";
                want.erase(want.begin() + static_cast<long>(lost.first),
                           want.begin() + static_cast<long>(lost.second));
            }
            EXPECT_EQ(got.files.at(f), want);
        }
        EXPECT_EQ(got.console, ref.console);
        EXPECT_EQ(got.capkeys, ref.capkeys);
        EXPECT_EQ(got.subcount, ref.subcount);
        EXPECT_EQ(got.trendcount, ref.trendcount);
    }

  private:
    test::captured_diagnostics diag;
    std::size_t diag_read = 0;
};

// Sanity of the traffic itself, from the counting rules: every closed second holds its own
// download of 60 and its own upload of 100.
TEST_F(Files, ReferenceTrafficGivesOneLinePerSecondInEveryFile) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    outcome ref = reference(counts);
    const auto& all = ref.files.at("alltrafic.txt");
    ASSERT_EQ(all.size(), static_cast<std::size_t>(seconds - 1));
    for (std::size_t s = 0; s + 1 < static_cast<std::size_t>(seconds); ++s)
        EXPECT_EQ(all[s], std::to_string(s) + " 60 100");
    // Chunk, stochastic and moving-average ticks at offsets 1..11.
    EXPECT_EQ(ref.files.at("zintr.txt").size(), static_cast<std::size_t>(seconds - 1));
    EXPECT_EQ(ref.files.at("data.txt").size(), static_cast<std::size_t>(seconds - 1));
    EXPECT_EQ(ref.files.at("estim.txt").size(), static_cast<std::size_t>(seconds - 1));
    for (const char* f : report_files)
        EXPECT_EQ(counts[f].second - counts[f].first, static_cast<std::size_t>(4)) << f;
}

// What may stand under a file's name for a stretch of the run. None of them is written to or
// through, waited for or replaced; each costs the lines of its stretch and two reports.
enum class blocker {
    directory,           // an empty directory
    symlink_to_devfull,  // a link to /dev/full, which would refuse every write
    symlink_to_file,     // a link to a writable file, which must stay as it was
    dangling_symlink,    // a link to a missing file, which must not be created
    fifo,                // a FIFO nobody reads: opening it for writing would fail or block
    fifo_with_reader,    // a FIFO held open by a reader, which must receive nothing
    device,              // a device node made here, with /dev/null's numbers
};

struct blocked_case {
    const char* file;
    blocker how;
};

const char* reason_of(blocker how) {
    switch (how) {
        case blocker::directory:
            return "Is a directory";
        case blocker::fifo:
        case blocker::fifo_with_reader:
            return "Is a named pipe";
        case blocker::device:
            return "Is a device";
        default:
            return "Is a symbolic link";
    }
}

const char* label_of(blocker how) {
    switch (how) {
        case blocker::directory:
            return "directory";
        case blocker::symlink_to_devfull:
            return "symlink_to_devfull";
        case blocker::symlink_to_file:
            return "symlink_to_file";
        case blocker::dangling_symlink:
            return "dangling_symlink";
        case blocker::fifo:
            return "fifo";
        case blocker::fifo_with_reader:
            return "fifo_with_reader";
        case blocker::device:
            return "device";
    }
    return "?";
}

class BlockedFile : public Files, public ::testing::WithParamInterface<blocked_case> {};

TEST_P(BlockedFile, LinesWrittenMeanwhileAreLostAloneAndResume) {
    const char* file = GetParam().file;
    const blocker how = GetParam().how;
    if (how == blocker::device && ::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    outcome ref = reference(counts);

    const std::string name = file;
    const std::string aside = name + ".aside";
    const std::string precious = "a line that is not trafcast's\n";
    int reader = -1;
    struct stat made {};
    auto on = [&] {
        // The lines written so far are set aside and brought back afterwards, so the file
        // can be compared as a whole.
        std::filesystem::rename(name, aside);
        switch (how) {
            case blocker::directory:
                std::filesystem::create_directory(name);
                break;
            case blocker::symlink_to_devfull:
                ASSERT_TRUE(std::filesystem::exists("/dev/full")) << "no /dev/full here";
                std::filesystem::create_symlink("/dev/full", name);
                break;
            case blocker::symlink_to_file: {
                std::FILE* f = std::fopen("target", "w");
                ASSERT_NE(f, nullptr);
                std::fputs(precious.c_str(), f);
                std::fclose(f);
                std::filesystem::create_symlink("target", name);
                break;
            }
            case blocker::dangling_symlink:
                std::filesystem::create_symlink("missing", name);
                break;
            case blocker::fifo:
            case blocker::fifo_with_reader:
                ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
                if (how == blocker::fifo_with_reader) {
                    reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
                    ASSERT_GE(reader, 0);
                }
                break;
            case blocker::device:
                ASSERT_EQ(::mknod(name.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                break;
        }
        ASSERT_EQ(::lstat(name.c_str(), &made), 0);
    };
    auto off = [&] {
        // Still what the test put there: nothing replaced it.
        struct stat now {};
        ASSERT_EQ(::lstat(name.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode, made.st_mode);
        EXPECT_EQ(now.st_ino, made.st_ino);
        EXPECT_EQ(now.st_rdev, made.st_rdev);
        if (how == blocker::directory) {
            EXPECT_TRUE(std::filesystem::is_empty(name));
        } else if (how == blocker::symlink_to_file) {
            EXPECT_EQ(file_text("target"), precious);
        } else if (how == blocker::dangling_symlink) {
            EXPECT_FALSE(std::filesystem::exists("missing"));
        }
        if (reader >= 0) {
            char byte;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO's reader received a line";
            ::close(reader);
        }
        std::filesystem::remove(name);
        std::filesystem::rename(aside, name);
    };
    outcome got = run(on, off);
    expect_lost_alone(ref, got, name, counts.at(name));
    EXPECT_EQ(reports(),
              (std::vector<std::string>{lost_line(name, reason_of(how)), back_line(name)}));
}

std::string blocked_name(const ::testing::TestParamInfo<blocked_case>& info) {
    std::string n = info.param.file;
    return n.substr(0, n.find('.')) + "_" + label_of(info.param.how);
}

std::vector<blocked_case> every_blocked_case() {
    std::vector<blocked_case> out;
    for (const char* f : report_files)
        for (blocker how :
             {blocker::directory, blocker::symlink_to_devfull, blocker::symlink_to_file,
              blocker::dangling_symlink, blocker::fifo, blocker::fifo_with_reader, blocker::device})
            out.push_back({f, how});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryFile, BlockedFile, ::testing::ValuesIn(every_blocked_case()),
                         blocked_name);

// A full disk, for real: a file size limit makes the kernel accept only the bytes below the
// limit (a short write) and refuse writes at the limit (EFBIG). SIGXFSZ is ignored, as a
// program that must go on would see it. The limit applies to every file the process writes.
class SizeLimit {
  public:
    explicit SizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ign, &old_action);
        rlimit lim = old_limit;
        lim.rlim_cur = bytes;
        ok = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~SizeLimit() { lift(); }
    void lift() {
        if (lifted) return;
        lifted = true;
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        ::sigaction(SIGXFSZ, &old_action, nullptr);
    }
    bool ok = false;

  private:
    rlimit old_limit{};
    struct sigaction old_action {};
    bool lifted = false;
};

class FullDisk : public Files, public ::testing::WithParamInterface<const char*> {};

// While the limit holds, a file keeps a line only if the whole line fits below the limit; a
// line that would cross it is cut back (nothing of it stays), and so is every line after it
// that does not fit. Once the limit is raised, every line is kept again.
TEST_P(FullDisk, ShortWritesAreCutBackAndLinesResume) {
    const std::string name = GetParam();
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    outcome ref = reference(counts);

    // The limit lies 5 bytes above the size of `name` when the fault begins: its next line
    // (always longer than 5 bytes) is written in part by the kernel, which the program must
    // undo. The other files meet the same limit at their own sizes.
    std::unique_ptr<SizeLimit> limit;
    rlim_t bytes = 0;
    std::map<std::string, std::uintmax_t> size_at_on;
    auto on = [&] {
        for (const char* f : report_files) size_at_on[f] = std::filesystem::file_size(f);
        bytes = static_cast<rlim_t>(size_at_on[name] + 5);
        limit = std::make_unique<SizeLimit>(bytes);
        ASSERT_TRUE(limit->ok) << "cannot set a file size limit";
    };
    auto off = [&] { limit->lift(); };
    outcome got = run(on, off);

    for (const char* f : report_files) {
        SCOPED_TRACE(f);
        // Which reference lines fit: the file grows only by whole lines that end at or below
        // the limit.
        const auto& all = ref.files.at(f);
        const std::size_t first = counts.at(f).first, last = counts.at(f).second;
        std::vector<std::string> want(all.begin(), all.begin() + static_cast<long>(first));
        std::uintmax_t size = size_at_on[f];
        for (std::size_t i = first; i < last; ++i) {
            if (size + all[i].size() + 1 <= bytes) {
                want.push_back(all[i]);
                size += all[i].size() + 1;
            }
        }
        want.insert(want.end(), all.begin() + static_cast<long>(last), all.end());
        EXPECT_EQ(got.files.at(f), want);
    }
    // The file the limit was set for lost every line of the stretch.
    EXPECT_EQ(got.files.at(name).size(), ref.files.at(name).size() - 4);
    // The reports, from the same fit rule. Here each second appends one line to each file, in
    // the order alltrafic.txt, zintr.txt, data.txt, estim.txt, so the i-th line of every file's
    // stretch falls in second fault_from + i. A file is reported at its first lost line, and
    // again at the first line kept after it, even within the stretch.
    std::vector<std::string> want_reports;
    std::map<std::string, std::uintmax_t> size = size_at_on;
    std::map<std::string, bool> failing;
    for (int i = 0; i < fault_to - fault_from; ++i) {
        for (const char* f : report_files) {
            const std::string& line =
                ref.files.at(f)[counts.at(f).first + static_cast<std::size_t>(i)];
            bool fits = size[f] + line.size() + 1 <= bytes;
            if (fits) size[f] += line.size() + 1;
            if (!fits && !failing[f]) want_reports.push_back(lost_line(f, "File too large"));
            if (fits && failing[f]) want_reports.push_back(back_line(f));
            failing[f] = !fits;
        }
    }
    for (const char* f : report_files)
        if (failing[f]) want_reports.push_back(back_line(f));
    EXPECT_EQ(reports(), want_reports);
    EXPECT_EQ(got.console, ref.console);
    EXPECT_EQ(got.capkeys, ref.capkeys);
    EXPECT_EQ(got.subcount, ref.subcount);
    EXPECT_EQ(got.trendcount, ref.trendcount);
}

INSTANTIATE_TEST_SUITE_P(EveryFile, FullDisk,
                         ::testing::Values("alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"),
                         [](const ::testing::TestParamInfo<const char*>& test) {
                             std::string n = test.param;
                             return n.substr(0, n.find('.'));
                         });

// Lines kept before the fault stay as they were: the program only ever appends, and a file
// that was unwritable for a while is not truncated when it comes back.
TEST_F(Files, EarlierRunsStayInFrontAfterAFault) {
    every_second_settings();
    {
        std::FILE* f = std::fopen("alltrafic.txt", "w");
        ASSERT_NE(f, nullptr);
        std::fputs("7 1 2\n", f);
        std::fclose(f);
    }
    const std::int64_t start = driven_now;
    traffic_second(start, 0);
    traffic_second(start, 1);
    {
        SizeLimit limit(static_cast<rlim_t>(std::filesystem::file_size("alltrafic.txt")));
        ASSERT_TRUE(limit.ok);
        traffic_second(start, 2);  // line "1 60 100" refused: EFBIG at the limit
    }
    traffic_second(start, 3);
    EXPECT_EQ(file_text("alltrafic.txt"), "7 1 2\n0 60 100\n2 60 100\n");
}

// A new file is readable by all and writable by its owner only, and the umask can take more.
TEST_F(Files, NewFilesAreCreatedWithMode0644UnderTheUmask) {
    struct row {
        mode_t umask_bits;
        mode_t mode;
    };
    for (const row r : {row{0, 0644}, row{022, 0644}, row{027, 0640}, row{077, 0600}}) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << r.umask_bits);
        std::filesystem::remove("alltrafic.txt");
        reset_state();
        every_second_settings();
        const mode_t old = ::umask(r.umask_bits);
        traffic_second(driven_now, 0);
        traffic_second(driven_now, 1);
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat("alltrafic.txt", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.mode);
    }
}

// Two stretches of one file: four reports in all, none for the lines in between, and nothing
// for the files that were never in the way.
TEST_F(Files, EveryStretchIsReportedWhenItBeginsAndWhenItEnds) {
    every_second_settings();
    const std::int64_t start = driven_now;
    int s = 0;
    for (int stretch = 0; stretch < 2; ++stretch) {
        for (int i = 0; i < 3; ++i) traffic_second(start, s++);
        std::filesystem::create_directory("aside");
        std::filesystem::rename("zintr.txt", "aside/zintr.txt");
        std::filesystem::create_directory("zintr.txt");
        for (int i = 0; i < 5; ++i) traffic_second(start, s++);
        std::filesystem::remove("zintr.txt");
        std::filesystem::rename("aside/zintr.txt", "zintr.txt");
        std::filesystem::remove("aside");
    }
    traffic_second(start, s++);
    const std::string lost = lost_line("zintr.txt", "Is a directory");
    const std::string back = back_line("zintr.txt");
    EXPECT_EQ(reports(), (std::vector<std::string>{lost, back, lost, back}));
    // Ticks at 1, 2, then 8..10 and 16: the ones at 3..7 and 11..15 fell in the stretches.
    std::vector<std::string> offsets;
    for (const auto& line : lines("zintr.txt")) offsets.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(offsets, (std::vector<std::string>{"1", "2", "8", "9", "10", "16"}));
}

}  // namespace
}  // namespace trafcast
