// trafcast-plot: one PNG dashboard of a run, drawn with gnuplot from the four files trafcast
// leaves in its working directory. Four panels: per-second traffic; chunk means with the SMA,
// EMA and Bollinger bands; the final estimate beside the SMA it predicted (two ticks later); the
// percent errors of every method.
//
// usage: trafcast-plot [DIR] [-o FILE.png] [--run N]
//
// gnuplot runs in a private temporary directory with a script and data files of fixed names, so
// no path or other text from the command line ever enters the script or a shell; the image is
// then copied next to its destination and renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/runs.h"

namespace {

using namespace trafcast::tools;

// Turns one run from four result files into a PNG. main reads the files, picks the run by its
// position, and writes blank-separated data files and a gnuplot script into a temporary directory.
// gnuplot is started twice there, first to list its terminals and then to run the script; its log
// supplies both the terminal list and the text of errors. The column order of each data file must
// agree with the "using" clauses of the script. The image is installed by a rename as the last
// step that can fail, so an earlier failure leaves an existing output as it was.
const char* const usage_text =
    "usage: trafcast-plot [DIR] [-o FILE.png] [--run N]\n"
    "Draws one PNG dashboard of a run from the files trafcast wrote in DIR (default the current\n"
    "directory) with gnuplot. Runs count from 1; the default is the last. The default output is\n"
    "DIR/trafcast.png.\n";

const char* const program = "trafcast-plot";

int fail(const std::string& message) {
    return trafcast::tools::fail(program, message);
}

// Removes the temporary directory on every way out.
struct temp_dir {
    std::string path;
    ~temp_dir() {
        if (path.empty()) return;
        std::error_code ec;
        // The overload with an error code reports a failed removal in ec instead of throwing from
        // the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// Runs gnuplot with `args` inside `dir`, standard input from /dev/null, standard output and
// standard error into dir/gnuplot.log. Returns the exit status, or -1 with `error` set when
// gnuplot could not be started.
int run_gnuplot(const std::string& dir, const std::vector<std::string>& args, std::string& error) {
    int report[2];
    // The pipe tells a failed start from a gnuplot that ran and failed. A successful exec closes
    // the write end, so the parent reads end of file; otherwise the child sends its errno through
    // it.
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot start gnuplot: ") + std::strerror(errno);
        return -1;
    }
    std::vector<char*> argv;
    static char name[] = "gnuplot";
    argv.push_back(name);
    // The pointers refer to the strings in args, which outlive the exec. The cast is there because
    // execvp takes non-const pointers.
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
        int err = 0;
        if (chdir(dir.c_str()) != 0) {
            err = errno;
        } else {
            const int in = open("/dev/null", O_RDONLY);
            // Opened after chdir, so the name is relative to dir. Truncation keeps the terminal
            // listing of the first run out of the messages of the second.
            const int log = open("gnuplot.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
                err = errno;
            } else {
                execvp("gnuplot", argv.data());
                err = errno;
            }
        }
        // Reached only when a step before gnuplot failed, since a successful execvp does not
        // return.
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    // The parent's own copy of the write end must go first, or the read below would never see end
    // of file.
    close(report[1]);
    int child_errno = 0;
    ssize_t got;
    do {
        got = read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    // Waits on the failure path too, so that the child is reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A whole int arrived, so gnuplot was never started; end of file gives got == 0 and goes on to
    // the exit status.
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        error = child_errno == ENOENT
                    ? std::string("gnuplot not found (install gnuplot-nox)")
                    : std::string("cannot start gnuplot: ") + std::strerror(child_errno);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell convention for a death by signal: SIGKILL, number 9, gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last non-empty line of gnuplot's messages: its error, when it failed.
std::string last_message(const std::string& dir) {
    const std::string log = read_all(dir + "/gnuplot.log");
    std::string last, line;
    for (char c : log) {
        if (c == '\n') {
            // Lines of only blanks and carets are skipped too, because gnuplot marks the place of
            // an error with a caret on a line of its own.
            if (line.find_first_not_of(" \t\r^") != std::string::npos) last = line;
            line.clear();
        } else {
            line += c;
        }
    }
    // Covers a log whose final line has no newline.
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
        // On a blank last line word is npos, which fails this test; on an earlier blank line it
        // may lie in a later line, which fails it as well.
        if (word < end && listing.compare(word, name.size(), name) == 0) {
            const std::size_t after = word + name.size();
            // The name has to end here, so that "png" does not match a "pngcairo" line. Testing
            // for the end first keeps the index inside the listing.
            if (after == end || listing[after] == ' ' || listing[after] == '\t') return true;
        }
        start = end + 1;
    }
    return false;
}

std::string num(double v) {
    // gnuplot reads NaN as an undefined point, so the line keeps its number of columns.
    if (!std::isfinite(v)) return "NaN";
    char buf[64];
    // 17 significant digits are enough to give back the same double.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// An error for the logarithmic panel: clipped at 0.01 below, undefined when inf or nan.
std::string log_point(double e) {
    if (!std::isfinite(e)) return "NaN";
    // Only the size of the error is plotted: -3.5 becomes 3.5, and 0 becomes 0.01 because a
    // logarithmic axis has no place for zero.
    return num(std::max(std::fabs(e), 0.01));
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing before the test brings a failure of the final flush into the stream state.
    out.close();
    return static_cast<bool>(out);
}

const char* const upload_colour = "#1f77b4";
const char* const download_colour = "#d62728";

// A panel without data: its title and a note in the middle, so the other panels still show.
std::string empty_panel(const std::string& title) {
    // The constant 2 lies outside the y range 0 to 1, so nothing is drawn, yet the plot command
    // still uses up one cell of the multiplot. The settings changed here are put back at the end
    // for the next panel.
    return "set title \"" + title +
           "\"\n"
           "unset key\n"
           "set xrange [0:1]\nset yrange [0:1]\nunset xtics\nunset ytics\n"
           "set label 1 \"no data in this run\" at graph 0.5, 0.5 center\n"
           "plot 2 notitle\n"
           "unset label 1\nset xtics\nset ytics\nset xrange [*:*]\nset yrange [*:*]\nset key\n";
}

// Copies `from` to a new file beside `to` and renames it over `to`.
bool install_image(const std::string& from, const std::string& to, std::string& error) {
    const std::string image = read_all(from);
    // In the same directory the new file is on the same file system as its destination, which
    // rename requires.
    std::string tmpl = to + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    // mkstemp replaces the X characters in place, so it needs a writable, terminated buffer, and
    // name then holds the real path.
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Stopping early leaves done short of the size, which is what marks the failure below.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Saved now because the calls that follow may overwrite errno.
    const int write_errno = errno;
    const bool written = done == image.size();
    // mkstemp makes the file private; give it the mode a newly created file would get.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old value goes back at once. A mask of 022
    // gives the mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    // close comes first in the test so that it runs after a short write as well. Its own failure
    // counts too, since some write errors appear only then.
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

}  // namespace

int main(int argc, char** argv) {
    command_line args;
    args.takes_output = true;
    // A status of 0 or more ends the program with that exit code; a negative one means go on.
    if (const int status = parse_command_line(argc, argv, program, usage_text, args); status >= 0)
        return status;
    const std::string& dir = args.dir;
    std::string& output = args.output;
    std::size_t wanted = args.run;  // 0: the last
    if (output.empty()) output = (std::filesystem::path(dir) / "trafcast.png").string();

    // This order fixes the indices used below: 0 per-second traffic, 1 chunk means, 2 indicators,
    // 3 estimates.
    const file_kind kinds[4] = {file_kind::alltrafic, file_kind::zintr, file_kind::data,
                                file_kind::estim};
    file_runs files[4];
    for (int k = 0; k < 4; ++k) {
        std::string error;
        if (!read_file(dir, kinds[k], files[k], error)) return fail(error);
    }
    align_data_to_estim(files[2], files[3]);
    std::size_t total = 0;
    // The longest file sets the number of runs, so a run that is absent from some files can still
    // be chosen.
    for (const auto& f : files) total = std::max(total, f.runs.size());
    // Notes are shown once the image is there, so an error stays a single line.
    std::string notes;
    for (int k = 0; k < 4; ++k) {
        const std::size_t bad = files[k].malformed, runs = files[k].runs.size();
        if (bad)
            notes += "trafcast-plot: note: skipped " + std::to_string(bad) + " malformed line" +
                     (bad == 1 ? "" : "s") + " of " + file_name(kinds[k]) + "\n";
        if (runs != total)
            notes += std::string("trafcast-plot: note: ") + file_name(kinds[k]) + " holds " +
                     std::to_string(runs) + " run" + (runs == 1 ? "" : "s") + ", another file " +
                     std::to_string(total) + "; runs are paired in file order\n";
    }
    if (total == 0) return fail("no data in " + dir);
    if (wanted == 0) wanted = total;
    if (wanted > total)
        return fail("no run " + std::to_string(wanted) + ": the files hold " +
                    std::to_string(total) + " run" + (total == 1 ? "" : "s"));
    // Stands in for the wanted run in a file that holds fewer runs. With wanted = 3 and a file of
    // two runs, its panel has no data but the others are still drawn.
    const run none;
    const run& persec = files[0].runs.size() >= wanted ? files[0].runs[wanted - 1] : none;
    const run& chunks = files[1].runs.size() >= wanted ? files[1].runs[wanted - 1] : none;
    const run& ind = files[2].runs.size() >= wanted ? files[2].runs[wanted - 1] : none;
    const run& est = files[3].runs.size() >= wanted ? files[3].runs[wanted - 1] : none;
    if (persec.empty() && chunks.empty() && ind.empty() && est.empty())
        return fail("no data in run " + std::to_string(wanted));

    char tmpl[4096];
    const char* base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    // snprintf returns the length it needed, so a result of at least the buffer size means the
    // path was cut.
    if (std::snprintf(tmpl, sizeof tmpl, "%s/trafcast-plot.XXXXXX", base) >=
        static_cast<int>(sizeof tmpl))
        return fail("TMPDIR is too long");
    if (!mkdtemp(tmpl))
        return fail(std::string("cannot make a temporary directory: ") + std::strerror(errno));
    temp_dir tmp{tmpl};

    // Which PNG terminal this gnuplot has.
    std::string error;
    // Only a failed start counts here; the exit status is ignored because the listing in the log
    // decides.
    if (run_gnuplot(tmp.path, {"-e", "set terminal"}, error) < 0) return fail(error);
    const std::string terminals = read_all(tmp.path + "/gnuplot.log");
    const bool cairo = has_terminal(terminals, "pngcairo");
    if (!cairo && !has_terminal(terminals, "png")) return fail("this gnuplot has no PNG terminal");

    // Data files.
    // A panel is some 700 pixels wide: beyond max_seconds lines, each point is the largest
    // second of a group of consecutive lines, so spikes stay visible and gnuplot stays quick.
    const std::size_t max_seconds = 4000;
    // Division rounded up: 4000 rows give 1, 4001 give 2 and 10000 give 3. An empty run gives 0,
    // which is harmless because the loop below then has no pass.
    const std::size_t group = (persec.size() + max_seconds - 1) / max_seconds;
    std::string t;
    for (std::size_t i = 0; i < persec.size(); i += group) {
        // Upload is field 3 and download field 2, but upload is written first, to match columns 2
        // and 3 of the plot. The two maxima are taken separately and may come from different rows.
        double up = persec[i].field(3), down = persec[i].field(2);
        for (std::size_t k = i + 1; k < i + group && k < persec.size(); ++k) {
            up = std::max(up, persec[k].field(3));
            down = std::max(down, persec[k].field(2));
        }
        // A group is placed at the offset of its first row.
        t += num(persec[i].field(1)) + " " + num(up) + " " + num(down) + "\n";
    }
    if (!write_text(tmp.path + "/persec.dat", t)) return fail("cannot write the plot data");
    t.clear();
    for (const auto& r : chunks)
        t += num(r.field(1)) + " " + num(r.field(2)) + " " + num(r.field(3)) + "\n";
    if (!write_text(tmp.path + "/chunks.dat", t)) return fail("cannot write the plot data");
    t.clear();
    for (const auto& r : ind) {
        t += num(r.field(1));
        // These become columns 2 to 9: SMA, EMA and then the two pairs of bands, each with upload
        // before download.
        for (std::size_t p : {6, 7, 8, 9, 12, 13, 14, 15}) t += " " + num(r.field(p));
        t += "\n";
    }
    if (!write_text(tmp.path + "/ind.dat", t)) return fail("cannot write the plot data");
    t.clear();
    std::string errs;
    bool any_error = false;
    // The row two back is read below, so first_covered has to be at least 2.
    for (std::size_t i = first_covered; i < est.size(); ++i) {
        const row& now = est[i];
        const row& then = est[i - 2];
        // Puts the SMA of this row beside the estimate stored two rows earlier, so that both are
        // drawn at the same offset.
        t += num(now.field(1)) + " " + num(now.field(2)) + " " + num(now.field(3)) + " " +
             num(then.field(16)) + " " + num(then.field(17)) + "\n";
        errs += num(now.field(1));
        for (int d = 0; d < 2; ++d) {
            // The order of these pairs has to match the methods array in the script part, with the
            // naive error as the fifth column of each direction.
            for (const auto& pair : error_field) {
                errs += " " + log_point(now.field(pair[d]));
                // Tracks whether there is at least one finite error; without one the logarithmic
                // panel would have no point to scale its axis by.
                any_error = any_error || std::isfinite(now.field(pair[d]));
            }
            // The naive error is worked out here from the SMA fields of the two rows, while the
            // others are read from the file.
            const double naive = naive_error(static_cast<std::int32_t>(then.field(sma_field[d])),
                                             static_cast<std::int32_t>(now.field(sma_field[d])));
            errs += " " + log_point(naive);
            any_error = any_error || std::isfinite(naive);
        }
        errs += "\n";
    }
    if (!write_text(tmp.path + "/shift.dat", t) || !write_text(tmp.path + "/errors.dat", errs))
        return fail("cannot write the plot data");

    // The script: fixed file names only; the one number from outside is the run number.
    std::string s;
    // noenhanced prints text literally, without treating characters such as the underscore as
    // markup.
    s += cairo ? "set terminal pngcairo size 1600,1200 noenhanced font \"sans,10\"\n"
               : "set terminal png size 1600,1200 noenhanced\n";
    s += "set output \"out.png\"\n";
    s += "set multiplot layout 2,2 title \"trafcast run " + std::to_string(wanted) + " of " +
         std::to_string(total) + "\"\n";
    s += "set grid\nset key top left opaque font \",8\"\nset xlabel \"offset (s)\"\n";
    // These become gnuplot variables, which the plot commands use as "lc rgb up" and "lc rgb
    // down".
    s += "up = \"" + std::string(upload_colour) + "\"\ndown = \"" + download_colour + "\"\n";

    if (persec.empty()) {
        s += empty_panel("per-second traffic");
    } else {
        // The title mentions the grouping only when rows were merged; 10000 rows give "largest of
        // every 3 seconds with traffic".
        s += group > 1 ? "set title \"per-second traffic (largest of every " +
                             std::to_string(group) + " seconds with traffic)\"\n"
                       : std::string("set title \"per-second traffic\"\n");
        s += "set ylabel \"bytes per second\"\n"
             "plot \"persec.dat\" using 1:2 with lines lc rgb up title \"upload\", "
             "\"persec.dat\" using 1:3 with lines lc rgb down title \"download\"\n";
    }

    if (chunks.empty() && ind.empty()) {
        s += empty_panel("chunk means, SMA, EMA and Bollinger bands");
    } else {
        std::vector<std::string> parts;
        if (!chunks.empty()) {
            parts.push_back(
                "\"chunks.dat\" using 1:2 with points pt 7 ps 0.6 lc rgb up title "
                "\"upload chunk mean\"");
            parts.push_back(
                "\"chunks.dat\" using 1:3 with points pt 7 ps 0.6 lc rgb down title "
                "\"download chunk mean\"");
        }
        if (!ind.empty()) {
            const char* const lines[] = {
                "using 1:2 with linespoints pt 1 ps 0.5 lw 2 lc rgb up title \"upload SMA\"",
                "using 1:3 with linespoints pt 1 ps 0.5 lw 2 lc rgb down title \"download SMA\"",
                "using 1:4 with lines dt 2 lc rgb up title \"upload EMA\"",
                "using 1:5 with lines dt 2 lc rgb down title \"download EMA\"",
                "using 1:6 with lines dt 3 lc rgb up title \"upload bands\"",
                "using 1:7 with lines dt 3 lc rgb down title \"download bands\"",
                "using 1:8 with lines dt 3 lc rgb up notitle",
                "using 1:9 with lines dt 3 lc rgb down notitle",
            };
            for (const char* l : lines) parts.push_back(std::string("\"ind.dat\" ") + l);
        }
        s += "set title \"chunk means, SMA, EMA and Bollinger bands\"\n"
             "set ylabel \"bytes per second\"\nplot ";
        // All curves must go into one plot command, separated by commas, since a second one would
        // move on to the next panel.
        for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
        s += "\n";
    }

    // The same bound as the loop that fills shift.dat: at or below it that file is empty, and
    // gnuplot would fail on it.
    if (est.size() <= first_covered) {
        s += empty_panel("final estimate two ticks back beside the SMA");
    } else {
        s += "set title \"final estimate made two ticks earlier beside the SMA\"\n"
             "set ylabel \"bytes per second\"\n"
             "plot \"shift.dat\" using 1:2 with linespoints pt 7 ps 0.5 lc rgb up "
             "title \"upload SMA\", "
             "\"shift.dat\" using 1:4 with linespoints pt 6 ps 0.7 dt 2 lc rgb up "
             "title \"upload estimate\", "
             "\"shift.dat\" using 1:3 with linespoints pt 7 ps 0.5 lc rgb down "
             "title \"download SMA\", "
             "\"shift.dat\" using 1:5 with linespoints pt 6 ps 0.7 dt 2 lc rgb down "
             "title \"download estimate\"\n";
    }

    if (!any_error) {
        s += empty_panel("percent errors");
    } else {
        s +=
            "set title \"percent errors from the third tick (log scale, below 0.01 at 0.01, "
            "inf and nan left out)\"\n"
            "set ylabel \"percent of the SMA\"\nset logscale y\nset key top right maxrows 5\nplot ";
        const char* const methods[] = {"extrapolation", "plain rule", "volatility rule", "final",
                                       "naive"};
        const int dash[] = {1, 2, 4, 1, 3};
        const int width[] = {1, 1, 1, 2, 1};
        for (int d = 0; d < 2; ++d)
            for (int m = 0; m < 5; ++m) {
                if (d || m) s += ", ";
                // Column 1 is the offset, 2 to 6 are the upload errors and 7 to 11 the download
                // ones. The download "final" curve has d = 1 and m = 3, so it reads column 2 + 5 +
                // 3 = 10.
                s += "\"errors.dat\" using 1:" + std::to_string(2 + d * 5 + m) +
                     " with linespoints pt " + std::to_string(1 + m) + " ps 0.5 dt " +
                     std::to_string(dash[m]) + " lw " + std::to_string(width[m]) + " lc rgb " +
                     (d ? "down" : "up") + " title \"" + (d ? "download " : "upload ") +
                     methods[m] + "\"";
            }
        s += "\nunset logscale y\n";
    }
    // An empty "set output" closes out.png, so the image is complete.
    s += "unset multiplot\nset output\n";
    if (!write_text(tmp.path + "/plot.gp", s)) return fail("cannot write the plot script");

    // The bare file name works because run_gnuplot changes into the directory first.
    const int status = run_gnuplot(tmp.path, {"plot.gp"}, error);
    if (status < 0) return fail(error);
    if (status != 0) return fail("gnuplot failed: " + last_message(tmp.path));
    struct stat st {};
    // An exit status of 0 does not prove that an image was made, so a missing or empty file is
    // caught before it could replace the output.
    if (stat((tmp.path + "/out.png").c_str(), &st) != 0 || st.st_size == 0)
        return fail("gnuplot wrote no image: " + last_message(tmp.path));
    if (!install_image(tmp.path + "/out.png", output, error)) return fail(error);
    std::fputs(notes.c_str(), stderr);
    return 0;
}
