// methods.h: what a prediction method is, in one table: the methods in the order of their columns
// in "estim.txt" and the naive forecast after them, the columns of "estim.txt" and "data.txt",
// and the tick from which an error measures a prediction. Header only, so the readers share it
// without linking the analysis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace trafcast {

// Directions, upload first, as every report writes them.
enum direction : int { upload = 0, download = 1 };
inline constexpr const char* direction_names[2] = {"upload", "download"};

// One method: how the metrics and trafcast-report name it, and how trafcast-plot keys and draws
// its error line.
struct method_row {
    const char* name;
    const char* title;
    int dash, width;
};

// The methods the program writes, in their "estim.txt" order, then the naive forecast ("the SMA
// stays where it was two ticks ago"), which has an error but no estimate or column of its own.
// Adding a method is a row here before the naive one, its rule in estimation.cpp and its fields
// in the indicator record.
inline constexpr method_row methods[] = {
    {"extrapolation", "extrapolation", 1, 1},
    {"plain", "plain rule", 2, 1},
    {"volatility", "volatility rule", 4, 1},
    {"final", "final", 1, 2},
    {"naive", "naive", 3, 1},
};
inline constexpr int method_count = static_cast<int>(std::size(methods));
inline constexpr int estimate_count = method_count - 1;  // the methods with columns
inline constexpr int method_naive = method_count - 1;

inline constexpr auto method_names = [] {
    std::array<const char*, method_count> names{};
    for (int m = 0; m < method_count; ++m) names[static_cast<std::size_t>(m)] = methods[m].name;
    return names;
}();

// "estim.txt", fields counted from 1: the offset, the SMA (upload, download), then per method
// with a column its estimate and its percent error, upload and download of each.
inline constexpr std::size_t estim_sma_field[2] = {2, 3};
inline constexpr std::size_t estim_estimate_field(int method, int dir) {
    return 4 + 4 * static_cast<std::size_t>(method) + static_cast<std::size_t>(dir);
}
inline constexpr std::size_t estim_error_field(int method, int dir) {
    return estim_estimate_field(method, dir) + 2;
}
inline constexpr std::size_t estim_fields = 3 + 4 * static_cast<std::size_t>(estimate_count);
// The final estimate, the one the dashboard sets beside the SMA it predicted.
inline constexpr int method_final = 3;

// "data.txt", fields counted from 1, upload and download of each: the offset, %K, %D, the SMA,
// the EMA, the Bollinger deviation, the upper and the lower band.
inline constexpr std::size_t data_k_field[2] = {2, 3};
inline constexpr std::size_t data_d_field[2] = {4, 5};
inline constexpr std::size_t data_sma_field[2] = {6, 7};
inline constexpr std::size_t data_ema_field[2] = {8, 9};
inline constexpr std::size_t data_sd_field[2] = {10, 11};
inline constexpr std::size_t data_upper_band_field[2] = {12, 13};
inline constexpr std::size_t data_lower_band_field[2] = {14, 15};
inline constexpr std::size_t data_fields = 15;

// The first tick of a run, counted from 0, whose errors measure a prediction: each compares the
// estimate made two ticks earlier with the SMA now, and the first two ticks have none before them.
inline constexpr std::size_t first_scored_tick = 2;

// The naive forecast's percent error: |then - now| * 100 / now, in exact integer arithmetic up
// to the division; inf when now is 0 and they differ, nan when both are 0.
inline double naive_error(std::int32_t sma_then, std::int32_t sma_now) {
    const std::int64_t diff = static_cast<std::int64_t>(sma_then) - sma_now;
    const std::int64_t hundredfold = (diff < 0 ? -diff : diff) * 100;
    if (sma_now == 0)
        return hundredfold == 0 ? std::numeric_limits<double>::quiet_NaN()
                                : std::numeric_limits<double>::infinity();
    return static_cast<double>(hundredfold) / static_cast<double>(sma_now);
}

// The SMAs of the two ticks before the current one, for the naive forecast.
struct sma_history {
    std::int32_t previous = 0, before = 0;
    // The SMA two ticks back: the naive forecast of the SMA now.
    std::int32_t two_back() const { return before; }
    // The current tick's SMA, taken in once its error is formed.
    void push(std::int32_t now) {
        before = previous;
        previous = now;
    }
};

}  // namespace trafcast
