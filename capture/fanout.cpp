// fanout.cpp: one capture, several stations. The frames are classified by station into one
// batch per station, written to that station's replay run as a classic pcap stream, one write
// per delivery; the runs' metrics files are merged into the one the user named.
#include "capture/fanout.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "accounting/output.h"
#include "capture/classify.h"
#include "capture/drain.h"
#include "capture/metrics_merge.h"
#include "capture/settings.h"
#include "listeners/metrics.h"

namespace trafcast {
namespace {

struct station_run {
    std::uint8_t mac[6];
    std::uint64_t key = 0;  // the address as a number, as key_of makes it
    std::string name;       // the address as text, also its directory's name
    pid_t pid = -1;
    int fd = -1;                       // the write end of its pipe, -1 once closed
    std::vector<unsigned char> batch;  // frames of the current delivery, as pcap records
    std::size_t used = 0;              // bytes of `batch` in use
    std::uint32_t last_second = 0;     // of the latest frame it was given
    std::string metrics;               // its own metrics file, or empty
    bool ended = false;                // waited for
    int status = 0;                    // as waitpid gives it, once ended
    bool early = false;                // ended while the capture went on
};

std::vector<station_run> runs;
std::string private_dir;
// What the runs' metrics files were at the last merge, to merge only after a change.
std::vector<std::string> metrics_seen;
bool merge_failing = false;
std::timespec last_check{};
// The latest frame of the capture, whoever's it was: the clock of a run of one station.
pcap_pkthdr latest{};
bool any_frame = false;

void say(const char* format, const char* a, const char* b = "", const char* c = "") {
    std::fprintf(stderr, format, program_name, a, b, c);
}

// The classic pcap file header of the stream: the frames' time precision, Ethernet, and a
// snapshot length no frame can pass (a shorter one would make libpcap cut frames).
std::vector<unsigned char> stream_header(pcap_t* source) {
    const std::uint32_t magic =
        pcap_get_tstamp_precision(source) == PCAP_TSTAMP_PRECISION_NANO ? 0xa1b23c4du : 0xa1b2c3d4u;
    const std::uint16_t version[2] = {2, 4};
    const std::uint32_t rest[4] = {0, 0, 262144, DLT_EN10MB};
    std::vector<unsigned char> out(24);
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, version, 4);
    std::memcpy(out.data() + 8, rest, 16);
    return out;
}

// The six bytes of an address as one number, to compare an address in one step.
std::uint64_t key_of(const std::uint8_t* mac) {
    std::uint64_t key = 0;
    for (int i = 0; i < 6; ++i) key = key << 8 | mac[i];
    return key;
}

void add_bytes(station_run& run, const void* bytes, std::size_t n) {
    if (run.batch.size() < run.used + n) run.batch.resize(2 * (run.used + n));
    std::memcpy(run.batch.data() + run.used, bytes, n);
    run.used += n;
}

void add_record(station_run& run, const pcap_pkthdr* header, const u_char* bytes) {
    // The stream's fields are 32 bits, as in every classic pcap file: seconds wrap in 2106.
    const std::uint32_t fields[4] = {static_cast<std::uint32_t>(header->ts.tv_sec),
                                     static_cast<std::uint32_t>(header->ts.tv_usec), header->caplen,
                                     header->len};
    add_bytes(run, fields, sizeof fields);
    add_bytes(run, bytes, header->caplen);
    run.last_second = fields[0];
}

// A run of one station reads its clock from every frame of the capture, the others' too, and
// at its end takes the latest frame's second into its metrics. A run that was not given the
// capture's latest frame gets a record of that time which no classifier counts: IPv4 by its
// type, so the run's filter passes it, but 14 bytes, shorter than a classifier reads.
void add_clock_records() {
    if (!any_frame) return;
    static const unsigned char clock_frame[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
    pcap_pkthdr clock = latest;
    clock.caplen = clock.len = sizeof clock_frame;
    for (station_run& run : runs)
        if (run.last_second != static_cast<std::uint32_t>(latest.ts.tv_sec))
            add_record(run, &clock, clock_frame);
}

// A frame changes a station's output when it is the station's (to or from it) or when its
// header length is refused, which every station's run reports; any other is ignored by the
// classifier of every run, so it goes to none.
void on_frame(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    ++frames_handed;
    latest = *header;
    any_frame = true;
    // Read as each station's classifier reads it: behind its tags, IPv6 only with --ipv6.
    const frame_size size = counted_size(bytes, header->caplen, header->len, chosen.ipv6);
    if (size.kind == frame_size::ignored) return;
    const bool everyone = size.kind != frame_size::counted;
    const std::uint64_t to = key_of(bytes), from = key_of(bytes + 6);
    for (station_run& run : runs)
        if (everyone || run.key == to || run.key == from) add_record(run, header, bytes);
}

// Writes every batch to its run; false when a run can take no more (it has ended).
bool deliver() {
    bool all = true;
    for (station_run& run : runs) {
        if (run.used == 0) continue;
        std::size_t done = 0;
        if (run.fd >= 0 && write_fully(run.fd, reinterpret_cast<const char*>(run.batch.data()),
                                       run.used, done) != 0) {
            ::close(run.fd);
            run.fd = -1;
            run.early = true;
        }
        if (run.fd < 0) all = false;
        run.used = 0;
    }
    return all;
}

// Whether every run is still going; a run that ended by itself is noted.
bool all_running() {
    bool all = true;
    for (station_run& run : runs) {
        if (run.ended) {
            all = false;
            continue;
        }
        int status = 0;
        if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
            run.ended = run.early = true;
            run.status = status;
            all = false;
        }
    }
    return all;
}

// A file's bytes; empty when it cannot be read.
std::string read_whole(const std::string& path) {
    std::string text;
    (void)read_whole_file(path, text);
    return text;
}

// A file's identity and change time: a run replaces its file by renaming a new one over it.
std::string signature(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size);
}

