// front_end.cpp: the stations, their listeners and the teardown the live monitor and the replay
// share.
#include "capture/front_end.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/settings.h"
#include "listeners/history.h"
#include "listeners/metrics.h"

namespace trafcast {
namespace {

[[noreturn]] void refuse(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
    std::exit(1);
}

const forecast::forecasts* forecasts_of(const void* history) {
    return latest_forecasts(*static_cast<const history_run*>(history));
}

const forecast::settings* forecast_settings_of(const void* history) {
    return &forecast_settings(*static_cast<const history_run*>(history));
}

// The output place of station `w` among several: DIR/MAC/, its console lines behind "MAC ".
void place_among_several(watched& w, const output_place& base, const std::string& base_shown) {
    const std::string name = mac_text(w.st.mac);
    const std::string shown = base_shown + name;
    if (const char* reason = write_files_under(w.st.out, base, name.c_str(), shown))
        refuse("cannot write the files in " + shown + ": " + reason);
    w.st.out.label = name + " ";
}

}  // namespace

bool several_stations() {
    return chosen.stations.size() > 1;
}

void start_stations(monitor& m, const char* interface) {
    m.config.ipv6 = chosen.ipv6;
    m.set.ipv6 = chosen.ipv6;
    std::vector<std::array<std::uint8_t, 6>> macs = chosen.stations;
    if (macs.empty())
        macs.push_back({builtin_station[0], builtin_station[1], builtin_station[2],
                        builtin_station[3], builtin_station[4], builtin_station[5]});
    const bool several = macs.size() > 1;
    const std::string& history = chosen.history.path;
    if (const char* refused =
            history.empty() ? nullptr : history_path_refused(history, macs.size()))
        refuse("--history " + history + ": " + refused);

    // Every station's directory first, so that nothing is written for a command that fails.
    output_place base;
    use_file_choices(base);
    const std::string base_shown = std::string(chosen.dir ? chosen.dir : ".") + "/";
    for (const auto& mac : macs) {
        auto w = std::make_unique<watched>(m.config, m.clock);
        std::memcpy(w->st.mac, mac.data(), sizeof w->st.mac);
        if (several)
            place_among_several(*w, base, base_shown);
        else
            use_file_choices(w->st.out);
        bound_files(w->st.out, chosen.max_size);
        add_station(m.set, w->st);
        m.stations.push_back(std::move(w));
    }

    // The histories first, so that at an hour close the metrics file is rewritten after the
    // forecasts are remade and shows them at once.
    std::string failed;
    for (auto& w : m.stations) {
        if (history.empty()) break;
        // PATH/MAC/history.txt, or the one station's file PATH (listeners/history.h).
        history_options options = chosen.history;
        options.path = station_history_path(history, mac_text(w->st.mac));
        options.make_directory = history_is_directory(history);
        // One station's history used to lie in the directory itself.
        if (options.make_directory && !several) options.former_path = former_history_path(history);
        std::string why;
        if (!start_history(w->history, w->st, options, why, m.hours_worker.get())) {
            failed = why;
            break;
        }
    }
    if (chosen.metrics) {
        for (auto& w : m.stations) {
            forecast_source from;
            if (!history.empty()) from = {forecasts_of, forecast_settings_of, &w->history};
            add_metrics_station(m.metrics, w->st, interface, mac_text(w->st.mac).c_str(), from);
        }
        start_metrics(m.metrics, chosen.metrics);
    }
    if (!failed.empty()) {
        // The metrics file says the run ended, not as asked.
        stop_metrics(m.metrics);
        for (auto& w : m.stations) stop_history(w->history, w->st);
        refuse("history " + failed);
    }
}

void account_on_road(monitor& m) {
    add_sink(m.road, account_frame, &m.set);
}

void stop_listeners(monitor& m, bool asked) {
    for (auto& w : m.stations) stop_history(w->history, w->st);
    stop_metrics(m.metrics, asked);
}

void end_run(monitor& m, bpf_program* filter, bool asked) {
    stop_listeners(m, asked);
    for (auto& w : m.stations) {
        end_console_line(w->st.out);
        w->st.capdata.clear();
        w->st.subcapdata.clear();
        w->st.trenddata.clear();
    }
    pcap_freecode(filter);
}

}  // namespace trafcast
