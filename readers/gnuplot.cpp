// gnuplot.cpp: running gnuplot for trafcast-plot, in a private temporary directory of fixed
// file names, and reading back what it said.
#include "readers/gnuplot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace trafcast::readers {

namespace {

// The temporary directory, for a removal that allocates nothing when memory has run out.
char temp_path[4096];
const char* const temp_files[] = {"persec.dat",  "chunks.dat",  "ind.dat",      "shift.dat",
                                  "errors.dat",  "history.dat", "forecast.dat", "plot.gp",
                                  "gnuplot.log", "out.png"};

// The last `limit` bytes of a file at most (gnuplot's messages), empty when it cannot be read.
std::string read_tail(const std::string& path, std::size_t limit) {
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        const long keep = static_cast<long>(limit);
        std::fseek(f, size > keep ? size - keep : 0, SEEK_SET);
    }
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// The last non-empty line of gnuplot's messages: its error, when it failed.
std::string last_message(const std::string& dir) {
    const std::string log = read_tail(dir + "/gnuplot.log", 65536);
    std::string last, line;
    for (char c : log) {
        if (c == '\n') {
            if (line.find_first_not_of(" \t\r^") != std::string::npos) last = line;
            line.clear();
        } else {
            line += c;
        }
    }
    if (line.find_first_not_of(" \t\r^") != std::string::npos) last = line;
    return last.empty() ? std::string("no message") : last;
}

// Whether the listing of `set terminal` names the terminal: a line that starts with its name.
bool has_terminal(const std::string& listing, const std::string& name) {
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::size_t word = listing.find_first_not_of(" \t", start);
        if (word < end && listing.compare(word, name.size(), name) == 0) {
            const std::size_t after = word + name.size();
            if (after == end || listing[after] == ' ' || listing[after] == '\t') return true;
        }
        start = end + 1;
    }
    return false;
}

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace

void remove_temp_dir() {
    if (!temp_path[0]) return;
    char name[sizeof temp_path + 32];
    for (const char* file : temp_files)
        if (std::snprintf(name, sizeof name, "%s/%s", temp_path, file) <
            static_cast<int>(sizeof name))
            unlink(name);
    rmdir(temp_path);
}

temp_dir::~temp_dir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    temp_path[0] = '\0';
}

namespace {

// Runs gnuplot with `args` inside `dir`, standard input from /dev/null, standard output and
// standard error into dir/gnuplot.log. Returns the exit status, or -1 with `error` set when
// gnuplot could not be started.
int run_gnuplot(const std::string& dir, const std::vector<std::string>& args, std::string& error) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot start gnuplot: ") + std::strerror(errno);
        return -1;
    }
    std::vector<char*> argv;
    static char name[] = "gnuplot";
    argv.push_back(name);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start gnuplot: ") + std::strerror(errno);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // gnuplot may not check its writes: a file size limit ends it rather than leaving a
        // truncated image behind a status of 0.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        int err = 0;
        if (chdir(dir.c_str()) != 0) {
            err = errno;
        } else {
            const int in = open("/dev/null", O_RDONLY);
            const int log = open("gnuplot.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
                err = errno;
            } else {
                execvp("gnuplot", argv.data());
                err = errno;
            }
        }
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int child_errno = 0;
    ssize_t got;
    do {
        got = read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        error = child_errno == ENOENT
                    ? std::string("gnuplot not found (install gnuplot-nox)")
                    : std::string("cannot start gnuplot: ") + std::strerror(child_errno);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

bool make_temp_dir(temp_dir& tmp, std::string& error) {
    char tmpl[4096];
    const char* base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    if (std::snprintf(tmpl, sizeof tmpl, "%s/trafcast-plot.XXXXXX", base) >=
        static_cast<int>(sizeof tmpl)) {
        error = "TMPDIR is too long";
        return false;
    }
    if (!mkdtemp(tmpl)) {
        error = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return false;
    }
    std::memcpy(temp_path, tmpl, sizeof temp_path);
    tmp.path = tmpl;
    return true;
}

// Which PNG terminal this gnuplot has: `cairo` tells whether it is pngcairo rather than png.
bool find_png_terminal(const std::string& dir, bool& cairo, std::string& error) {
    if (run_gnuplot(dir, {"-e", "set terminal"}, error) < 0) return false;
    const std::string terminals = read_tail(dir + "/gnuplot.log", 1 << 20);
    cairo = has_terminal(terminals, "pngcairo");
    if (!cairo && !has_terminal(terminals, "png")) {
        error = "this gnuplot has no PNG terminal";
        return false;
    }
    return true;
}

bool draw(const std::string& dir, const std::string& script, std::string& error) {
    if (!write_file(dir + "/plot.gp", script)) {
        error = "cannot write the plot script";
        return false;
    }
    const int status = run_gnuplot(dir, {"plot.gp"}, error);
    if (status < 0) return false;
    if (status != 0) {
        error = "gnuplot failed: " + last_message(dir);
        return false;
    }
    struct stat st {};
    if (stat((dir + "/out.png").c_str(), &st) != 0 || st.st_size == 0) {
        error = "gnuplot wrote no image: " + last_message(dir);
        return false;
    }
    return true;
}

}  // namespace trafcast::readers
