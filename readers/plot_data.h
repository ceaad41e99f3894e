// plot_data.h: the data files of trafcast-plot's four panels, written into gnuplot's directory
// from the chosen run of each of the four files, and the columns the script finds them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readers/runs.h"

namespace trafcast::readers {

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

// How many lines each point of a panel stands for, and what the panels have to draw.
struct panel_groups {
    std::size_t persec = 1, chunks = 1, estimates = 1;
    std::size_t covered = 0;  // ticks of estim.txt's run with errors that mean something
    bool any_error = false;   // whether one of those errors is finite
    // The largest value drawn in the per-second and chunk panels, and the largest SMA of the
    // estimate panel, whose range is the traffic's (bytes per second).
    double persec_top = 0, chunks_top = 0, estimates_top = 0;
    // Final estimates drawn as gaps for coming from the int limits (from_int_limits), and the
    // errors drawn as gaps for measuring such an estimate, of every method.
    std::size_t limit_estimates = 0, limit_errors = 0;
    // The top of the error panel's range: the decade above nearly every error drawn (see
    // error_range), 0 when every error drawn fits below it; and how many points lie above.
    double errors_top = 0;
    std::size_t errors_above = 0;
    // The offsets the run spans, over the four files; none when every file's run is empty.
    bool have_span = false;
    std::int32_t first_offset = 0, last_offset = 0;
    // Bytes of the run's seconds, upload and download.
    double total[2] = {0, 0};
};

// The data files' columns. Column 1 is the offset; the values follow it, numbered from 0 here.
// persec.dat and chunks.dat: upload, download. persec.dat draws each quiet stretch, the seconds
// alltrafic.txt skips, as zero traffic: a point of zeros after the last second with traffic and
// one before the next.
// ind.dat: SMA, EMA, upper band, lower band, upload and download of each; the bands no lower
// than 0.
// shift.dat: the SMA, then the final estimate made two ticks earlier, upload and download of each.
// errors.dat: the percent errors of the methods, every upload one before the download ones.
inline constexpr std::size_t first_value_column = 2;
enum ind_value : std::size_t { ind_sma, ind_ema, ind_upper_band, ind_lower_band, ind_values };
enum shift_value : std::size_t { shift_sma, shift_estimate, shift_values };

// The place among a line's values of a quantity kept for both directions, upload first.
std::size_t paired(std::size_t quantity, int direction);
// The place of a method's error among errors.dat's values.
std::size_t errors_value(int direction, std::size_t method);

// An error for the logarithmic panel: clipped at 0.01 below, undefined when inf or nan.
double log_point(double e);

// Whether an estimate comes from the int limits: the monitor clamps a rule's value that is no
// number of bytes (the volatility rule's when the SMA is 0 and the deviation over it infinite)
// to -2147483648 or 2147483647, and an average over such a value and an estimate of real
// traffic keeps about half of it. No station of a router moves half a GiB (2^29 bytes) a
// second, so a value that large is no traffic but the clamp.
bool from_int_limits(std::int32_t estimate);

// The top of the error panel for the errors drawn (finite, each at least 0.01): the decade at
// or above the 99th percentile of them, and at least 100 %, so that a few errors of thousands
// of times the SMA (a tick whose SMA is a byte or two) do not squash the rest; 0 when every
// error fits below it. `values` is reordered.
double error_range(std::vector<double>& values);

// Lines per point when a panel has `lines` lines: 1 up to the most points a panel draws, then
// enough that no more than that remain.
std::size_t group_size(std::size_t lines);

// The data files of the four panels in DIR, streamed from the chosen run of each file; `groups`
// tells the script what they hold. False with `error` set when reading or writing fails.
bool write_data(const std::string& dir, run_files& files, panel_groups& groups, std::string& error);

}  // namespace trafcast::readers
