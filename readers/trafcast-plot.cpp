// trafcast-plot: one PNG dashboard of a run, drawn with gnuplot from the four files trafcast
// leaves in its working directory. Four panels: per-second traffic; chunk means with the SMA,
// EMA and Bollinger bands; the final estimate beside the SMA it predicted (two ticks later); the
// percent errors of every method.
//
// usage: trafcast-plot [OPTIONS] [--] [DIR]
//
// gnuplot runs in a private temporary directory with a script and data files of fixed names, so
// no path or other text from the command line ever enters the script or a shell; the image is
// then copied next to its destination and renamed over it, or written into a FIFO or device.
// The files are streamed (readers/runs.h): only the points drawn are ever held.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "readers/cli.h"
#include "readers/runs.h"

namespace {

using namespace trafcast::readers;

const char* const usage_text =
    "usage: trafcast-plot [-o FILE.png] [--run N] [--] [DIR]\n"
    "Draws one PNG dashboard of a run with gnuplot from the four files trafcast wrote in DIR\n"
    "(default: the current directory): alltrafic.txt, zintr.txt, data.txt and estim.txt. Four\n"
    "panels: per-second traffic; chunk means with SMA, EMA and Bollinger bands; the final\n"
    "estimate beside the SMA it predicted two ticks later; the percent errors of each method.\n"
    "A panel of more than 4000 lines draws the largest value of each group of lines.\n"
    "\n"
    "A run starts where an offset does not grow (a new process, or the clock set back); the\n"
    "n-th run of one file goes with the n-th run of the others.\n"
    "\n"
    "options:\n"
    "  -o FILE        the image (default DIR/trafcast.png); a missing or regular file is\n"
    "                 replaced whole, a FIFO or character device (/dev/stdout) is written into,\n"
    "                 anything else (a directory, a read-only file, a symbolic link to a file\n"
    "                 or to nothing, a block device) is refused\n"
    "  --run N        draw the N-th run (from 1; default: the last)\n"
    "  --             end of options: the next argument is the directory\n"
    "  -h, --help     this text\n"
    "  --version      the program's version\n"
    "\n"
    "exit status: 0 when the image is written; 1 on any error (gnuplot missing or failing, a\n"
    "file that cannot be read, no such run, a refused -o target, bad arguments, memory\n"
    "exhausted), with one line on standard error. Notes (skipped lines, files holding different\n"
    "numbers of runs) follow on standard error once the image is written.\n";

const char* const program = "trafcast-plot";

int fail(const std::string& message) {
    return trafcast::readers::fail(program, message);
}

// The temporary directory, for a removal that allocates nothing when memory has run out.
char temp_path[4096];
const char* const temp_files[] = {"persec.dat", "chunks.dat", "ind.dat",     "shift.dat",
                                  "errors.dat", "plot.gp",    "gnuplot.log", "out.png"};

void remove_temp_dir() {
    if (!temp_path[0]) return;
    char name[sizeof temp_path + 32];
    for (const char* file : temp_files)
        if (std::snprintf(name, sizeof name, "%s/%s", temp_path, file) <
            static_cast<int>(sizeof name))
            unlink(name);
    rmdir(temp_path);
}

// Removes the temporary directory on every way out.
struct temp_dir {
    std::string path;
    ~temp_dir() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        temp_path[0] = '\0';
    }
};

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
        std::signal(SIGPIPE, SIG_DFL);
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