// Merges the runs' metrics files into the user's, when one of them has changed.
void merge_metrics() {
    if (!chosen.metrics) return;
    std::vector<std::string> seen, texts;
    for (const station_run& run : runs) {
        seen.push_back(signature(run.metrics));
        if (!seen.back().empty()) texts.push_back(read_whole(run.metrics));
    }
    if (seen == metrics_seen) return;
    metrics_seen = seen;
    std::string reason;
    const bool ok = replace_file(chosen.metrics, merge_metrics_texts(texts), reason);
    if (!ok && !merge_failing)
        say("%s: cannot write the metrics file %s: %s; it is not updated until it can be "
            "written\n",
            chosen.metrics, reason.c_str());
    else if (ok && merge_failing)
        say("%s: can write the metrics file %s again\n", chosen.metrics);
    merge_failing = !ok;
}

// Once a second: whether every run still goes, and the metrics merged.
bool once_a_second() {
    std::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec == last_check.tv_sec) return true;
    last_check = now;
    merge_metrics();
    return all_running();
}

// Runs `argv` with its standard input from `in`; the child ignores SIGINT and SIGTERM, which
// the parent hands on by closing its input, so that it finishes what it was given.
pid_t start_run(char* const argv[], int in) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::dup2(in, 0);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    ::execv(argv[0], argv);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", program_name, argv[0], std::strerror(errno));
    ::_exit(127);
}

// The directory of the history named, with its slash ("" for the working directory): each
// station's history goes into a directory of that station's name there.
std::string history_dir() {
    const std::string& path = chosen.history.path;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string program_beside(const char* name) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + name;
}

