// trafcast-report: how good were the predictions of one run? Reads "estim.txt" from a directory
// that trafcast ran in and prints, per direction and method, the count, median and mean of the
// absolute percent errors, beside the same figures for the naive forecast "the SMA stays where
// it was two ticks ago". With --history, how good the hourly forecasts were on that history.
//
// usage: trafcast-report [OPTIONS] [--] [DIR]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "forecast/backtest.h"
#include "forecast/forecast.h"
#include "readers/cli.h"
#include "readers/first_tick.h"
#include "readers/history_views.h"
#include "readers/runs.h"

namespace {

// Scores the predictions of one run from estim.txt and, when asked, the hourly forecasts on a
// history file. main installs the process-wide handlers and hands over to report, whose result
// becomes the exit status. report parses the arguments in two passes and then ends in one of four
// ways: a view of the history, the forecast section alone, the text for a run that has no tick
// yet, or the verdict with its table. The forecast section is built before the directory is
// opened, so a bad history file stops the program before a line of the report is out.
const char* const usage_text =
    "usage: trafcast-report [--run N] [--history FILE [--quota SIZE]] [--] [DIR]\n"
    "       trafcast-report --history FILE --hours|--days|--months|--years [--json|--oneline]\n"
    "Prints how accurate trafcast's predictions were in one run: reads DIR/estim.txt (DIR\n"
    "defaults to the current directory) and writes on standard output first its verdict, a\n"
    "line per direction: the final estimate's mean error against that of \"no change\" (the\n"
    "naive forecast \"the SMA stays where it was two ticks ago\") and which was better; then a\n"
    "table with, per direction (upload, download) and method (extrapolation, plain,\n"
    "volatility, final, naive), the count, median and mean of the absolute percent errors from\n"
    "the run's third tick on, and how many were inf or nan.\n"
    "\n"
    "Before the run's first moving-average tick (estim.txt has no line yet) it says when that\n"
    "tick comes: chunkint × mavgint seconds after the first counted frame, by the settings of\n"
    "the trafcast that writes into DIR (its command line), else by chunkint as the chunks of\n"
    "zintr.txt give it.\n"
    "\n"
    "A run starts where an offset does not grow (a new process, or the clock set back).\n"
    "\n"
    "With --history FILE (the hourly history trafcast --history keeps) it also scores the\n"
    "hourly forecasts on that history, as trafcast-forecast --backtest does: per direction\n"
    "(up, down, sum) and horizon (next hour, next 24 hours), rel_n and rel_s (the mean absolute\n"
    "error over naive's and over seasonal naive's), WAPE and the coverage of the 80 % and 95 %\n"
    "intervals. Without DIR it prints that section alone; with --quota SIZE it ends with the\n"
    "quota's progress and the date it is reached (--quota-direction, --period-start).\n"
    "\n"
    "Views of the history instead (--history FILE, no DIR): --hours (the last 24 and the one\n"
    "in progress), --days (30), --months (12 billing periods from --period-start DAY) or\n"
    "--years: per period the upload, download and total and the hours captured, and for the\n"
    "period in progress the estimate of its total with its 80 % and 95 % bounds; as one JSON\n"
    "object with --json, or the period in progress as one line for scripts with --oneline\n"
    "(VIEW;START;UPLOAD;DOWNLOAD;TOTAL;CAPTURED_HOURS;HOURS;ESTIMATE;LO80;HI80;LO95;HI95;STATE;\n"
    "the view days unless told).\n"
    "\n"
    "options:\n"
    "  --run N        report on the N-th run of the file (from 1; default: the last)\n"
    "  --history FILE score the forecasts on the hourly history FILE\n"
    "  --hours, --days, --months, --years   a view of the history FILE instead\n"
    "  --json, --oneline   the view as JSON, or its period in progress as one line\n"
    "  --quota SIZE, --quota-direction D, --period-start DAY   the billing period and quota\n"
    "  --             end of options: the next argument is the directory\n"
    "  -h, --help     this text\n"
    "  --version      the program's version\n"
    "\n"
    "exit status: 0 when the report (or what it says before the first tick) is written; 1 on\n"
    "any error (no estim.txt and nothing else of a run in DIR, a file that cannot be read, no\n"
    "such run, bad arguments, output that cannot be written, memory exhausted), with one line\n"
    "on standard error.\n";

// The helpers that print messages are given this name, but the note on malformed lines in report
// spells it out itself, so a rename has to touch both places and the usage text.
const char* const program = "trafcast-report";

// Hands back the status of the shared fail, so that an error branch in report is a single return
// statement.
int fail(const std::string& message) {
    return trafcast::readers::fail(program, message);
}

namespace fc = trafcast::forecast;

// The forecast section: the backtest of every direction of the history, its score tables; with
// a quota, how much of it is used and when it is reached.
bool forecast_section(const std::string& name, const trafcast::readers::view_options& views,
                      std::string& text, std::string& error) {
    std::vector<fc::hour_record> hours;
    std::string problem;
    // Two channels come back from the reader: error goes with a false result and ends the section,
    // problem goes with hours that could still be read.
    if (!fc::read_history_file(name, hours, problem, error)) return false;
    // A problem does not stop the scoring. The note goes to standard error, so standard output
    // holds nothing but the report.
    if (!problem.empty())
        std::fprintf(stderr, "%s: note: %s: %s\n", program, name.c_str(), problem.c_str());
    // An empty history ends here, before the backtest and the quota forecast are given a series
    // without hours.
    if (hours.empty()) {
        error = "no hours in " + name;
        return false;
    }
    // One result per direction, at the index that is the direction's own number; the loop below
    // relies on this when it casts d back to the enum.
    fc::backtest_result r[fc::direction_count];
    // The scores come from default settings, while the quota part below uses views.settings. The
    // billing options therefore change the quota text and leave the score tables as they are.
    fc::backtest(fc::forecast_settings{}, hours, false, r);
    text = "forecasts scored on " + name + " (rolling origin)\n";
    for (int d = 0; d < fc::direction_count; ++d)
        text += fc::format_score_table(r[d], static_cast<fc::forecast_direction>(d));
    if (views.quota_given) {
        // The size goes along with the buffer, and the text is read back as a terminated string,
        // so a longer quota text needs a larger array here.
        char quota[320];
        fc::format_quota_text(quota, sizeof quota,
                              fc::forecast_all(views.settings, hours.data(), hours.size()),
                              views.settings);
        text += std::string(quota) + "\n";
    }
    return true;
}

// Runs the whole program and returns its exit status. The order of the branches matters: a view
// returns before the history is scored, and the forecast text exists before the branches that
// print or append it.
int report(int raw_argc, char** raw_argv) {
    using namespace trafcast::readers;
    // --opt=value and --opt value alike, for every option (the vocabulary's words).
    trafcast::split_words words(raw_argc, raw_argv, trafcast::for_report);
    // From here on the split words stand in for the raw arguments; both parsers below are given
    // these.
    int argc = words.argc();
    char** argv = words.argv();
    view_options views;
    // A status of 0 or more ends the program with that status, a negative one means go on. The
    // second parser below is read the same way.
    if (const int status = take_view_options(argc, argv, program, views); status >= 0)
        return status;
    command_line args;
    // Has to be set before the call, since args carries this setting into the parser as well as
    // the results out of it.
    args.takes_history = true;
    if (const int status = parse_command_line(argc, argv, program, usage_text, args); status >= 0)
        return status;
    // A view replaces the report altogether, so a directory beside it is refused and not silently
    // ignored.
    if (views.view != history_view::none) {
        if (args.history.empty()) return fail("a view of the history needs --history FILE");
        if (args.dir_given) return fail("a view of the history takes no directory");
        return print_history_view(program, args.history, views);
    }
    std::string forecast_text, error;
    // Without --history the section is not built and forecast_text stays empty, which is what the
    // later branches test before they append it.
    if (!args.history.empty() && !forecast_section(args.history, views, forecast_text, error))
        return fail(error);
    // The test is on dir_given and not on the name, because DIR has a default: "--history h"
    // prints this section alone, while "--history h ." goes on to the estim.txt of the current
    // directory.
    if (!args.history.empty() && !args.dir_given) {
        std::fputs(forecast_text.c_str(), stdout);
        // fputs may just fill the buffer, so a full disk can first show at the flush; ferror
        // catches a write that failed earlier. Without both, a lost report would exit with 0.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the report");
        return 0;
    }
    const std::string& dir = args.dir;
    const std::size_t wanted = args.run;  // 0: the last

    // Before the first moving-average tick there is nothing to score: say when it comes, if
    // anything says a run is there; else estim.txt's absence is an error, with the same hint.
    file_reader estim(file_kind::estim);
    std::string open_error;
    // A failure to open is kept and not reported yet, because a run that waits for its first tick
    // may have no estim.txt.
    const bool opened = estim.open(dir, open_error);
    if (opened && !estim.scan(wanted, error)) return fail(error);
    // The order of the test keeps runs() for a file that was opened and scanned.
    if (!opened || estim.runs() == 0) {
        const waiting_run run = look_at_waiting_run(dir);
        if (!run.anything()) {
            // open_error tells of a file that could not be opened; the message after it is for one
            // that was read and holds no run.
            if (!opened) return fail(open_error + "; " + first_tick_hint);
            return fail("no run in " + dir + "/" + file_name(file_kind::estim) + "; " +
                        first_tick_hint);
        }
        std::string text = format_waiting_run(dir, run);
        if (!forecast_text.empty()) text += "\n" + forecast_text;
        std::fputs(text.c_str(), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the report");
        return 0;
    }
    const std::size_t total = estim.runs();
    // At least one run exists here. A wanted of 0 passes this test, and the call below turns it
    // into total, so the number handed to make_report lies between 1 and total.
    if (wanted > total)
        return fail("no run " + std::to_string(wanted) + ": " + file_name(file_kind::estim) +
                    " holds " + std::to_string(total) + " run" + (total == 1 ? "" : "s"));

    run_report rep;
    if (!make_report(estim, wanted ? wanted : total, rep, error)) return fail(error);
    // Skipped lines do not fail the report; their number goes to standard error, beside the report
    // and not in it.
    if (estim.malformed())
        std::fprintf(stderr, "trafcast-report: note: skipped %zu malformed line%s of %s\n",
                     estim.malformed(), estim.malformed() == 1 ? "" : "s",
                     file_name(file_kind::estim));
    std::string text = format_verdict(rep) + "\n" + format_report(rep);
    if (!forecast_text.empty()) text += "\n" + forecast_text;
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the report");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    trafcast::readers::report_oversized_writes();
    // Set up before report runs, since the parsing and the reading of files are where memory is
    // taken.
    trafcast::readers::exit_when_memory_runs_out(program);
    try {
        return report(argc, argv);
    } catch (const std::bad_alloc&) {
        // Catches a bad_alloc that was thrown as an exception and turns it into an exit status,
        // where it would otherwise end in terminate.
        return trafcast::readers::out_of_memory(program);
    }
}
