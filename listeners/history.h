// history.h: the hourly history of the station's traffic, kept across restarts: a line per closed
// UTC hour appended to the history file, the hour in progress in a side file, and the forecasts
// remade from the history at each hour close.
#pragma once

#include <cstdint>
#include <string>

#include "accounting/hook.h"
#include "forecast/forecast.h"

namespace trafcast {

// What the front ends pass on from the command line.
struct history_options {
    std::string path;                  // the history file (--history)
    std::int64_t save_interval = 300;  // seconds between saves of the hour in progress
    std::int32_t days = 400;           // hours kept in the file, in days (--history-days)
    forecast::settings forecasts{};    // --period-start, --quota, --quota-direction
};

// The limits of the options; the forecasts need five weeks of hours.
inline constexpr std::int32_t history_days_min = 35, history_days_max = 36600;
inline constexpr std::int64_t save_interval_max = 86400;

// Hours before this second (2020-01-01T00:00:00Z) are not kept: a clock that reads earlier is a
// router's clock before it was set.
inline constexpr std::int64_t history_sane_time = 1577836800;

// Where the hour in progress is kept: the history's name with ".current" added. The forecasts go
// to "forecast.txt" in the history's directory.
std::string history_side_path(const std::string& path);
std::string history_forecast_path(const std::string& path);

// Opens the history: creates the file if missing, reads it (a torn last line is reported on
// `diagnostics` and cut off so that the next line starts a line of its own), takes up the hour in
// progress a previous run saved and feeds the forecaster. False, with `reason` set, when the file
// cannot be used (not a regular file, not a history, cannot be created or read); nothing listens
// then. On success the history listens to the hook after whoever listened before.
bool start_history(const history_options& options, std::string& reason);

// Takes in what one counted frame changed: the second that closed goes to the hour it belongs
// to; an hour that has passed by the frame's clock is closed and appended; the hour in progress
// is saved once `save_interval` has passed since the last save.
void history_events(const frame_events& events);

// The capture has ended: the second still open is counted, every hour that has passed is closed
// and the hour in progress saved. Gives the hook back to whoever listened before. Does nothing
// when no history was started.
void stop_history();

}  // namespace trafcast
