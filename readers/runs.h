// runs.h: reading trafcast's four output files back, cutting them into runs, and the accuracy
// figures of one run. Shared by trafcast-report and trafcast-plot.
//
// The files are only ever appended to, so one directory may hold several runs one after another.
// Each file is cut into runs on its own, by one rule: a line whose offset is not greater than the
// previous line's starts a run. Within a run offsets only grow; they fall back or repeat only
// where a new process starts (its offsets count from 0 again) or where the clock was set back.
// A gap between offsets is no cut: the monitor skips the chunks of quiet boundaries, and a tick
// after a pause may look like a run's first one (every prediction equal to its SMA).
// Runs are numbered from 1 in file order, and the n-th run of one file goes with the n-th run of
// every other file.
//
// The files are streamed, never held: a first pass over a file counts its runs and remembers
// where the chosen one starts and how many lines it has; later passes read that run alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "estimation/methods.h"

namespace trafcast::readers {

enum class file_kind { alltrafic, zintr, data, estim };

// File name and number of fields of a line of each kind.
const char* file_name(file_kind kind);
std::size_t field_count(file_kind kind);

// The most fields a line of any kind has (estim.txt's).
inline constexpr std::size_t max_fields = estim_fields;

// One line: its fields in order, counted from 1; field(1) is the offset. Every field is an int
// but the error fields of estim.txt, which are doubles: field() gives an integer field (0 at an
// error's position), error() an error field (0 elsewhere).
struct row {
    std::array<std::int32_t, max_fields> ints{};
    std::array<double, max_fields> errors{};
    std::size_t n = 0;
    std::int32_t field(std::size_t position) const { return ints[position - 1]; }
    double error(std::size_t position) const { return errors[position - 1]; }
    std::int32_t offset() const { return ints[0]; }
};

// Parses one line (without its newline; a carriage return before it is a field separator too).
// Integer fields must be plain signed 32-bit decimals; the error fields of estim.txt are doubles
// and may be "inf" or "nan".
bool parse_line(std::string_view line, file_kind kind, row& out);

// Whether `next` starts a run after `previous`, the run's line before it (see the top).
inline bool starts_run(const row& previous, const row& next) {
    return next.offset() <= previous.offset();
}

// Lines longer than this are malformed: no line the monitor writes comes near it, and the reader
// never holds more than this of a line, whatever the file holds.
inline constexpr std::size_t max_line = 4096;

// One of the four files of a directory, read line by line. It is opened once, so every pass
// reads the same file even when it is renamed (rotated) or appended to meanwhile: a later pass
// reads exactly the lines the first pass counted.
class file_reader {
  public:
    explicit file_reader(file_kind kind) : kind_(kind) {}
    ~file_reader();
    file_reader(const file_reader&) = delete;
    file_reader& operator=(const file_reader&) = delete;

    file_kind kind() const { return kind_; }

    // Opens DIR/name of the kind, and DIR/name.1 before it when there is one (the generation
    // kept by a bounded run): the two are read as one stream. False, with `error` set to a
    // one-line reason naming the file, when one cannot be opened.
    bool open(const std::string& dir, std::string& error);

    // The first pass, over the whole file: counts the runs and the malformed lines, and chooses
    // run `wanted` (1 for the first; 0 for the last). False with `error` set when reading fails.
    bool scan(std::size_t wanted, std::string& error);
    std::size_t runs() const { return runs_; }
    std::size_t malformed() const { return malformed_; }

    // The chosen run: its number of lines, 0 when the file has no such run.
    std::size_t run_lines() const { return run_lines_; }
    // Forgets the chosen run, as if the file had none of that number.
    void choose_none() { run_lines_ = 0; }

    // Starts a pass over the chosen run; `next` then gives its lines in order and false after
    // the last. A read error ends the pass early and is kept in `error()`.
    bool rewind(std::string& error);
    bool next(row& out);
    const std::string& error() const { return error_; }

  private:
    // The next line of the file (see runs.cpp).
    int next_line(row& out, std::uint64_t& start);
    bool fill();
    bool rewind_to(std::uint64_t offset, std::string& error);

    file_kind kind_;
    int fd_ = -1;
    int older_fd_ = -1;             // NAME.1, or -1
    std::uint64_t older_size_ = 0;  // its size when opened; offsets beyond it are NAME's
    std::string path_;
    std::string error_;
    std::size_t runs_ = 0, malformed_ = 0;
    std::uint64_t run_start_ = 0;
    std::size_t run_lines_ = 0;
    // Reading state.
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t buf_offset_ = 0;  // file offset of buf_[0]
    bool eof_ = false;
    std::string line_;
    std::size_t left_ = 0;  // lines still to give in the current pass over the run
};

// Accuracy figures of one set of percent errors.
struct error_stats {
    std::size_t count = 0;  // finite values, the ones the median and the mean are taken over
    double median = 0;
    double mean = 0;
    std::size_t inf = 0;  // infinite values (either sign)
    std::size_t nan = 0;  // not-a-number values
};

// The absolute values of `values` summarized; the median of an even count is the mean of the
// two middle values. The mean is finite whenever the values are: a sum that would overflow is
// taken again over scaled values. `values` is reordered and overwritten.
error_stats summarize(std::vector<double>& values);

// The naive forecast's place among the methods (methods.h).
inline constexpr std::size_t naive = method_naive;
// Fields of each file by what they hold, per direction where there are two (upload, download);
// those of data.txt and estim.txt are in methods.h.
inline constexpr std::size_t offset_field = 1;
// alltrafic.txt: the bytes of the second, download before upload.
inline constexpr std::size_t second_field[2] = {3, 2};
// zintr.txt: the chunk's mean.
inline constexpr std::size_t chunk_mean_field[2] = {2, 3};

struct run_report {
    std::size_t run_number = 0, run_total = 0;
    std::size_t ticks = 0;
    std::int32_t first_offset = 0, last_offset = 0;
    error_stats stats[2][method_count];
};

// Figures of the chosen run of a scanned estim.txt over its ticks from the first scored one on. It
// reads the run once per method and keeps one value per tick and direction meanwhile. False with
// `error` set when reading fails; std::bad_alloc when memory runs out.
bool make_report(file_reader& estim, std::size_t run_number, run_report& out, std::string& error);

// The report as the tool prints it: a header, then one table row per direction and method.
std::string format_report(const run_report& report);

// Its verdict, the lines it opens with: per direction, the final estimate's mean error against
// that of "no change" (the naive forecast) and which was better; or why there is none yet.
std::string format_verdict(const run_report& report);

}  // namespace trafcast::readers
