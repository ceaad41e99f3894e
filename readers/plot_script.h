// plot_script.h: the gnuplot script of trafcast-plot's dashboard.
#pragma once

#include <cstdint>
#include <string>

#include "readers/plot_data.h"
#include "readers/plot_forecast.h"

namespace trafcast::readers {

// What the title says beside the run: what the monitor watched (an interface or a capture file),
// the station counted when known, and the wall-clock second of the run's first frame when known.
struct plot_labels {
    std::string watched, station;
    bool have_start = false;
    std::int64_t start = 0;
};

// The script: fixed file names only; text from outside (the labels) enters it only as
// single-quoted gnuplot strings without control characters, in which gnuplot substitutes
// nothing. `cairo` chooses the pngcairo terminal over png. With `forecast` the forecast panel
// joins the four, across the image's width below them.
std::string plot_script(bool cairo, const run_choice& choice, const run_files& files,
                        const panel_groups& groups, const plot_labels& labels,
                        const forecast_plot* forecast = nullptr);

// The forecast panel alone, titled with `labels.watched` and the hours it spans.
std::string forecast_script(bool cairo, const forecast_plot& forecast, const plot_labels& labels);

// Text as a single-quoted gnuplot string: quotes doubled, control characters dropped.
std::string gnuplot_quoted(const std::string& text);

// A duration in words of the largest two units: "45 s", "12 min 5 s", "2 h 28 min", "3 d 4 h".
std::string duration_text(std::int64_t seconds);

// Bytes with a decimal unit, three significant digits: "999 B", "12.3 kB", "4.57 GB".
std::string bytes_text(double bytes);

}  // namespace trafcast::readers
