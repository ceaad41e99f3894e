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

void capture_figures_now(void* context, capture_figures& c);

[[noreturn]] void refuse(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
    std::exit(1);
}

// The history options of station `mac`: PATH/MAC/history.txt, or the one station's file PATH
// (listeners/history.h), and the history one station's directory held before.
history_options history_of(const std::string& mac) {
    const std::string& path = chosen.history.path;
    history_options options = chosen.history;
    options.path = station_history_path(path, mac);
    options.make_directory = history_is_directory(path);
    if (options.make_directory && !several_stations())
        options.former_path = former_history_path(path);
    return options;
}

const forecast::forecasts* forecasts_of(const void* history) {
    return latest_forecasts(*static_cast<const history_run*>(history));
}

const forecast::forecast_settings* forecast_settings_of(const void* history) {
    return &forecast_settings(*static_cast<const history_run*>(history));
}

// The output place of station `w` among several: DIR/MAC/, its console lines behind "MAC ".
// Null, or why the directory cannot take its files.
const char* place_among_several(watched& w, const monitor& m) {
    const std::string name = mac_text(w.st.mac);
    w.st.out.label = name + " ";
    return write_files_under(w.st.out, m.base, name.c_str(), m.base_shown + name);
}

// Makes the station `mac`: its output place, its history, its metrics. At the start anything
// that cannot be made ends the process; at a station's first frame (--all-stations) it is one
// line, and the station goes on without it.
watched& add_watched(monitor& m, const std::uint8_t mac[6], bool at_start) {
    auto owned = std::make_unique<watched>(m.config, m.clock);
    watched& w = *owned;
    std::memcpy(w.st.mac, mac, sizeof w.st.mac);
    const std::string name = mac_text(mac);
    if (!several_stations()) {
        use_file_choices(w.st.out);
    } else if (const char* reason = place_among_several(w, m)) {
        const std::string what = "cannot write the files in " + m.base_shown + name + ": " + reason;
        if (at_start) refuse(what);
        std::fprintf(stderr, "%s: %s; its lines are lost\n", program_name, what.c_str());
        w.st.out.unusable = reason;
    }
    bound_files(w.st.out, chosen.max_size);
    add_station(m.set, w.st);
    m.stations.push_back(std::move(owned));
    m.metrics.capture.stations = m.stations.size();
    if (at_start) return w;

    const std::string& history = chosen.history.path;
    forecast_source from;
    if (!history.empty()) {
        std::string why;
        // At the station's first frame: the forecaster is made on the worker, not on the road.
        if (start_history(w.history, w.st, history_of(name), why, m.hours_worker.get(), true))
            from = {forecasts_of, forecast_settings_of, &w.history};
        else
            std::fprintf(stderr, "%s: history %s; the station's hours are not kept\n", program_name,
                         why.c_str());
    }
    if (chosen.metrics)
        add_metrics_station(m.metrics, w.st, m.interface.c_str(), name.c_str(), from);
    return w;
}

// --all-stations: a new source address.
void discover(void* context, const std::uint8_t* mac) {
    monitor& m = *static_cast<monitor*>(context);
    const std::uint64_t key = mac_key(mac);
    for (std::uint64_t k : m.ignored)
        if (k == key) return;
    if (m.stations.size() >= m.max_stations) {
        ++m.metrics.capture.left_out_frames;
        if (!m.said_full) {
            m.said_full = true;
            std::fprintf(stderr,
                         "%s: %zu stations watched, the most --max-stations allows: %s and any "
                         "other new station are left out, their frames counted in the metrics "
                         "(trafcast_stations_left_out_frames_total)\n",
                         program_name, m.max_stations, mac_text(mac).c_str());
        }
        return;
    }
    add_watched(m, mac, false);
}

}  // namespace

bool several_stations() {
    return chosen.stations.size() > 1 || chosen.all_stations;
}

bool interface_address(const char* interface, std::array<std::uint8_t, 6>& out) {
    const std::string path = std::string("/sys/class/net/") + interface + "/address";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char text[32] = "";
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    text[std::strcspn(text, "\n")] = '\0';
    return parse_mac(text, out.data());
}

void start_stations(monitor& m, const char* interface) {
    m.config.ipv6 = chosen.ipv6;
    m.set.ipv6 = chosen.ipv6;
    std::vector<std::array<std::uint8_t, 6>> macs = chosen.stations;
    if (macs.empty())
        macs.push_back({builtin_station[0], builtin_station[1], builtin_station[2],
                        builtin_station[3], builtin_station[4], builtin_station[5]});
    if (chosen.all_stations) macs.clear();
    const std::string& history = chosen.history.path;
    if (const char* refused =
            history.empty() ? nullptr : history_path_refused(history, several_stations() ? 2 : 1))
        refuse("--history " + history + " is " + refused);

    // Every station's directory first, so that nothing is written for a command that fails.
    use_file_choices(m.base);
    m.base_shown = std::string(chosen.dir ? chosen.dir : ".") + "/";
    m.interface = interface;
    for (const auto& mac : macs) add_watched(m, mac.data(), true);
    if (chosen.all_stations) {
        m.max_stations = chosen.max_stations;
        for (const auto& mac : chosen.ignored) m.ignored.push_back(mac_key(mac.data()));
        m.set.discover = discover;
        m.set.discover_context = &m;
        m.metrics.capture.all_stations = true;
        m.metrics.capture.interface = interface;
        if (!several_stations() && !m.stations.empty())
            m.metrics.capture.station = mac_text(m.stations.front()->st.mac);
        m.metrics.capture.max_stations = m.max_stations;
    }

    // The histories first, so that at an hour close the metrics file is rewritten after the
    // forecasts are remade and shows them at once.
    std::string failed;
    for (auto& w : m.stations) {
        if (history.empty()) break;
        std::string why;
        if (!start_history(w->history, w->st, history_of(mac_text(w->st.mac)), why,
                           m.hours_worker.get())) {
            failed = why;
            break;
        }
    }
    m.metrics.interval = chosen.metrics_interval;
    m.metrics.detail = chosen.metrics_detail;
    m.metrics.clock = &m.clock;
    m.metrics.capture.interface = interface;
    if (!several_stations() && !m.stations.empty())
        m.metrics.capture.station = mac_text(m.stations.front()->st.mac);
    m.metrics.refresh = capture_figures_now;
    m.metrics.refresh_context = &m;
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

namespace {

// The capture's own figures, before each replacement of the metrics file.
void capture_figures_now(void* context, capture_figures& c) {
    monitor& m = *static_cast<monitor*>(context);
    c.frames = m.road.handed;
    c.stations = m.stations.size();
    if (m.live && m.capture != nullptr) {
        pcap_stat st{};
        if (pcap_stats(m.capture, &st) == 0) {
            c.have_drops = true;
            c.dropped += static_cast<std::uint32_t>(st.ps_drop - m.dropped_before);
            m.dropped_before = st.ps_drop;
        }
        c.updated = system_clock_now();
    } else {
        c.updated = clock_now(m.clock);
    }
}

}  // namespace

void account_on_road(monitor& m, pcap_t* capture, bool live) {
    add_sink(m.road, account_frame, &m.set);
    m.capture = capture;
    m.live = live;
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
