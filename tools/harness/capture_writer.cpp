// capture_writer.cpp: the classic pcap and pcapng writer of the harness.
#include "tools/harness/capture_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trafcast::harness {

// Serializes frames into a pcap or pcapng stream through one shared buffer. The constructor opens
// the output and queues the file header; each call of frame then appends one record. The integer
// writers go through bytes, and bytes and zeros fill the buffer and call flush only when it is
// full. close has to be the last call, since it writes out the rest of the buffer and nothing else
// does so at the end.
capture_writer::capture_writer(const char* file, const capture_format& format,
                               capture_error on_error)
    : name_(file), format_(format), on_error_(on_error) {
    file_ = std::strcmp(file, "-") == 0 ? stdout : std::fopen(file, "wb");
    // Nothing after this tests file_ for null, so the handler must not return.
    if (file_ == nullptr) on_error_(name_, nullptr, errno);
    buf_.resize(1 << 20);
    header();
}

void capture_writer::header() {
    if (!format_.pcapng) {
        u32(0xa1b2c3d4);
        u16(2);
        u16(4);
        u32(0);  // time zone
        u32(0);  // timestamp accuracy
        u32(format_.snaplen);
        u32(format_.linktype);
        return;
    }
    // Section header block: byte-order magic, version 1.0, section length unknown (-1).
    u32(0x0a0d0d0a);
    // 28 bytes: type 4, length 4, magic 4, version 4, section length 8 and this length repeated 4.
    u32(28);
    u32(0x1a2b3c4d);
    u16(1);
    u16(0);
    u32(0xffffffff);
    u32(0xffffffff);
    u32(28);
    // Interface description block: link type, snaplen, no options (microsecond timestamps).
    u32(1);
    u32(20);
    u16(static_cast<std::uint16_t>(format_.linktype));
    u16(0);
    u32(format_.snaplen);
    u32(20);
}

void capture_writer::frame(std::uint32_t sec, std::uint32_t usec, std::uint32_t caplen,
                           std::uint32_t wire, const std::uint8_t* head, std::size_t head_len) {
    // The outer modulo turns 4 into 0: caplen 61 needs 3 bytes, caplen 64 none.
    std::uint32_t pad = (4 - caplen % 4) % 4;
    if (format_.pcapng) {
        // Widened first, since the product overflows 32 bits from 4295 seconds on.
        std::uint64_t ts = std::uint64_t{sec} * 1000000u + usec;
        u32(6);
        // Seven 4-byte fields before the data and the repeated length after it make 32; caplen 61
        // gives 32 + 61 + 3 = 96.
        u32(32 + caplen + pad);
        u32(0);  // interface 0
        u32(static_cast<std::uint32_t>(ts >> 32));
        u32(static_cast<std::uint32_t>(ts));
    } else {
        u32(sec);
        u32(usec);
    }
    u32(caplen);
    u32(wire);
    // A head longer than caplen is cut to it.
    std::size_t given = std::min<std::size_t>(caplen, head_len);
    bytes(head, given);
    zeros(caplen - given);
    if (format_.pcapng) {
        zeros(pad);
        u32(32 + caplen + pad);
    }
}

void capture_writer::bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        // After this there is room for at least one byte, so each pass makes progress even when n
        // exceeds the buffer.
        if (used_ == buf_.size()) flush();
        std::size_t k = std::min(n, buf_.size() - used_);
        std::memcpy(buf_.data() + used_, p, k);
        used_ += k;
        p += k;
        n -= k;
    }
}

void capture_writer::zeros(std::size_t n) {
    while (n > 0) {
        if (used_ == buf_.size()) flush();
        std::size_t k = std::min(n, buf_.size() - used_);
        std::memset(buf_.data() + used_, 0, k);
        used_ += k;
        n -= k;
    }
}

void capture_writer::u16(std::uint16_t v) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    bytes(b, 2);
}

void capture_writer::u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b, 4);
}

void capture_writer::flush() {
    if (used_ > 0 && std::fwrite(buf_.data(), 1, used_, file_) != used_)
        on_error_(name_, "write error", errno);
    used_ = 0;
}

void capture_writer::close() {
    flush();
    if (std::fflush(file_) != 0 || (file_ != stdout && std::fclose(file_) != 0))
        on_error_(name_, "write error", errno);
}

}  // namespace trafcast::harness