std::string num(double v) {
    if (!std::isfinite(v)) return "NaN";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// An error for the logarithmic panel: clipped at 0.01 below, undefined when inf or nan.
double log_point(double e) {
    if (!std::isfinite(e)) return std::numeric_limits<double>::quiet_NaN();
    return std::max(std::fabs(e), 0.01);
}

const char* const upload_colour = "#1f77b4";
const char* const download_colour = "#d62728";

// A panel without data: its title and a note in the middle, so the other panels still show.
std::string empty_panel(const std::string& title) {
    return "set title \"" + title +
           "\"\n"
           "unset key\n"
           "set xrange [0:1]\nset yrange [0:1]\nunset xtics\nunset ytics\n"
           "set label 1 \"no data in this run\" at graph 0.5, 0.5 center\n"
           "plot 2 notitle\n"
           "unset label 1\nset xtics\nset ytics\nset xrange [*:*]\nset yrange [*:*]\nset key\n";
}

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

// Most points a panel draws: a panel is some 700 pixels wide, and gnuplot stays quick.
constexpr std::size_t max_points = 4000;

// Lines per point when a panel has `lines` lines: 1 up to max_points, then enough that no more
// than max_points points remain.
std::size_t group_size(std::size_t lines) {
    return lines <= max_points ? 1 : (lines + max_points - 1) / max_points;
}

// One data file of a panel, written as the lines come: each point is a group of `group`
// consecutive lines, at the first line's offset, each column the largest value of the group
// (the smallest for the columns marked low); NaN (left out by gnuplot) only when every value of
// the group is. With a group of 1 every line is a point of its own.
class points_file {
  public:
    points_file(std::size_t group, std::vector<bool> low) : group_(group), low_(std::move(low)) {}
    ~points_file() {
        if (f_) std::fclose(f_);
    }
    bool open(const std::string& path) {
        f_ = std::fopen(path.c_str(), "wb");
        return f_ != nullptr;
    }
    void add(double x, const std::vector<double>& values) {
        if (in_group_ == 0) {
            x_ = x;
            columns_ = values;
        } else {
            for (std::size_t c = 0; c < values.size(); ++c) {
                double& have = columns_[c];
                const double v = values[c];
                if (std::isnan(v)) continue;
                if (std::isnan(have) || (low_[c] ? v < have : v > have)) have = v;
            }
        }
        if (++in_group_ == group_) flush();
    }
    // Writes the last, partial group and closes the file; false when writing failed.
    bool close() {
        flush();
        const bool ok = std::ferror(f_) == 0;
        const bool closed = std::fclose(f_) == 0;
        f_ = nullptr;
        return ok && closed;
    }

  private:
    void flush() {
        if (in_group_ == 0) return;
        std::string line = num(x_);
        for (double v : columns_) line += " " + num(v);
        line += "\n";
        std::fputs(line.c_str(), f_);
        in_group_ = 0;
    }
    std::FILE* f_ = nullptr;
    std::size_t group_;
    std::vector<bool> low_;
    std::size_t in_group_ = 0;
    double x_ = 0;
    std::vector<double> columns_;
};

// Copies the file `from` into the open descriptor `to`; false with errno set when that fails.
bool copy_into(const std::string& from, int to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buf[65536];
    bool ok = true;
    while (ok) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    const int saved = errno;
    close(in);
    errno = saved;
    return ok;
}

// Copies `from` to a new file beside `to` and renames it over `to`, so a reader of `to` sees the
// old image or the new one, never a part.
bool replace_file(const std::string& from, const std::string& to, std::string& error) {
    std::string tmpl = to + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        return false;
    }
    const bool written = copy_into(from, fd);
    const int write_errno = errno;
    // mkstemp makes the file private; give it the mode a newly created file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    if (close(fd) != 0 || !written) {
        error = "cannot write " + to + ": " + std::strerror(written ? errno : write_errno);
        unlink(name.data());
        return false;
    }
    if (rename(name.data(), to.c_str()) != 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        unlink(name.data());
        return false;
    }
    return true;
}

// Puts the image at `from` in place at `to`. A missing or regular file is replaced whole; what
// else may stand at `to` is never replaced: a FIFO with a reader or a character device
// (/dev/stdout, /dev/null, a terminal) is written into, and the rest is refused, so that no
// device, directory or symbolic link becomes a PNG file and no link leads the image elsewhere.
bool install_image(const std::string& from, const std::string& to, std::string& error) {
    const std::string refused = "cannot write " + to + ": ";
    struct stat st {};
    if (lstat(to.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = refused + std::strerror(errno);
            return false;
        }
        return replace_file(from, to, error);
    }
    if (S_ISREG(st.st_mode)) {
        if (access(to.c_str(), W_OK) != 0) {
            error = refused + std::strerror(errno);
            return false;
        }
        if ((st.st_mode & 0222) == 0) {
            error = refused + "the file is read-only";
            return false;
        }
        return replace_file(from, to, error);
    }
    if (S_ISDIR(st.st_mode)) {
        error = refused + std::strerror(EISDIR);
        return false;
    }
    // Not blocking: a FIFO that no process reads is refused at once.
    const int fd = open(to.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENXIO && S_ISFIFO(st.st_mode))
            error = refused + "a FIFO that no process reads";
        else if (err == ENOENT && S_ISLNK(st.st_mode))
            error = refused + "a symbolic link to nothing";
        else
            error = refused + std::strerror(err);
        return false;
    }
    struct stat target {};
    struct stat out {};
    bool ok = fstat(fd, &target) == 0;
    if (ok && !S_ISFIFO(target.st_mode) && !S_ISCHR(target.st_mode)) {
        // A regular file through a symbolic link is written only when it is this program's own
        // standard output (-o /dev/stdout > FILE): the shell opened it for the user.
        const bool own_output = S_ISREG(target.st_mode) && fstat(1, &out) == 0 &&
                                out.st_dev == target.st_dev && out.st_ino == target.st_ino;
        if (!own_output) {
            error = refused + (S_ISREG(target.st_mode)
                                   ? "a symbolic link to a file (name the file itself)"
                                   : "neither a file, a FIFO nor a character device");
            close(fd);
            return false;
        }
    }
    if (!ok) {
        error = refused + std::strerror(errno);
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ok = copy_into(from, fd);
    const int write_errno = errno;
    if (close(fd) != 0 && ok) {
        error = refused + std::strerror(errno);
        return false;
    }
    if (!ok) error = refused + std::strerror(write_errno);
    return ok;
}

