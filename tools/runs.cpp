// runs.cpp: reading the output files back, cutting them into runs, and the accuracy figures.
#include "tools/runs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace trafcast::tools {

const char* file_name(file_kind kind) {
    switch (kind) {
        case file_kind::alltrafic:
            return "alltrafic.txt";
        case file_kind::zintr:
            return "zintr.txt";
        case file_kind::data:
            return "data.txt";
        case file_kind::estim:
            return "estim.txt";
    }
    return "";
}

std::size_t field_count(file_kind kind) {
    switch (kind) {
        case file_kind::alltrafic:
        case file_kind::zintr:
            return 3;
        case file_kind::data:
            return 15;
        case file_kind::estim:
            return 19;
    }
    return 0;
}

namespace {

// The error columns of estim.txt are doubles; every other field of every file is an int.
bool is_double_field(file_kind kind, std::size_t position) {
    if (kind != file_kind::estim) return false;
    for (const auto& pair : error_field)
        if (position == pair[0] || position == pair[1]) return true;
    return false;
}

bool parse_int(std::string_view token, double& out) {
    std::int32_t v = 0;
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, v);
    if (ec != std::errc() || ptr != end) return false;
    out = static_cast<double>(v);
    return true;
}

bool parse_double(std::string_view token, double& out) {
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, out);
    // Out-of-range magnitudes are not something the program writes: refuse them as well.
    return ec == std::errc() && ptr == end;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::int64_t distance(const row& a, const row& b) {
    return static_cast<std::int64_t>(b.offset()) - static_cast<std::int64_t>(a.offset());
}

// A line of estim.txt that looks like the first tick of a run (see runs.h).
bool first_tick_like(const row& r) {
    bool any_traffic = false;
    for (int d = 0; d < 2; ++d) {
        const double sma = r.field(sma_field[d]);
        const std::size_t predictions[4] = {4u + d, 8u + d, 12u + d, 16u + d};
        for (std::size_t p : predictions)
            if (r.field(p) != sma) return false;
        for (const auto& pair : error_field) {
            const double e = r.field(pair[d]);
            if (sma > 0) {
                if (e != 100.0) return false;
            } else if (sma == 0) {
                if (!std::isnan(e)) return false;
            } else {
                return false;
            }
        }
        if (sma > 0) any_traffic = true;
    }
    return any_traffic;
}

bool starts_run(file_kind kind, const run& current, const row& next) {
    if (current.empty()) return false;
    const row& last = current.back();
    const std::int64_t step = distance(last, next);
    if (step <= 0) return true;
    switch (kind) {
        case file_kind::alltrafic:
            return false;
        case file_kind::zintr:
            return step != current.front().offset();
        case file_kind::data:
            return current.size() >= 2 && step != distance(current[0], current[1]);
        case file_kind::estim:
            if (current.size() >= 2 && step != distance(current[0], current[1])) return true;
            if (!first_tick_like(next)) return false;
            // The second tick of a run whose SMA did not move looks the same as the first.
            return !(current.size() == 1 && first_tick_like(last) &&
                     last.field(sma_field[0]) == next.field(sma_field[0]) &&
                     last.field(sma_field[1]) == next.field(sma_field[1]));
    }
    return false;
}

}  // namespace

bool parse_line(std::string_view line, file_kind kind, row& out) {
    out.f.clear();
    const std::size_t want = field_count(kind);
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size()) break;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        if (out.f.size() == want) return false;
        const std::string_view token = line.substr(i, j - i);
        double v = 0;
        const bool ok =
            is_double_field(kind, out.f.size() + 1) ? parse_double(token, v) : parse_int(token, v);
        if (!ok) return false;
        out.f.push_back(v);
        i = j;
    }
    return out.f.size() == want;
}

void run_splitter::add(std::string_view line) {
    row r;
    if (!parse_line(line, kind, r)) {
        ++result.malformed;
        return;
    }
    if (starts_run(kind, current, r)) {
        result.runs.push_back(std::move(current));
        current.clear();
    }
    current.push_back(std::move(r));
}

file_runs run_splitter::finish() {
    if (!current.empty()) result.runs.push_back(std::move(current));
    current.clear();
    return std::move(result);
}

file_runs split_text(std::string_view text, file_kind kind) {
    run_splitter splitter(kind);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        splitter.add(text.substr(start, end - start));
        start = end + 1;
    }
    return splitter.finish();
}

void align_data_to_estim(file_runs& data, const file_runs& estim) {
    std::vector<row> flat;
    std::vector<std::int32_t> estim_offsets;
    std::vector<std::size_t> sizes;
    for (auto& r : data.runs)
        for (auto& line : r) flat.push_back(std::move(line));
    for (const auto& r : estim.runs) {
        sizes.push_back(r.size());
        for (const auto& line : r) estim_offsets.push_back(line.offset());
    }
    bool same = flat.size() == estim_offsets.size();
    for (std::size_t i = 0; same && i < flat.size(); ++i)
        same = flat[i].offset() == estim_offsets[i];
    if (!same) {
        // Put the lines back under the cuts of data.txt's own rules.
        std::vector<std::size_t> own;
        for (const auto& r : data.runs) own.push_back(r.size());
        sizes = own;
    }
    data.runs.clear();
    std::size_t next = 0;
    for (std::size_t size : sizes) {
        run r;
        for (std::size_t k = 0; k < size; ++k) r.push_back(std::move(flat[next++]));
        data.runs.push_back(std::move(r));
    }
}

