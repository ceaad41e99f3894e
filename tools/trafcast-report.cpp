// trafcast-report: how good were the predictions of one run? Reads "estim.txt" from a directory
// that trafcast ran in and prints, per direction and method, the count, median and mean of the
// absolute percent errors, beside the same figures for the naive forecast "the SMA stays where
// it was two ticks ago".
//
// usage: trafcast-report [DIR] [--run N]
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/runs.h"

namespace {

const char* const usage_text =
    "usage: trafcast-report [DIR] [--run N]\n"
    "Prints the accuracy of trafcast's predictions in one run of DIR/estim.txt (DIR defaults to\n"
    "the current directory; runs count from 1, the default is the last).\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "trafcast-report: %s\n", message.c_str());
    return 1;
}

// A run number: decimal digits only, at least 1.
bool parse_run(const char* text, std::size_t& out) {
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

}  // namespace

int main(int argc, char** argv) {
    using namespace trafcast::tools;
    std::string dir = ".";
    bool have_dir = false;
    std::size_t wanted = 0;  // 0: the last
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (!std::strcmp(a, "--run")) {
            if (i + 1 >= argc) return fail("--run needs a run number");
            if (!parse_run(argv[++i], wanted))
                return fail(std::string("bad run number '") + argv[i] + "': give 1 or more");
        } else if (a[0] == '-' && a[1] != '\0') {
            return fail(std::string("unknown option '") + a + "' (see --help)");
        } else if (have_dir) {
            return fail(std::string("more than one directory given: '") + a + "'");
        } else {
            dir = a;
            have_dir = true;
        }
    }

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