// The four files of a directory, in the order of the panels.
struct run_files {
    file_reader persec{file_kind::alltrafic}, chunks{file_kind::zintr}, ind{file_kind::data},
        est{file_kind::estim};
    file_reader* const all[4] = {&persec, &chunks, &ind, &est};
};

// The run to draw, out of how many, and the notes to show once the image is there.
struct run_choice {
    std::size_t wanted = 0, total = 0;
    std::string notes;
};

// Opens and scans the four files of DIR and chooses run `asked` (0: the last) in each. False
// with `error` set when a file cannot be read or holds no such run.
bool choose_run(const std::string& dir, std::size_t asked, run_files& files, run_choice& choice,
                std::string& error) {
    for (file_reader* f : files.all)
        if (!f->open(dir, error) || !f->scan(asked, error)) return false;
    std::size_t& total = choice.total;
    for (const file_reader* f : files.all) total = std::max(total, f->runs());
    // Notes are shown once the image is there, so an error stays a single line.
    for (const file_reader* f : files.all) {
        const std::size_t bad = f->malformed(), runs = f->runs();
        if (bad)
            choice.notes += "trafcast-plot: note: skipped " + std::to_string(bad) +
                            " malformed line" + (bad == 1 ? "" : "s") + " of " +
                            file_name(f->kind()) + "\n";
        if (runs != total)
            choice.notes += std::string("trafcast-plot: note: ") + file_name(f->kind()) +
                            " holds " + std::to_string(runs) + " run" + (runs == 1 ? "" : "s") +
                            ", another file " + std::to_string(total) +
                            "; runs are paired in file order\n";
    }
    if (total == 0) {
        error = "no data in " + dir;
        return false;
    }
    choice.wanted = asked ? asked : total;
    if (choice.wanted > total) {
        error = "no run " + std::to_string(choice.wanted) + ": the files hold " +
                std::to_string(total) + " run" + (total == 1 ? "" : "s");
        return false;
    }
    // Each file chose its own last run; it is the wanted one only in a file with all the runs.
    if (asked == 0)
        for (file_reader* f : files.all)
            if (f->runs() != total) f->choose_none();
    std::size_t lines = 0;
    for (const file_reader* f : files.all) lines += f->run_lines();
    if (lines == 0) {
        error = "no data in run " + std::to_string(choice.wanted);
        return false;
    }
    return true;
}

// A private temporary directory under TMPDIR (or /tmp), removed when `tmp` goes.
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

// The data files' columns. Column 1 is the offset; the values follow it, numbered from 0 here.
// persec.dat and chunks.dat: upload, download.
// ind.dat: SMA, EMA, upper band, lower band, upload and download of each.
// shift.dat: the SMA, then the final estimate made two ticks earlier, upload and download of each.
// errors.dat: the percent errors of the methods, every upload one before the download ones.
constexpr std::size_t first_value_column = 2;
enum ind_value : std::size_t { ind_sma, ind_ema, ind_upper_band, ind_lower_band, ind_values };
enum shift_value : std::size_t { shift_sma, shift_estimate, shift_values };

