// cli.h: the command line that trafcast-report and trafcast-plot share, [--run N] [--] [DIR],
// -h or --help and --version (trafcast-plot also takes -o FILE, --title TEXT and --start EPOCH,
// trafcast-report --history FILE),
// and their one-line errors.
#pragma once

#include <unistd.h>

#include <csignal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "accounting/vocabulary.h"

namespace trafcast::readers {

// Writes "PROGRAM: MESSAGE" and a newline on standard error; returns 1, the exit status of
// every error.
inline int fail(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

// The one line for memory that ran out, written without allocating any more.
inline int out_of_memory(const char* program) {
    std::fputs(program, stderr);
    std::fputs(": out of memory\n", stderr);
    return 1;
}

inline const char* memory_program = "";
inline void (*memory_cleanup)() = nullptr;

inline void on_memory_exhausted() {
    if (memory_cleanup) memory_cleanup();
    const char* const tail = ": out of memory\n";
    ssize_t ignored = write(2, memory_program, std::strlen(memory_program));
    ignored = write(2, tail, std::strlen(tail));
    (void)ignored;
    _exit(1);
}

// Memory that runs out ends the program at the failed allocation itself, with one line and
// status 1: once the address space is exhausted, even the exception that would carry the failure
// may not be allocatable, and the C++ runtime would then abort. `cleanup`, when given, runs
// first and must not allocate.
inline void exit_when_memory_runs_out(const char* program, void (*cleanup)() = nullptr) {
    memory_program = program;
    memory_cleanup = cleanup;
    std::set_new_handler(on_memory_exhausted);
}

// Run first: a file size limit (ulimit -f) then fails a write with EFBIG, reported like any
// other failed write, instead of ending the program with SIGXFSZ and no message.
inline void report_oversized_writes() {
    std::signal(SIGXFSZ, SIG_IGN);
}

// A run number: decimal digits only, at least 1.
inline bool parse_run(const char* text, std::size_t& out) {
    if (!*text) return false;
    std::size_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (v > 1000000000) return false;
        v = v * 10 + static_cast<std::size_t>(*p - '0');
    }
    if (v == 0) return false;
    out = v;
    return true;
}

struct command_line {
    bool takes_output = false;   // whether -o FILE, --title TEXT and --start EPOCH are options
    bool takes_history = false;  // whether --history FILE is
    // Whether --quota SIZE, --quota-direction D and --period-start DAY are, for the forecasts
    // of --history: kept as given, for the forecast's own parsers.
    bool takes_forecast_settings = false;
    std::string dir = ".";
    bool dir_given = false;  // whether DIR was on the command line
    std::size_t run = 0;     // 0: the last
    std::string output;      // the file of -o; empty when not given
    std::string history;     // the file of --history; empty when not given
    std::string quota, quota_direction, period_start;  // as given; empty when not
    std::string title;                                 // of --title; empty when not given
    bool have_start = false;
    std::int64_t start = 0;  // of --start: the wall-clock second of the run's first frame
};

// A second since the epoch: decimal digits only, up to the year 5000 or so.
inline bool parse_epoch(const char* text, std::int64_t& out) {
    if (!*text) return false;
    std::int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || v > 100000000000) return false;
        v = v * 10 + (*p - '0');
    }
    out = v;
    return true;
}

// Reads the arguments into `args`. Returns -1 when the tool is to go on, else the status to exit
// with at once: 0 once `usage` (-h, --help) or the version (--version) is on standard output, 1
// once an error message from PROGRAM is on standard error. After "--" every argument is the
// directory, whatever it starts with.
inline int parse_command_line(int argc, char** argv, const char* program, const char* usage,
                              command_line& args) {
    bool have_dir = false, options = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options && (!std::strcmp(a, "-h") || !std::strcmp(a, "--help"))) {
            // The stream's error flag as well as the flush: a C library may write a long text
            // past its buffer at once (musl does) and leave the flush nothing to fail on.
            std::fputs(usage, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout)
                       ? 0
                       : fail(program, "cannot write the help text");
        } else if (options && !std::strcmp(a, "--version")) {
            std::printf("%s %s\n", program, TRAFCAST_VERSION);
            return std::fflush(stdout) == 0 && !std::ferror(stdout)
                       ? 0
                       : fail(program, "cannot write the version");
        } else if (options && !std::strcmp(a, "--")) {
            options = false;
        } else if (!options) {
            if (have_dir)
                return fail(program, std::string("more than one directory given: '") + a + "'");
            args.dir = a;
            have_dir = args.dir_given = true;
        } else if (!std::strcmp(a, "--run")) {
            if (i + 1 >= argc) return fail(program, "--run needs a run number");
            if (!parse_run(argv[++i], args.run))
                return fail(program,
                            std::string("bad run number '") + argv[i] + "': give 1 or more");
        } else if (args.takes_output && !std::strcmp(a, "-o")) {
            if (i + 1 >= argc || !*argv[i + 1]) return fail(program, "-o needs a file name");
            args.output = argv[++i];
        } else if (args.takes_history && !std::strcmp(a, "--history")) {
            if (i + 1 >= argc || !*argv[i + 1]) return fail(program, "--history needs a file name");
            args.history = argv[++i];
        } else if (args.takes_forecast_settings &&
                   (!std::strcmp(a, "--quota") || !std::strcmp(a, "--quota-direction") ||
                    !std::strcmp(a, "--period-start"))) {
            if (i + 1 >= argc || !*argv[i + 1])
                return fail(program, std::string(a) + " needs a value (see --help)");
            std::string& to = a[2] == 'p'   ? args.period_start
                              : a[7] == '-' ? args.quota_direction
                                            : args.quota;
            to = argv[++i];
        } else if (args.takes_output && !std::strcmp(a, "--title")) {
            if (i + 1 >= argc) return fail(program, "--title needs a text");
            args.title = argv[++i];
        } else if (args.takes_output && !std::strcmp(a, "--start")) {
            if (i + 1 >= argc) return fail(program, "--start needs a time");
            if (!parse_epoch(argv[++i], args.start))
                return fail(program, std::string("bad start time '") + argv[i] +
                                         "': give seconds since 1970 (the monitor's starttime)");
            args.have_start = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            return fail(program, std::string("unknown option '") + a + "' (see --help)");
        } else if (have_dir) {
            return fail(program, std::string("more than one directory given: '") + a + "'");
        } else {
            args.dir = a;
            have_dir = args.dir_given = true;
        }
    }
    return -1;
}

}  // namespace trafcast::readers
