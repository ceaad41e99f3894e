// state_text.h: the forecaster's saved state as text: its numbers written in order as
// little-endian bytes (the same on every processor), carried as base64 lines, and a CRC-32
// that shows a damaged copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trafcast::forecast {

// Appends numbers as bytes: integers little-endian, doubles and floats by their IEEE bits, so a
// value read back is the value written, bit for bit.
class state_writer {
  public:
    void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f32(float v);
    void f64(double v);
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// Reads them back in the same order. A read past the end gives 0 and leaves ok() false for
// good, so a caller checks once at the end.
class state_reader {
  public:
    explicit state_reader(std::string_view bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32();
    double f64();
    bool ok() const { return ok_; }
    bool at_end() const { return p_ == end_; }
    void fail() { ok_ = false; }

  private:
    bool take(int n);
    const char* p_;
    const char* end_;
    const char* at_ = nullptr;  // the bytes take() found
    bool ok_ = true;
};

// Base64 (RFC 4648, with padding) in lines of 76 characters, each ending with a newline.
std::string base64_lines(std::string_view bytes);
// The bytes back; newlines between groups are skipped. False for any other character, a
// group cut short or padding in the middle.
bool from_base64_lines(std::string_view text, std::string& bytes);

// CRC-32 (the polynomial of zlib and PNG, reflected, 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);

}  // namespace trafcast::forecast
