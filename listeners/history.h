// history.h: the hourly history of a station's traffic, kept across restarts: a line per closed
// UTC hour appended to the history file, the hour in progress in a side file, the forecaster's
// state in another, and the forecasts remade at each hour close. Each station's history is an
// object of its own (`history_run`), fed what a counted frame of that station changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "accounting/hook.h"
#include "accounting/output.h"
#include "forecast/forecast.h"

namespace trafcast {

class history_worker;

// What the front ends pass on from the command line, and whose history it is.
struct history_options {
    std::string path;                         // the history file (see station_history_path)
    std::int64_t save_interval = 300;         // seconds between saves of the hour in progress
    std::int32_t days = 400;                  // hours kept in the file, in days (--history-days)
    forecast::forecast_settings forecasts{};  // --period-start, --quota, --quota-direction
    std::string station;                      // the station's MAC address, as mac_text writes it
    bool ipv6 = false;                        // whether its IPv6 frames count (--ipv6)
    // Hour closes worked on a thread of their own (the live monitor), so that they never hold a
    // frame; the replay works them in line, so that its output is the same at every run.
    bool background = false;
    // The history's directory, and the one that holds it, are made when missing (the directory
    // form of --history, where PATH/MAC/ is the station's).
    bool make_directory = false;
    // A history kept under another name before (the one station's DIR/history.txt, from when a
    // directory --history held one station's files directly): moved to `path`, with its side
    // files and forecasts, when `path` is missing and it names no station or this one.
    std::string former_path;
};

// The limits of the options; the forecasts need five weeks of hours.
inline constexpr std::int32_t history_days_min = 35, history_days_max = 36600;
inline constexpr std::int64_t save_interval_max = 86400;

// Hours before this second (2020-01-01T00:00:00Z) are not kept: a clock that reads earlier is a
// router's clock before it was set.
inline constexpr std::int64_t history_sane_time = 1577836800;

// A clock that reads more than this past the latest second the history took, or before the hour
// before that second's, is not followed at once: the history goes on from it only once it has
// held for clock_hold_seconds.
inline constexpr std::int64_t clock_jump_seconds = 48 * 3600;
inline constexpr std::int64_t clock_hold_seconds = 300;

// --history PATH names a directory of histories, one per station, when PATH is an existing
// directory or ends in "/": each station's is then PATH/MAC/history.txt (MAC as mac_text writes
// it), whether one station is watched or several, so adding or removing a station never moves
// one. Otherwise PATH is the history file of the one station watched.
bool history_is_directory(const std::string& path);
// The history file of the station `mac` under --history PATH, by that rule.
std::string station_history_path(const std::string& path, const std::string& mac);
// The history a directory --history PATH held for its one station before each station had a
// directory of its own: PATH/history.txt (see history_options::former_path).
std::string former_history_path(const std::string& path);
// Null, or why --history PATH cannot serve `stations` stations (a file for several), to follow
// "--history PATH is ".
const char* history_path_refused(const std::string& path, std::size_t stations);

// The files beside a history HISTORY: the hour in progress in "HISTORY.current", the
// forecaster's state in "HISTORY.state", the lock of the one monitor writing it in
// "HISTORY.lock"; the forecasts go to "forecast.txt" in the history's directory.
std::string history_side_path(const std::string& path);
std::string history_state_path(const std::string& path);
std::string history_lock_path(const std::string& path);
std::string history_forecast_path(const std::string& path);

class history_run {
  public:
    history_run();
    ~history_run();  // stops it if it runs
    history_run(const history_run&) = delete;
    history_run& operator=(const history_run&) = delete;

    // Takes the history up: locks it against a second monitor, creates the file when missing
    // (or adopts one that names no station), reads it (a torn last line is reported on
    // `diagnostics` and cut off), takes up the hour in progress a previous run saved, and
    // restores the forecaster from the state file when that matches the history, else rebuilds
    // it from the history. `now` is the clock at the start, anything before history_sane_time
    // when not known yet (the replay's, before its first frame). The forecasts' console line
    // goes to `console_out` (none when null), written on the thread that feeds the run. Hour
    // closes go to `worker`
    // when given (it must outlive the run), else, with options.background, to a worker of the
    // run's own, else they run in line. With `forecaster_later` and a worker, the forecaster is
    // made (restored or rebuilt) on the worker rather than now, so that a start at a station's
    // first frame holds that frame only for reading the history. False, with `reason` (one
    // line, beginning with the file's name), when the history cannot be used: nothing written.
    // A run stopped may be started again.
    bool start(const history_options& options, std::int64_t now, std::string& reason,
               output_place* console_out = nullptr, history_worker* worker = nullptr,
               bool forecaster_later = false);

    // What one counted frame of the station changed, with the station's clock state after it
    // (`start_second`, its starttime, and `second_offset`, its livesec) and the clock: the second
    // that closed goes to the hour it belongs to; an hour that has passed is closed and appended;
    // the hour in progress is saved once `save_interval` has passed since the last save.
    void events(const frame_events& events, std::int32_t start_second, std::int32_t second_offset,
                std::int64_t now);

    // The capture ended at clock `now`: the second still open (its offset `second_offset` and
    // bytes; nothing when `start_second` is 0) is counted, every hour that has passed is closed and
    // the hour in progress saved, and the run waits for its hour closes to be done.
    void stop(std::int64_t now, std::int32_t start_second, std::int32_t second_offset,
              std::int32_t upl, std::int32_t dwn);

    // Started and not yet stopped.
    bool running() const;
    // The forecasts made last, null until the history has seen a closed hour (in its file or
    // since); kept past the stop. With a worker they are those of the latest hour close the
    // worker finished by the station's latest frame.
    const forecast::forecasts* latest_forecasts() const;
    const forecast::forecast_settings& forecast_settings() const;

    // Waits for the hour closes handed to the worker and takes in what they made (tests, and
    // the stop).
    void settle();

    struct impl;

  private:
    std::unique_ptr<impl> p_;
};

// The station's history: `run` started for the station `s` (the history names its address and
// whether its IPv6 frames count, as the station's settings say) and added to its listeners;
// stopped (the station's open second counted) and taken off them.
bool start_history(history_run& run, station& s, const history_options& options,
                   std::string& reason, history_worker* worker = nullptr,
                   bool forecaster_later = false);
void stop_history(history_run& run, station& s);
// The same as run.latest_forecasts() and run.forecast_settings().
const forecast::forecasts* latest_forecasts(const history_run& run);
const forecast::forecast_settings& forecast_settings(const history_run& run);
// The listener start_history adds (`context` is the history_run).
void history_listen(void* context, const station& s, const frame_events& events);

}  // namespace trafcast
