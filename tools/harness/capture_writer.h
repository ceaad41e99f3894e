// capture_writer.h: writes capture files the way the harness needs them, classic pcap or
// pcapng, streamed through one large buffer so that millions of small records cost little.
//
// Classic pcap: a 24-byte global header (magic a1b2c3d4, version 2.4, zone and accuracy 0,
// snaplen, link type), then per frame a 16-byte record header (seconds, microseconds, captured
// length, wire length) and the captured bytes. pcapng: one section header block, one interface
// description block (microsecond timestamps), then an enhanced packet block per frame. Both are
// written little-endian on every processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace trafcast::harness {

struct capture_format {
    bool pcapng = false;
    std::uint32_t snaplen = 65535;
    std::uint32_t linktype = 1;  // Ethernet
};

// Told of a failure: `what` is null when the file could not be opened, else what failed;
// `err` is the errno of it. It must not return.
using capture_error = void (*)(const char* file, const char* what, int err);

class capture_writer {
  public:
    // Opens `file` ("-": standard output) and writes the file header of `format`.
    capture_writer(const char* file, const capture_format& format, capture_error on_error);
    capture_writer(const capture_writer&) = delete;
    capture_writer& operator=(const capture_writer&) = delete;

    // One frame of `wire` bytes, of which `caplen` are captured: the first of them are the
    // `head_len` bytes at `head`, the rest zeros.
    void frame(std::uint32_t sec, std::uint32_t usec, std::uint32_t caplen, std::uint32_t wire,
               const std::uint8_t* head, std::size_t head_len);

    // Writes out what is buffered and closes the file (standard output is only flushed).
    void close();

  private:
    void bytes(const void* data, std::size_t n);
    void zeros(std::size_t n);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void flush();
    void header();

    const char* name_;
    capture_format format_;
    capture_error on_error_;
    std::FILE* file_;
    std::vector<std::uint8_t> buf_;
    std::size_t used_ = 0;
};

}  // namespace trafcast::harness
