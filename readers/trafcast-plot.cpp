// trafcast-plot: one PNG dashboard of a run, drawn with gnuplot from the four files trafcast
// leaves in its working directory. Four panels: per-second traffic; chunk means with the SMA,
// EMA and Bollinger bands; the final estimate beside the SMA it predicted (two ticks later); the
// percent errors of every method. With --history FILE a fifth below them: the last two weeks of
// an hourly history and the next 24 hours forecast after it; alone when there is no run to draw.
//
// usage: trafcast-plot [OPTIONS] [--] [DIR]
//
// gnuplot runs in a private temporary directory with a script and data files of fixed names, so
// no path or other text from the command line ever enters the script or a shell; the image is
// then copied next to its destination and renamed over it, or written into a FIFO or device the
// user named.
// The files are streamed (readers/runs.h): only the points drawn are ever held.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>

#include "readers/cli.h"
#include "readers/gnuplot.h"
#include "readers/plot_data.h"
#include "readers/plot_forecast.h"
#include "readers/plot_image.h"
#include "readers/plot_script.h"
#include "readers/runs.h"

namespace {

using namespace trafcast::readers;

const char* const usage_text =
    "usage: trafcast-plot [-o FILE.png] [--run N] [--title TEXT] [--start EPOCH]\n"
    "                     [--history FILE [--quota SIZE] [--quota-direction D]\n"
    "                     [--period-start DAY]] [--] [DIR]\n"
    "Draws one PNG dashboard of a run with gnuplot from the four files trafcast wrote in DIR\n"
    "(default: the current directory): alltrafic.txt, zintr.txt, data.txt and estim.txt. Four\n"
    "panels: per-second traffic (quiet seconds at zero); chunk means with SMA, EMA and\n"
    "Bollinger bands (from zero); the final estimate beside the SMA it predicted two ticks\n"
    "later; the percent errors of each method. A panel of more than 4000 lines draws the\n"
    "largest value of each group of lines. The title names what was watched, the station\n"
    "when the directory is named after it, the span and the bytes each way.\n"
    "\n"
    "A run starts where an offset does not grow (a new process, or the clock set back); the\n"
    "n-th run of one file goes with the n-th run of the others.\n"
    "\n"
    "With --history FILE (the hourly history trafcast --history keeps) a fifth panel below\n"
    "the four: the history's last two weeks, bytes per hour up, down and their sum against\n"
    "local time, and the next 24 hours forecast after it with the sum's 80 % and 95 % bands,\n"
    "titled with the method and how often such bands held; bands reaching past half again the\n"
    "largest hour drawn are cut there, and the title says so. With --quota a panel beside it:\n"
    "the billing period's bytes used so far, the quota, and the projected total to the\n"
    "period's end with its bands, titled with the share used and the date the quota is\n"
    "reached. A history without a closed hour yet draws a panel saying that the first hour is\n"
    "in progress. Without DIR, or when DIR holds none of the four files, those panels alone.\n"
    "\n"
    "options:\n"
    "  -o FILE        the image (default DIR/trafcast.png); a missing or regular file is\n"
    "                 replaced whole; a FIFO with a reader or a character device is written\n"
    "                 into, and so are /dev/stdout and /dev/stderr; anything else (a directory,\n"
    "                 a read-only file, any symbolic link, a block device) is refused. The\n"
    "                 default name is only ever replaced as a regular file\n"
    "  --run N        draw the N-th run (from 1; default: the last)\n"
    "  --title TEXT   what the run watched, for the title (default: the directory's name,\n"
    "                 or the name above it when the directory is named after a station)\n"
    "  --start EPOCH  the second of the run's first frame (the monitor's \"starttime\"):\n"
    "                 the title gives the span in local time, and an axis over an hour\n"
    "                 the times of day\n"
    "  --history FILE add the forecast panel of the hourly history FILE\n"
    "  --quota SIZE   with --history: the quota panel, SIZE bytes per period (500M, 2G, 1.5Ti)\n"
    "  --quota-direction D   the quota's direction: sum (default), up or down\n"
    "  --period-start DAY    the day of the month a period begins, 1 to 28 (default 1)\n"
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

// Whether a name is a station's address, as the directory of one station's files is named:
// six pairs of hex digits between colons (or dashes).
bool is_mac(const std::string& name) {
    if (name.size() != 17) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i % 3 == 2 ? c != ':' && c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// The title's labels: --title, else the directory's name; the station when the directory is
// named after it (then the title defaults to the name of the directory above); --start.
plot_labels labels_of(const command_line& args) {
    plot_labels labels;
    labels.have_start = args.have_start;
    labels.start = args.start;
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(args.dir, ec).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    std::string name = dir.filename().string();
    if (is_mac(name)) {
        labels.station = name;
        name = dir.parent_path().filename().string();
    }
    labels.watched = args.title.empty() ? name : args.title;
    return labels;
}

// Whether DIR holds none of the four files (nor their rotated generations): then --history
// draws the forecast panel alone.
bool no_run_files(const std::string& dir) {
    for (file_kind kind :
         {file_kind::alltrafic, file_kind::zintr, file_kind::data, file_kind::estim}) {
        const std::string path = (std::filesystem::path(dir) / file_name(kind)).string();
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
        if (lstat((path + ".1").c_str(), &st) == 0 || errno != ENOENT) return false;
    }
    return true;
}

int plot(int argc, char** argv) {
    command_line args;
    args.takes_output = args.takes_history = args.takes_forecast_settings = true;
    // --opt=value and --opt value alike, for every option (the vocabulary's words).
    trafcast::split_words words(argc, argv, trafcast::for_plot);
    if (const int status =
            parse_command_line(words.argc(), words.argv(), program, usage_text, args);
        status >= 0)
        return status;
    const bool named = !args.output.empty();
    if (!named) args.output = (std::filesystem::path(args.dir) / "trafcast.png").string();

    std::string error;
    run_files files;
    run_choice choice;
    forecast_plot forecast;
    const bool with_forecast = !args.history.empty();
    trafcast::forecast::forecast_settings settings;
    if (!args.quota.empty() && !trafcast::parse_size(args.quota.c_str(), settings.quota))
        return fail("--quota needs a size such as 500M, 2G or 1.5Ti");
    if (!args.quota_direction.empty() &&
        !trafcast::forecast::parse_direction(args.quota_direction.c_str(),
                                             settings.quota_direction))
        return fail("--quota-direction needs sum, up or down");
    if (!args.period_start.empty() &&
        !trafcast::forecast::parse_period_start(args.period_start.c_str(), settings.period_start))
        return fail("--period-start needs a day from 1 to 28");
    if (!with_forecast && (settings.quota || !args.period_start.empty()))
        return fail("--quota and --period-start go with --history");
    if (with_forecast && !load_forecast(args.history, settings, forecast, choice.notes, error))
        return fail(error);
    // The forecast alone: no directory asked for, or one without a run's files.
    const bool alone = with_forecast && (!args.dir_given || no_run_files(args.dir));
    if (alone && args.dir_given)
        choice.notes +=
            "trafcast-plot: note: no run files in " + args.dir + ": the forecast panel alone\n";
    if (!alone && !choose_run(args.dir, args.run, files, choice, error)) return fail(error);
    temp_dir tmp;
    bool cairo = false;
    panel_groups groups;
    plot_labels labels = labels_of(args);
    if (alone && args.title.empty())
        labels.watched = std::filesystem::path(args.history).filename().string();
    if (!make_temp_dir(tmp, error) || !find_png_terminal(tmp.path, cairo, error) ||
        (with_forecast && !write_forecast_data(tmp.path, forecast, error)) ||
        (!alone && !write_data(tmp.path, files, groups, error)) ||
        !draw(tmp.path,
              alone ? forecast_script(cairo, forecast, labels)
                    : plot_script(cairo, choice, files, groups, labels,
                                  with_forecast ? &forecast : nullptr),
              error) ||
        !install_image(tmp.path + "/out.png", args.output, named, error))
        return fail(error);
    std::fputs(choice.notes.c_str(), stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A FIFO whose reader goes away fails the write; it does not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    report_oversized_writes();
    exit_when_memory_runs_out(program, remove_temp_dir);
    try {
        return plot(argc, argv);
    } catch (const std::bad_alloc&) {
        return out_of_memory(program);
    }
}
