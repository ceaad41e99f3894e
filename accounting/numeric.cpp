// numeric.cpp: how numbers are written into report lines.
#include "accounting/numeric.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace trafcast {

void put_text(linebuf& line, const char* s) {
    std::size_t n = std::strlen(s);
    std::size_t room = sizeof line.text - line.len;
    if (n > room) n = room;
    std::memcpy(line.text + line.len, s, n);
    line.len += static_cast<unsigned>(n);
}

void put_int(linebuf& line, std::int32_t v) {
    char* end = line.text + sizeof line.text;
    auto [ptr, ec] = std::to_chars(line.text + line.len, end, v);
    if (ec == std::errc()) line.len = static_cast<unsigned>(ptr - line.text);
}

void put_double(linebuf& line, double v) {
    // printf writes a NaN with its sign bit set (what 0.0 / 0.0 gives on x86) as "-nan".
    if (std::isnan(v)) return put_text(line, "nan");
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    put_text(line, text);
}

void put_field(linebuf& line, std::int32_t v) {
    if (line.len > 0) put_text(line, " ");
    put_int(line, v);
}

void put_field(linebuf& line, double v) {
    if (line.len > 0) put_text(line, " ");
    put_double(line, v);
}

}  // namespace trafcast
