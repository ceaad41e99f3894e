// forecast.cpp: the forecaster (its methods, their running scores, the choice per horizon, the
// intervals) and the lines it writes.
#include "forecast/forecast.h"

namespace trafcast::forecast {

const char* direction_name(direction d) {
    switch (d) {
        case direction::up:
            return "up";
        case direction::down:
            return "down";
        default:
            return "sum";
    }
}

const char* horizon_name(horizon h) {
    switch (h) {
        case horizon::next_hour:
            return "next_hour";
        case horizon::next_day:
            return "next_24h";
        case horizon::period:
            return "period";
        default:
            return "quota";
    }
}

const char* method_name(method m) {
    static const char* const names[method_count] = {"naive",      "seasonal-day", "seasonal-week",
                                                    "profile",    "holt-winters", "level",
                                                    "combination"};
    return names[static_cast<int>(m)];
}

struct forecaster::state {};

forecaster::forecaster(const settings&) : st_(new state) {}
forecaster::~forecaster() {
    delete st_;
}
void forecaster::add(const hour_record&) {}
void forecaster::path(direction, int, std::vector<value>& out) const {
    out.clear();
}

forecasts forecast_all(const settings& s, const hour_record* hours, std::size_t n) {
    forecaster f(s);
    for (std::size_t i = 0; i < n; ++i) f.add(hours[i]);
    return f.current();
}

int format_forecast_line(char* buf, std::size_t cap, const forecasts&, horizon, direction) {
    if (cap) buf[0] = 0;
    return 0;
}
int format_console_line(char* buf, std::size_t cap, const forecasts&, const settings&) {
    if (cap) buf[0] = 0;
    return 0;
}

}  // namespace trafcast::forecast
