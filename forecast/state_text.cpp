// state_text.cpp: the byte record, base64 and CRC-32 of the forecaster's saved state.
#include "forecast/state_text.h"

#include <array>
#include <cstring>

namespace trafcast::forecast {

void state_writer::u32(std::uint32_t v) {
    // The low byte goes first whatever the processor's own order: 0x01020304 is stored as 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

void state_writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

void state_writer::f32(float v) {
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof v);
    // Copying the bits is defined behaviour, where reading the float through an integer pointer
    // would not be.
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}

void state_writer::f64(double v) {
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

bool state_reader::take(int n) {
    // Comparing the bytes left with n avoids forming a pointer past the end. A failed take leaves
    // p_ where it was, and ok_ then refuses later reads, even shorter ones that would fit.
    if (!ok_ || end_ - p_ < n) {
        ok_ = false;
        return false;
    }
    at_ = p_;
    p_ += n;
    return true;
}

std::uint8_t state_reader::u8() {
    return take(1) ? static_cast<std::uint8_t>(*at_) : 0;
}

std::uint32_t state_reader::u32() {
    if (!take(4)) return 0;
    std::uint32_t v = 0;
    // The unsigned cast keeps a byte above 0x7f from sign-extending over the others, and widening
    // before the shift keeps bit 31 out of a signed int.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(at_[i])} << (8 * i);
    return v;
}

std::uint64_t state_reader::u64() {
    if (!take(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(at_[i])} << (8 * i);
    return v;
}

float state_reader::f32() {
    const std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double state_reader::f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_lines(std::string_view bytes) {
    std::string out;
    // A full line turns 57 bytes into 76 characters and a newline, hence 77; the 80 covers a last,
    // partial line.
    out.reserve(bytes.size() / 57 * 77 + 80);
    int column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group =
                group << 8 | (k < n ? std::uint32_t{static_cast<unsigned char>(bytes[i + k])} : 0u);
        // n input bytes fill n + 1 symbols and the rest is padding: the single byte "M" (0x4D)
        // gives "TQ==".
        for (std::size_t k = 0; k < 4; ++k)
            out.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=');
        column += 4;
        if (column == 76) {
            out.push_back('\n');
            column = 0;
        }
    }
    // A full last line already has its newline, and empty input stays empty text.
    if (column) out.push_back('\n');
    return out;
}

bool from_base64_lines(std::string_view text, std::string& bytes) {
    static const auto value = [] {
        std::array<signed char, 256> v{};
        v.fill(-1);
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return v;
    }();
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int have = 0, pad = 0;
    for (const char ch : text) {
        // Inside a group a newline falls through to the table and is refused as -1.
        if (ch == '\n' && have == 0) continue;
        if (pad && ch != '=') return false;  // nothing but padding after padding
        if (ch == '=') {
            // One symbol carries 6 bits, too few for a byte.
            if (have < 2) return false;
            ++pad;
        } else {
            const int v = value[static_cast<unsigned char>(ch)];
            if (v < 0) return false;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        if (++have < 4) continue;
        // Padding shifted nothing in, so this lines the group up: "TQ==" holds 0x4D0, becomes
        // 0x4D0000 and yields one byte, 0x4D.
        group <<= 6 * pad;
        for (int k = 0; k < 3 - pad; ++k)
            bytes.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xff));
        group = 0;
        have = 0;
        if (pad) pad = -1;  // the end: no group may follow
    }
    // On false, bytes may still hold the groups decoded so far.
    return have == 0;
}

std::uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Eight one-bit steps per entry: 0x80 shifts down to 1 in seven, and the eighth gives
            // 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones makes leading zero bytes count; empty input returns 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace trafcast::forecast
