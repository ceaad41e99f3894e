// files_test.cpp: report files that cannot be written. A line that cannot be written is lost
// alone: no partial line is left in the file, the lines after it are whole, the series and the
// console go on as if nothing had happened, and lines come again once the file can be written.
//
// Every case runs the same traffic twice: once in a directory where every file can be written
// (the reference) and once with a fault on one file for a stretch of the run. The faulty file
// must hold exactly the reference lines outside that stretch; everything else must match.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using testing::driven_now;

const char* const report_files[] = {"alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"};

// Every setting 1: each second with traffic closes a second and fires all three ticks, so from
// offset 1 on every second appends one line to each of the four files.
void every_second_settings() {
    chunkint = mavgint = stochint = stochintd = bollint = 1;
}

// One second of traffic: an upload of 100 bytes (the first counted frame of the second, so it
// closes the previous one) and a download of 60 bytes.
void traffic_second(std::int64_t start, int offset) {
    driven_now = start + offset;
    packet_save(100, true);
    packet_save(60, false);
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

class Files : public testing::Pipeline {
  protected:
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
        for (const auto& [key, rec] : capdata) out.capkeys.emplace_back(key, rec.upl);
        out.subcount = subcapdata.size();
        out.trendcount = trenddata.size();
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
};

// Sanity of the traffic itself, from the counting rules: every closed second holds its own
// download of 60, its own upload of 100 and the upload of 100 that opened the next second.
TEST_F(Files, ReferenceTrafficGivesOneLinePerSecondInEveryFile) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    outcome ref = reference(counts);
    const auto& all = ref.files.at("alltrafic.txt");
    ASSERT_EQ(all.size(), static_cast<std::size_t>(seconds - 1));
    for (int s = 0; s < seconds - 1; ++s) EXPECT_EQ(all[s], std::to_string(s) + " 60 200");
    // Chunk, stochastic and moving-average ticks at offsets 1..11.
    EXPECT_EQ(ref.files.at("zintr.txt").size(), static_cast<std::size_t>(seconds - 1));
    EXPECT_EQ(ref.files.at("data.txt").size(), static_cast<std::size_t>(seconds - 1));
    EXPECT_EQ(ref.files.at("estim.txt").size(), static_cast<std::size_t>(seconds - 1));
    for (const char* f : report_files)
        EXPECT_EQ(counts[f].second - counts[f].first, static_cast<std::size_t>(4)) << f;
}

// A file that cannot be opened (its name is a directory) or cannot be written (its name leads
// to /dev/full, which refuses every write with "no space left").
enum class blocker { directory, device_full };

struct blocked_case {
    const char* file;
    blocker how;
};

class BlockedFile : public Files, public ::testing::WithParamInterface<blocked_case> {};

TEST_P(BlockedFile, LinesWrittenMeanwhileAreLostAloneAndResume) {
    const char* file = GetParam().file;
    const blocker how = GetParam().how;
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    outcome ref = reference(counts);

    const std::string name = file;
    const std::string aside = name + ".aside";
    auto on = [&] {
        // The lines written so far are set aside and brought back afterwards, so the file
        // can be compared as a whole.
        std::filesystem::rename(name, aside);
        if (how == blocker::directory) {
            std::filesystem::create_directory(name);
        } else {
            ASSERT_TRUE(std::filesystem::exists("/dev/full")) << "no /dev/full on this machine";
            std::filesystem::create_symlink("/dev/full", name);
        }
    };
    auto off = [&] {
        std::filesystem::remove(name);  // the directory (empty) or the symlink
        std::filesystem::rename(aside, name);
    };
    outcome got = run(on, off);
    expect_lost_alone(ref, got, name, counts.at(name));
}

std::string blocked_name(const ::testing::TestParamInfo<blocked_case>& info) {
    std::string n = info.param.file;
    n = n.substr(0, n.find('.'));
    return n + (info.param.how == blocker::directory ? "_directory" : "_devfull");
}

INSTANTIATE_TEST_SUITE_P(EveryFile, BlockedFile,
                         ::testing::Values(blocked_case{"alltrafic.txt", blocker::directory},
                                           blocked_case{"zintr.txt", blocker::directory},
                                           blocked_case{"data.txt", blocker::directory},
                                           blocked_case{"estim.txt", blocker::directory},
                                           blocked_case{"alltrafic.txt", blocker::device_full},
                                           blocked_case{"zintr.txt", blocker::device_full},
                                           blocked_case{"data.txt", blocker::device_full},
                                           blocked_case{"estim.txt", blocker::device_full}),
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
        bytes = size_at_on[name] + 5;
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
    EXPECT_EQ(got.console, ref.console);
    EXPECT_EQ(got.capkeys, ref.capkeys);
    EXPECT_EQ(got.subcount, ref.subcount);
    EXPECT_EQ(got.trendcount, ref.trendcount);
}

INSTANTIATE_TEST_SUITE_P(EveryFile, FullDisk,
                         ::testing::Values("alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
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
        SizeLimit limit(std::filesystem::file_size("alltrafic.txt"));
        ASSERT_TRUE(limit.ok);
        traffic_second(start, 2);  // line "1 60 200" refused: EFBIG at the limit
    }
    traffic_second(start, 3);
    EXPECT_EQ(file_text("alltrafic.txt"), "7 1 2\n0 60 200\n2 60 200\n");
}

}  // namespace
}  // namespace trafcast