// The place among a line's values of a quantity kept for both directions, upload first.
std::size_t paired(std::size_t quantity, int direction) {
    return 2 * quantity + static_cast<std::size_t>(direction);
}

std::size_t errors_value(int direction, std::size_t method) {
    return static_cast<std::size_t>(direction) * method_count + method;
}

// The gnuplot columns of a value: "using 1:N".
std::string using_value(std::size_t value) {
    return "using 1:" + std::to_string(first_value_column + value);
}

// How many lines each point of a panel stands for, and what the estimate panels have to draw.
struct panel_groups {
    std::size_t persec = 1, chunks = 1, estimates = 1;
    std::size_t covered = 0;  // ticks of estim.txt's run with errors that mean something
    bool any_error = false;   // whether one of those errors is finite
};

const char* const data_error = "cannot write the plot data";

// Streams the chosen run of `in` into the data file PATH, one point per line from `point`. False
// with `error` set when reading or writing fails.
template <typename Point>
bool write_points(file_reader& in, points_file& out, const std::string& path, Point point,
                  std::string& error) {
    std::string ignored;
    if (!out.open(path) || !in.rewind(ignored)) {
        error = data_error;
        return false;
    }
    row r;
    while (in.next(r)) point(out, r);
    if (!in.error().empty()) {
        error = in.error();
        return false;
    }
    if (!out.close()) {
        error = data_error;
        return false;
    }
    return true;
}

double value(const row& r, std::size_t position) {
    return static_cast<double>(r.field(position));
}

// shift.dat and errors.dat, from the third line of estim.txt's run on.
bool write_estimates(const std::string& dir, file_reader& est, panel_groups& groups,
                     std::string& error) {
    points_file shift(groups.estimates, std::vector<bool>(2 * shift_values, false));
    points_file errs(groups.estimates, std::vector<bool>(2 * method_count, false));
    std::string ignored;
    if (!shift.open(dir + "/shift.dat") || !errs.open(dir + "/errors.dat") ||
        !est.rewind(ignored)) {
        error = data_error;
        return false;
    }
    // The two lines before the current one: "two ticks back" is two lines back, whatever
    // offsets the monitor skipped in between.
    row back[2], r;
    std::size_t i = 0;
    std::vector<double> s(2 * shift_values), e(2 * method_count);
    while (est.next(r)) {
        if (i >= first_covered) {
            const row& then = back[0];
            for (int d : {upload, download}) {
                s[paired(shift_sma, d)] = value(r, sma_field[d]);
                s[paired(shift_estimate, d)] = value(then, estimate_field[d]);
            }
            shift.add(value(r, offset_field), s);
            for (int d = 0; d < 2; ++d) {
                for (std::size_t m = 0; m < naive; ++m) {
                    const double err = r.error(error_field[m][d]);
                    e[errors_value(d, m)] = log_point(err);
                    groups.any_error = groups.any_error || std::isfinite(err);
                }
                const double naive_value =
                    naive_error(then.field(sma_field[d]), r.field(sma_field[d]));
                e[errors_value(d, naive)] = log_point(naive_value);
                groups.any_error = groups.any_error || std::isfinite(naive_value);
            }
            errs.add(value(r, offset_field), e);
        }
        back[0] = back[1];
        back[1] = r;
        ++i;
    }
    if (!est.error().empty()) {
        error = est.error();
        return false;
    }
    if (!shift.close() || !errs.close()) {
        error = data_error;
        return false;
    }
    return true;
}

