// trafcast-report: how good were the predictions of one run? Reads "estim.txt" from a directory
// that trafcast ran in and prints, per direction and method, the count, median and mean of the
// absolute percent errors, beside the same figures for the naive forecast "the SMA stays where
// it was two ticks ago".
//
// usage: trafcast-report [DIR] [--run N]
#include <cstdio>
#include <string>

#include "tools/cli.h"
#include "tools/runs.h"

namespace {

const char* const usage_text =
    "usage: trafcast-report [DIR] [--run N]\n"
    "Prints the accuracy of trafcast's predictions in one run of DIR/estim.txt (DIR defaults to\n"
    "the current directory; runs count from 1, the default is the last).\n";

const char* const program = "trafcast-report";

int fail(const std::string& message) {
    return trafcast::tools::fail(program, message);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace trafcast::tools;
    command_line args;
    if (const int status = parse_command_line(argc, argv, program, usage_text, args); status >= 0)
        return status;
    const std::string& dir = args.dir;
    std::size_t wanted = args.run;  // 0: the last

    file_runs estim;
    std::string error;
    if (!read_file(dir, file_kind::estim, estim, error)) return fail(error);
    const std::size_t total = estim.runs.size();
    if (total == 0) return fail("no run in " + dir + "/" + file_name(file_kind::estim));
    if (wanted == 0) wanted = total;
    if (wanted > total)
        return fail("no run " + std::to_string(wanted) + ": " + file_name(file_kind::estim) +
                    " holds " + std::to_string(total) + " run" + (total == 1 ? "" : "s"));

    if (estim.malformed)
        std::fprintf(stderr, "trafcast-report: note: skipped %zu malformed line%s of %s\n",
                     estim.malformed, estim.malformed == 1 ? "" : "s", file_name(file_kind::estim));
    const std::string text = format_report(make_report(estim.runs[wanted - 1], wanted, total));
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the report");
    return 0;
}