bool start_station_runs(pcap_t* source, const char* program, const char* label,
                        char* const settings[5]) {
    if (::access(program, X_OK) != 0) {
        say("%s: cannot run %s: %s\n", program, std::strerror(errno));
        return false;
    }
    const std::string base = std::string(chosen.dir ? chosen.dir : ".") + "/";
    if (chosen.metrics) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trafcast-stations.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            say("%s: cannot make a private directory %s: %s\n", pattern.c_str(),
                std::strerror(errno));
            return false;
        }
        private_dir = pattern;
    }
    // The capture stays the parent's alone.
    if (pcap_fileno(source) >= 0) ::fcntl(pcap_fileno(source), F_SETFD, FD_CLOEXEC);
    // Every station's directory first (and its history's, beside the history named), so that
    // nothing is started for a command that fails.
    std::vector<std::string> dirs;
    for (const auto& mac : chosen.stations) {
        dirs.push_back(base + mac_text(mac.data()));
        if (!chosen.history.path.empty()) dirs.push_back(history_dir() + mac_text(mac.data()));
    }
    for (const std::string& dir : dirs) {
        struct stat st {};
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            say("%s: cannot make the directory %s: %s\n", dir.c_str(), std::strerror(errno));
            return false;
        }
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::access(dir.c_str(), W_OK | X_OK) != 0) {
            say("%s: cannot write the files in %s: %s\n", dir.c_str(),
                std::strerror(S_ISDIR(st.st_mode) || errno != EEXIST ? errno : ENOTDIR));
            return false;
        }
    }
    const std::vector<unsigned char> header = stream_header(source);
    for (const auto& mac : chosen.stations) {
        station_run run;
        std::memcpy(run.mac, mac.data(), 6);
        run.name = mac_text(run.mac);
        const std::string dir = base + run.name;
        std::vector<std::string> args = {program, "--mac", run.name, "--dir", dir};
        if (chosen.max_size_text) args.insert(args.end(), {"--max-size", chosen.max_size_text});
        if (chosen.ipv6) args.emplace_back("--ipv6");
        if (!chosen.history.path.empty()) {
            // Each station's history (and its forecasts) in a directory of its own beside the
            // history named, which may be on flash while the files are in RAM.
            const history_options& h = chosen.history;
            const std::size_t slash = h.path.rfind('/');
            const std::string name = slash == std::string::npos ? h.path : h.path.substr(slash + 1);
            args.insert(args.end(),
                        {"--history", history_dir() + run.name + "/" + name, "--save-interval",
                         std::to_string(h.save_interval), "--history-days", std::to_string(h.days),
                         "--period-start", std::to_string(h.forecasts.period_start)});
            if (h.forecasts.quota != 0)
                args.insert(args.end(),
                            {"--quota", std::to_string(h.forecasts.quota), "--quota-direction",
                             forecast::direction_name(h.forecasts.quota_direction)});
        }
        if (chosen.metrics) {
            run.metrics = private_dir + "/" + run.name + ".prom";
            args.insert(args.end(), {"--metrics", run.metrics, "--interface", label});
        }
        args.emplace_back("-");
        for (int i = 0; i < 5; ++i) args.emplace_back(settings[i]);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            say("%s: cannot make a pipe for station %s: %s\n", run.name.c_str(),
                std::strerror(errno));
            return false;
        }
        // Room for bursts while the run is busy (best effort: the default is 64 KiB).
        (void)::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        run.pid = start_run(argv.data(), ends[0]);
        ::close(ends[0]);
        if (run.pid < 0) {
            say("%s: cannot start the run of station %s: %s\n", run.name.c_str(),
                std::strerror(errno));
            ::close(ends[1]);
            return false;
        }
        run.fd = ends[1];
        run.key = key_of(run.mac);
        add_bytes(run, header.data(), header.size());
        runs.push_back(std::move(run));
    }
    return deliver();
}

int fan_out(pcap_t* source, int per_dispatch, const std::atomic<bool>* go_on, int drain_ms) {
    const bool file = pcap_file(source) != nullptr;
    while (go_on == nullptr || go_on->load()) {
        const int n = pcap_dispatch(source, per_dispatch, on_frame, nullptr);
        const bool last = n == PCAP_ERROR || n == PCAP_ERROR_BREAK || (file && n == 0) ||
                          (go_on != nullptr && !go_on->load());
        // A quit keeps what arrived before it, as with one station.
        if (last && n != PCAP_ERROR && !file && drain_ms >= 0)
            drain_capture(source, drain_ms, on_frame);
        if (last) add_clock_records();
        if (!deliver() || last) return n == PCAP_ERROR ? PCAP_ERROR : 0;
        if (!once_a_second()) break;
    }
    add_clock_records();
    deliver();
    return 0;
}

int end_station_runs() {
    for (station_run& run : runs) {
        if (run.fd >= 0) ::close(run.fd);
        run.fd = -1;
    }
    int result = 0;
    for (station_run& run : runs) {
        while (!run.ended) {
            int status = 0;
            const pid_t got = ::waitpid(run.pid, &status, 0);
            if (got == run.pid || (got < 0 && errno != EINTR)) {
                run.ended = true;
                run.status = got == run.pid ? status : 0;
            }
        }
        const bool clean = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
        if (clean && !run.early) continue;
        result = 1;
        if (WIFSIGNALED(run.status))
            say("%s: station %s: its run was killed by signal %s\n", run.name.c_str(),
                std::to_string(WTERMSIG(run.status)).c_str());
        else if (!clean)
            say("%s: station %s: its run failed with status %s\n", run.name.c_str(),
                std::to_string(WEXITSTATUS(run.status)).c_str());
        else
            say("%s: station %s: its run ended before its frames did\n", run.name.c_str());
    }
    metrics_seen.clear();
    merge_metrics();
    for (const station_run& run : runs)
        if (!run.metrics.empty()) ::unlink(run.metrics.c_str());
    if (!private_dir.empty()) ::rmdir(private_dir.c_str());
    runs.clear();
    return result;
}

}  // namespace trafcast