// The data files of the four panels in DIR, streamed from the chosen run of each file.
bool write_data(const std::string& dir, run_files& files, panel_groups& groups,
                std::string& error) {
    groups.persec = group_size(files.persec.run_lines());
    points_file persec(groups.persec, {false, false});
    if (!write_points(
            files.persec, persec, dir + "/persec.dat",
            [](points_file& out, const row& r) {
                out.add(value(r, offset_field),
                        {value(r, second_field[upload]), value(r, second_field[download])});
            },
            error))
        return false;

    groups.chunks =
        std::max(group_size(files.chunks.run_lines()), group_size(files.ind.run_lines()));
    points_file chunks(group_size(files.chunks.run_lines()), {false, false});
    if (!write_points(
            files.chunks, chunks, dir + "/chunks.dat",
            [](points_file& out, const row& r) {
                out.add(value(r, offset_field),
                        {value(r, chunk_mean_field[upload]), value(r, chunk_mean_field[download])});
            },
            error))
        return false;

    // The lower bands draw the smallest value of a group.
    std::vector<bool> low(2 * ind_values, false);
    low[paired(ind_lower_band, upload)] = low[paired(ind_lower_band, download)] = true;
    points_file ind(group_size(files.ind.run_lines()), low);
    std::vector<double> v(2 * ind_values);
    if (!write_points(
            files.ind, ind, dir + "/ind.dat",
            [&v](points_file& out, const row& r) {
                for (int d : {upload, download}) {
                    v[paired(ind_sma, d)] = value(r, data_sma_field[d]);
                    v[paired(ind_ema, d)] = value(r, ema_field[d]);
                    v[paired(ind_upper_band, d)] = value(r, upper_band_field[d]);
                    v[paired(ind_lower_band, d)] = value(r, lower_band_field[d]);
                }
                out.add(value(r, offset_field), v);
            },
            error))
        return false;

    const std::size_t est_lines = files.est.run_lines();
    groups.covered = est_lines > first_covered ? est_lines - first_covered : 0;
    groups.estimates = group_size(groups.covered);
    return write_estimates(dir, files.est, groups, error);
}

// The gnuplot variable holding a direction's colour, and the direction's name in the keys.
const char* colour_name(int direction) {
    return direction == upload ? "up" : "down";
}
const char* direction_name(int direction) {
    return direction == upload ? "upload" : "download";
}

std::string persec_panel(const file_reader& persec, const panel_groups& groups) {
    if (persec.run_lines() == 0) return empty_panel("per-second traffic");
    std::string s = groups.persec > 1
                        ? "set title \"per-second traffic (largest of every " +
                              std::to_string(groups.persec) + " seconds with traffic)\"\n"
                        : std::string("set title \"per-second traffic\"\n");
    s += "set ylabel \"bytes per second\"\nplot \"persec.dat\" " + using_value(upload) +
         " with lines lc rgb up title \"upload\", \"persec.dat\" " + using_value(download) +
         " with lines lc rgb down title \"download\"\n";
    return s;
}

std::string chunk_panel(const run_files& files, const panel_groups& groups) {
    if (files.chunks.run_lines() == 0 && files.ind.run_lines() == 0)
        return empty_panel("chunk means, SMA, EMA and Bollinger bands");
    std::vector<std::string> parts;
    if (files.chunks.run_lines() > 0) {
        for (int d : {upload, download})
            parts.push_back("\"chunks.dat\" " + using_value(static_cast<std::size_t>(d)) +
                            " with points pt 7 ps 0.6 lc rgb " + colour_name(d) + " title \"" +
                            direction_name(d) + " chunk mean\"");
    }
    if (files.ind.run_lines() > 0) {
        // Each quantity's style; the lower bands share the upper bands' key entry.
        const struct {
            ind_value quantity;
            const char* style;
            const char* title;
        } lines[] = {
            {ind_sma, "linespoints pt 1 ps 0.5 lw 2", "SMA"},
            {ind_ema, "lines dt 2", "EMA"},
            {ind_upper_band, "lines dt 3", "bands"},
            {ind_lower_band, "lines dt 3", nullptr},
        };
        for (const auto& l : lines)
            for (int d : {upload, download})
                parts.push_back(
                    "\"ind.dat\" " + using_value(paired(l.quantity, d)) + " with " + l.style +
                    " lc rgb " + colour_name(d) +
                    (l.title ? std::string(" title \"") + direction_name(d) + " " + l.title + "\""
                             : std::string(" notitle")));
    }
    std::string s = "set title \"chunk means, SMA, EMA and Bollinger bands" +
                    (groups.chunks > 1 ? " (largest of every " + std::to_string(groups.chunks) +
                                             " ticks, lower bands the smallest)"
                                       : std::string()) +
                    "\"\nset ylabel \"bytes per second\"\nplot ";
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    s += "\n";
    return s;
}

std::string grouped_ticks(const panel_groups& groups) {
    return groups.estimates > 1
               ? " (largest of every " + std::to_string(groups.estimates) + " ticks)"
               : "";
}

