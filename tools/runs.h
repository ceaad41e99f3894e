// runs.h: reading trafcast's four output files back, cutting them into runs, and the accuracy
// figures of one run. Shared by trafcast-report and trafcast-plot.
//
// The files are only ever appended to, so one directory may hold several runs one after another.
// Each file is cut into runs on its own:
//   - "alltrafic.txt": a line whose offset is not greater than the previous line's starts a run
//     (offsets of closed seconds increase within a run and start again near 0).
//   - "zintr.txt": the same, and also a line that is not one chunk after the previous one: the
//     first chunk of a run ends at offset chunkint, so the run's first offset is its step.
//   - "data.txt" and "estim.txt": the same, and also a line whose distance from the previous one
//     differs from the run's step, the distance between its first two lines.
//   - "estim.txt" also starts a run at a line that looks like a run's first tick: every
//     prediction equals the SMA of its direction and every error is 100 (SMA above 0) or nan
//     (SMA 0), with at least one SMA above 0. A second such line right after one with the same
//     SMAs is the second tick of a steady run and does not start another.
//   - "data.txt" is written together with "estim.txt"; when both hold the same offsets line for
//     line, data.txt takes estim.txt's cuts.
// Runs are numbered from 1 in file order, and the n-th run of one file goes with the n-th run of
// every other file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trafcast::tools {

enum class file_kind { alltrafic, zintr, data, estim };

// File name and number of fields of a line of each kind.
const char* file_name(file_kind kind);
std::size_t field_count(file_kind kind);

// One line: its fields in order, as doubles (integers are exact); field(1) is the offset.
struct row {
    std::vector<double> f;
    double field(std::size_t position) const { return f[position - 1]; }
    std::int32_t offset() const { return static_cast<std::int32_t>(f[0]); }
};

using run = std::vector<row>;

struct file_runs {
    std::vector<run> runs;
    std::size_t malformed = 0;  // lines skipped: wrong field count, not a number, out of range
};

// Parses one line (without its newline). Integer fields must be plain signed 32-bit decimals;
// the error fields of estim.txt are doubles and may be "inf" or "nan".
bool parse_line(std::string_view line, file_kind kind, row& out);

// Cuts the lines of one file into runs as they come (see the top of this file).
struct run_splitter {
    explicit run_splitter(file_kind k) : kind(k) {}
    file_kind kind;
    file_runs result;
    run current;
    void add(std::string_view line);  // one line, without its newline
    file_runs finish();
};

// Parses the whole text of a file and cuts it into runs.
file_runs split_text(std::string_view text, file_kind kind);

// Gives data.txt the cuts of estim.txt when both hold the same offsets line for line.
void align_data_to_estim(file_runs& data, const file_runs& estim);

// Reads DIR/name of the kind. False, with `error` set to a one-line reason naming the file,
// when the file cannot be read.
bool read_file(const std::string& dir, file_kind kind, file_runs& out, std::string& error);

// Accuracy figures of one set of percent errors.
struct error_stats {
    std::size_t count = 0;  // finite values, the ones the median and the mean are taken over
    double median = 0;
    double mean = 0;
    std::size_t inf = 0;  // infinite values (either sign)
    std::size_t nan = 0;  // not-a-number values
};

// The absolute values of `values` summarized; the median of an even count is the mean of the
// two middle values.
error_stats summarize(const std::vector<double>& values);

// The naive forecast "the SMA stays where it was": |then - now| * 100 / now, in exact integer
// arithmetic before the division; inf when now is 0 and they differ, nan when both are 0.
double naive_error(std::int32_t sma_then, std::int32_t sma_now);

enum direction { upload = 0, download = 1 };
inline constexpr const char* direction_names[2] = {"upload", "download"};
// The four methods the program reports, then the naive forecast.
inline constexpr std::size_t method_count = 5;
inline constexpr const char* method_names[method_count] = {"extrapolation", "plain", "volatility",
                                                           "final", "naive"};
// estim.txt field of each program method's error, per direction.
inline constexpr std::size_t error_field[4][2] = {{6, 7}, {10, 11}, {14, 15}, {18, 19}};
// estim.txt fields of the SMA and of the final estimate, per direction.
inline constexpr std::size_t sma_field[2] = {2, 3};
inline constexpr std::size_t estimate_field[2] = {16, 17};

// The first tick whose errors are meaningful: the third (index 2), the first with predictions
// made two ticks earlier in the same run.
inline constexpr std::size_t first_covered = 2;

struct run_report {
    std::size_t run_number = 0, run_total = 0;
    std::size_t ticks = 0;
    std::int32_t first_offset = 0, last_offset = 0;
    error_stats stats[2][method_count];
};

// Figures of one estim.txt run over its ticks from the third on.
run_report make_report(const run& estim, std::size_t run_number, std::size_t run_total);

// The report as the tool prints it: a header, then one table row per direction and method.
std::string format_report(const run_report& report);

}  // namespace trafcast::tools