bool read_file(const std::string& dir, file_kind kind, file_runs& out, std::string& error) {
    const std::string path = (std::filesystem::path(dir) / file_name(kind)).string();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Line by line, so a long run's alltrafic.txt is never held as text as well as rows.
    run_splitter splitter(kind);
    std::string line;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            line.append(buf + start, i - start);
            splitter.add(line);
            line.clear();
            start = i + 1;
        }
        line.append(buf + start, n - start);
    }
    if (!line.empty()) splitter.add(line);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path + ": " + std::strerror(err);
        return false;
    }
    out = splitter.finish();
    return true;
}

error_stats summarize(const std::vector<double>& values) {
    error_stats s;
    std::vector<double> finite;
    for (double v : values) {
        if (std::isnan(v))
            ++s.nan;
        else if (std::isinf(v))
            ++s.inf;
        else
            finite.push_back(std::fabs(v));
    }
    s.count = finite.size();
    if (finite.empty()) return s;
    std::sort(finite.begin(), finite.end());
    const std::size_t mid = finite.size() / 2;
    s.median = finite.size() % 2 ? finite[mid] : (finite[mid - 1] + finite[mid]) / 2;
    double sum = 0;
    for (double v : finite) sum += v;
    s.mean = sum / static_cast<double>(finite.size());
    return s;
}

double naive_error(std::int32_t sma_then, std::int32_t sma_now) {
    const std::int64_t diff = static_cast<std::int64_t>(sma_then) - sma_now;
    const std::int64_t hundredfold = (diff < 0 ? -diff : diff) * 100;
    if (sma_now == 0)
        return hundredfold == 0 ? std::numeric_limits<double>::quiet_NaN()
                                : std::numeric_limits<double>::infinity();
    return static_cast<double>(hundredfold) / static_cast<double>(sma_now);
}

run_report make_report(const run& estim, std::size_t run_number, std::size_t run_total) {
    run_report rep;
    rep.run_number = run_number;
    rep.run_total = run_total;
    rep.ticks = estim.size();
    if (!estim.empty()) {
        rep.first_offset = estim.front().offset();
        rep.last_offset = estim.back().offset();
    }
    for (int d = 0; d < 2; ++d) {
        std::vector<double> values[method_count];
        for (std::size_t i = first_covered; i < estim.size(); ++i) {
            for (std::size_t m = 0; m < 4; ++m)
                values[m].push_back(estim[i].field(error_field[m][d]));
            const auto then = static_cast<std::int32_t>(estim[i - 2].field(sma_field[d]));
            const auto now = static_cast<std::int32_t>(estim[i].field(sma_field[d]));
            values[4].push_back(naive_error(then, now));
        }
        for (std::size_t m = 0; m < method_count; ++m) rep.stats[d][m] = summarize(values[m]);
    }
    return rep;
}

namespace {

std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

std::string format_report(const run_report& rep) {
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof buf, "run %zu of %zu: %zu ticks, offsets %d to %d\n", rep.run_number,
                  rep.run_total, rep.ticks, rep.first_offset, rep.last_offset);
    out += buf;
    if (rep.ticks > first_covered) {
        std::snprintf(buf, sizeof buf,
                      "errors over ticks %zu to %zu (%zu ticks): each compares the prediction made "
                      "two ticks earlier with the SMA of its tick\n",
                      first_covered + 1, rep.ticks, rep.ticks - first_covered);
    } else {
        std::snprintf(buf, sizeof buf,
                      "errors over no ticks: the run has fewer than %zu ticks, and the errors of "
                      "its first two compare against no prediction\n",
                      first_covered + 1);
    }
    out += buf;
    std::snprintf(buf, sizeof buf, "%-9s %-13s %7s %12s %12s %7s %7s\n", "direction", "method",
                  "count", "median", "mean", "inf", "nan");
    out += buf;
    for (int d = 0; d < 2; ++d) {
        for (std::size_t m = 0; m < method_count; ++m) {
            const error_stats& s = rep.stats[d][m];
            const std::string median = s.count ? number(s.median) : "-";
            const std::string mean = s.count ? number(s.mean) : "-";
            std::snprintf(buf, sizeof buf, "%-9s %-13s %7zu %12s %12s %7zu %7zu\n",
                          direction_names[d], method_names[m], s.count, median.c_str(),
                          mean.c_str(), s.inf, s.nan);
            out += buf;
        }
    }
    return out;
}

}  // namespace trafcast::tools