// A line of the estimate panel: the SMA as filled points, the estimate as open ones, dashed.
std::string shift_line(shift_value quantity, int direction) {
    return "\"shift.dat\" " + using_value(paired(quantity, direction)) +
           (quantity == shift_sma ? " with linespoints pt 7 ps 0.5"
                                  : " with linespoints pt 6 ps 0.7 dt 2") +
           " lc rgb " + colour_name(direction) + " title \"" + direction_name(direction) +
           (quantity == shift_sma ? " SMA\"" : " estimate\"");
}

std::string estimate_panel(const panel_groups& groups) {
    if (groups.covered == 0) return empty_panel("final estimate two ticks back beside the SMA");
    return "set title \"final estimate made two ticks earlier beside the SMA" +
           grouped_ticks(groups) +
           "\"\nset ylabel \"bytes per second\"\n"
           "plot " +
           shift_line(shift_sma, upload) + ", " + shift_line(shift_estimate, upload) + ", " +
           shift_line(shift_sma, download) + ", " + shift_line(shift_estimate, download) + "\n";
}

std::string error_panel(const panel_groups& groups) {
    if (!groups.any_error) return empty_panel("percent errors");
    std::string s =
        "set title \"percent errors from the third tick (log scale, below 0.01 at 0.01, "
        "inf and nan left out)" +
        grouped_ticks(groups) +
        "\"\n"
        "set ylabel \"percent of the SMA\"\nset logscale y\nset key top right maxrows 5\nplot ";
    const char* const methods[method_count] = {"extrapolation", "plain rule", "volatility rule",
                                               "final", "naive"};
    const int dash[method_count] = {1, 2, 4, 1, 3};
    const int width[method_count] = {1, 1, 1, 2, 1};
    for (int d = 0; d < 2; ++d)
        for (std::size_t m = 0; m < method_count; ++m) {
            if (d || m) s += ", ";
            s += "\"errors.dat\" " + using_value(errors_value(d, m)) + " with linespoints pt " +
                 std::to_string(1 + m) + " ps 0.5 dt " + std::to_string(dash[m]) + " lw " +
                 std::to_string(width[m]) + " lc rgb " + colour_name(d) + " title \"" +
                 direction_name(d) + " " + methods[m] + "\"";
        }
    s += "\nunset logscale y\n";
    return s;
}

// The gnuplot script: fixed file names only; the one number from outside is the run number.
std::string plot_script(bool cairo, const run_choice& choice, const run_files& files,
                        const panel_groups& groups) {
    std::string s;
    s += cairo ? "set terminal pngcairo size 1600,1200 noenhanced font \"sans,10\"\n"
               : "set terminal png size 1600,1200 noenhanced\n";
    s += "set output \"out.png\"\n";
    s += "set multiplot layout 2,2 title \"trafcast run " + std::to_string(choice.wanted) + " of " +
         std::to_string(choice.total) + "\"\n";
    s += "set grid\nset key top left opaque font \",8\"\nset xlabel \"offset (s)\"\n";
    s += "up = \"" + std::string(upload_colour) + "\"\ndown = \"" + download_colour + "\"\n";
    s += persec_panel(files.persec, groups);
    s += chunk_panel(files, groups);
    s += estimate_panel(groups);
    s += error_panel(groups);
    s += "unset multiplot\nset output\n";
    return s;
}

// Runs the script in DIR; false with `error` set unless gnuplot drew an image.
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

int plot(int argc, char** argv) {
    command_line args;
    args.takes_output = true;
    if (const int status = parse_command_line(argc, argv, program, usage_text, args); status >= 0)
        return status;
    if (args.output.empty())
        args.output = (std::filesystem::path(args.dir) / "trafcast.png").string();

    std::string error;
    run_files files;
    run_choice choice;
    if (!choose_run(args.dir, args.run, files, choice, error)) return fail(error);
    temp_dir tmp;
    bool cairo = false;
    panel_groups groups;
    if (!make_temp_dir(tmp, error) || !find_png_terminal(tmp.path, cairo, error) ||
        !write_data(tmp.path, files, groups, error) ||
        !draw(tmp.path, plot_script(cairo, choice, files, groups), error) ||
        !install_image(tmp.path + "/out.png", args.output, error))
        return fail(error);
    std::fputs(choice.notes.c_str(), stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A FIFO whose reader goes away fails the write; it does not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    exit_when_memory_runs_out(program, remove_temp_dir);
    try {
        return plot(argc, argv);
    } catch (const std::bad_alloc&) {
        return out_of_memory(program);
    }
}
