// history.h: the hourly history of the station's traffic, kept across restarts: a line per closed
// UTC hour appended to the history file, the hour in progress in a side file, and the forecasts
// remade from the history at each hour close.
#pragma once

#include <cstdint>
#include <memory>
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

// One station's history: its state lives behind `state` (listeners/history.cpp).
struct history_state;
struct history_run {
    history_run();
    ~history_run();
    history_run(const history_run&) = delete;
    history_run& operator=(const history_run&) = delete;
    std::unique_ptr<history_state> state;
};

// Opens the history of station `s`: creates the file if missing, reads it (a torn last line is
// reported on `diagnostics` and cut off so that the next line starts a line of its own), takes
// up the hour in progress a previous run saved and feeds the forecaster. False, with `reason`
// set, when the file cannot be used (not a regular file, not a history, cannot be created or
// read); nothing listens then. On success the history listens to the station after whoever
// listened before.
bool start_history(history_run& h, station& s, const history_options& options, std::string& reason);

// The station's listener: takes in what one counted frame changed: the second that closed goes
// to the hour it belongs to; an hour that has passed by the frame's clock is closed and
// appended; the hour in progress is saved once `save_interval` has passed since the last save.
void history_events(void* context, const station& s, const frame_events& events);

// The capture has ended: the station's second still open is counted, every hour that has passed
// is closed and the hour in progress saved; the history stops listening to it. Does nothing
// when no history was started.
void stop_history(history_run& h, station& s);

// Whether a history runs: started and not yet stopped.
bool history_running(const history_run& h);
// The forecasts the history made last and the settings it makes them with, for the metrics file
// to show: null until a history has seen a closed hour (in its file or since). They outlast
// stop_history until the next start_history, so that a rewrite after the stop still has them.
const forecast::forecasts* latest_forecasts(const history_run& h);
const forecast::settings& forecast_settings(const history_run& h);

// The same for the one history of a test or benchmark that watches one station.
bool start_history(station& s, const history_options& options, std::string& reason);
void stop_history(station& s);
bool history_running();
const forecast::forecasts* latest_forecasts();
const forecast::settings& forecast_settings();

}  // namespace trafcast
