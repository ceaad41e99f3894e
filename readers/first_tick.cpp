// first_tick.cpp: when a run's first moving-average tick comes, from the settings a reader can
// know: those of a trafcast that writes into the directory (its command line), else chunkint as
// the chunks of zintr.txt give it.
#include "readers/first_tick.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <numeric>
#include <vector>

#include "accounting/output.h"
#include "readers/runs.h"

namespace trafcast::readers {

namespace {

namespace fs = std::filesystem;

// The offsets of the last run of one of DIR's files; empty when it has none or cannot be read.
std::vector<std::int32_t> last_run_offsets(const std::string& dir, file_kind kind) {
    std::vector<std::int32_t> offsets;
    file_reader f(kind);
    std::string error;
    if (!f.open(dir, error) || !f.scan(0, error) || !f.rewind(error)) return offsets;
    row r;
    while (f.next(r)) offsets.push_back(r.offset());
    return offsets;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Whether NAME is a station's address as trafcast names its directories: xx:xx:xx:xx:xx:xx.
bool station_name(const std::string& name) {
    if (name.size() != 17) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The arguments of process PID (from PROC/PID/cmdline), empty when it cannot be read.
std::vector<std::string> arguments(const fs::path& process) {
    std::vector<std::string> args;
    std::string all;
    if (!read_whole_file((process / "cmdline").string(), all)) return args;
    std::size_t from = 0;
    while (from < all.size()) {
        std::size_t nul = all.find('\0', from);
        if (nul == std::string::npos) nul = all.size();
        args.push_back(all.substr(from, nul - from));
        from = nul + 1;
    }
    return args;
}

// The directory a trafcast with ARGS writes into, working in CWD (empty when unknown), or ""
// when ARGS is no run of trafcast's (another program, --stations, --help, too few arguments).
std::string written_directory(const std::vector<std::string>& args, const std::string& cwd,
                              std::int32_t setting[5]) {
    if (args.size() < 7) return "";
    const std::string program = fs::path(args[0]).filename().string();
    if (program != "trafcast" && program != "trafcast-replay") return "";
    // Options come before IFACE (or FILE) and the five settings, which end the command line and
    // are read as trafcast reads them (atoi).
    for (const std::string& a : args)
        if (a == "--stations" || a == "--help" || a == "-h" || a == "--version") return "";
    const std::size_t positional = args.size() - 6;
    std::string dir;
    bool have_dir = false;
    for (std::size_t i = 1; i < positional; ++i) {
        const std::string& a = args[i];
        if (a == "--dir" && i + 1 < positional) {
            dir = args[++i];
            have_dir = true;
        } else if (a.rfind("--dir=", 0) == 0) {
            dir = a.substr(6);
            have_dir = true;
        }
    }
    for (std::size_t k = 0; k < 5; ++k)
        setting[k] = static_cast<std::int32_t>(std::atoi(args[positional + 1 + k].c_str()));
    if (!have_dir) return cwd;
    if (!dir.empty() && dir[0] == '/') return dir;
    return cwd.empty() ? "" : (fs::path(cwd) / dir).string();
}

}  // namespace

waiting_run look_at_waiting_run(const std::string& dir, const std::string& proc) {
    waiting_run run;
    if (const auto seconds = last_run_offsets(dir, file_kind::alltrafic); !seconds.empty()) {
        run.seconds = true;
        run.last_second = seconds.back();
    }
    // Each chunk's key is a multiple of chunkint (a tick that came late keeps the key of its
    // chunk), and the first chunk tick is at chunkint itself unless its second was quiet: the
    // greatest common divisor of the keys is chunkint, or a multiple of it when every chunk
    // so far came late.
    if (const auto chunks = last_run_offsets(dir, file_kind::zintr); !chunks.empty()) {
        std::int32_t g = 0;
        for (std::int32_t key : chunks) g = std::gcd(g, key);
        if (g > 0) {
            run.chunks = true;
            run.chunkint = g;
        }
    }
    // A directory of one station of several is DIR/xx:xx:xx:xx:xx:xx of the run's directory.
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    const std::string parent =
        station_name(absolute.filename().string()) ? absolute.parent_path().string() : "";
    fs::directory_iterator it(proc, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<std::string> args = arguments(it->path());
        std::error_code link_error;
        const std::string cwd = fs::read_symlink(it->path() / "cwd", link_error).string();
        std::int32_t setting[5] = {};
        const std::string written = written_directory(args, cwd, setting);
        if (written.empty()) continue;
        if (!same_file(written, dir) && (parent.empty() || !same_file(written, parent))) continue;
        run.settings = true;
        for (int k = 0; k < 5; ++k) run.setting[k] = setting[k];
        run.writer = fs::path(args[0]).filename().string() + " (pid " + pid + ")";
        break;
    }
    return run;
}

std::string format_waiting_run(const std::string& dir, const waiting_run& run) {
    std::string out = "no verdict yet: " + dir + " has no moving-average tick (" +
                      file_name(file_kind::estim) + " has no line), so nothing to score\n";
    char buf[512];
    if (run.settings) {
        const std::int64_t first =
            static_cast<std::int64_t>(run.setting[0]) * static_cast<std::int64_t>(run.setting[1]);
        std::snprintf(buf, sizeof buf,
                      "the first comes chunkint × mavgint seconds after the first counted frame: "
                      "%d × %d = %lld s, by the settings %d %d %d %d %d of %s, which writes "
                      "there\n",
                      run.setting[0], run.setting[1], static_cast<long long>(first), run.setting[0],
                      run.setting[1], run.setting[2], run.setting[3], run.setting[4],
                      run.writer.c_str());
    } else if (run.chunks) {
        std::snprintf(buf, sizeof buf,
                      "the first comes chunkint × mavgint seconds after the first counted frame: "
                      "%d × mavgint s (chunkint %d by the chunk keys of %s; mavgint is the second "
                      "of trafcast's five settings)\n",
                      run.chunkint, run.chunkint, file_name(file_kind::zintr));
    } else {
        std::snprintf(buf, sizeof buf,
                      "the first comes chunkint × mavgint seconds after the first counted frame "
                      "(the first two of trafcast's five settings; no trafcast writing there was "
                      "found, and %s has no chunk yet)\n",
                      file_name(file_kind::zintr));
    }
    out += buf;
    if (run.seconds)
        std::snprintf(buf, sizeof buf, "frames are counted up to second %d of the run (%s)\n",
                      run.last_second, file_name(file_kind::alltrafic));
    else
        std::snprintf(buf, sizeof buf, "no frame is counted yet (no second in %s)\n",
                      file_name(file_kind::alltrafic));
    out += buf;
    return out;
}

}  // namespace trafcast::readers
