// pipeline_fuzz.cpp: libFuzzer target over the whole analysis chain. Each input is one run of
// the monitor: five settings and a start second, then a stream of frames and clock steps that go
// through the frame classifier (IPv4 only, or with IPv6 from an event on; VLAN tags as the
// frame's bytes give them) into per-second accounting, which fires the chunk, stochastic and
// moving-average ticks and so every indicator and estimation step, with the report files
// written for real. ASan sees every byte read past a frame's captured length (each frame lives in
// a heap block of exactly that size) and UBSan every overflow or out-of-range conversion.
//
// Input layout (little-endian; bytes missing at the end read as 0):
//   header, 32 bytes: int32 chunkint, mavgint, stochint, stochintd, bollint (a 0 for chunkint,
//     stochint or stochintd becomes 1: start-up refuses 0 there), int64 first clock reading,
//     int32 slacksec (the history kept for clock steps back; negative keeps everything).
//   then events, each starting with an op byte, until the input ends or max_events ran:
//     bits 0-1  kind: 0 frame to the station (upload), 1 frame from the station (download),
//               2 frame as given, 3 packet_save called directly;
//     bit 2     keep byte 14 as given (otherwise frame kinds 0 and 1 get 0x45 there, a valid
//               IPv4 header length);
//     bit 3     clock step is an int32 (a jump) rather than an int8;
//     bit 4     a repeat byte r follows the step: the event happens r + 1 times;
//     bit 5     IPv6 frames count from this event on (--ipv6; every input starts without);
//   followed by the clock step (int8 or int32: seconds forward, back or none, applied before
//   each repetition), the repeat byte when bit 4 is set, and then
//     frame kinds: uint16 captured length (taken modulo 1519), uint8 n, and n bytes that begin
//                  the frame; the rest of the frame is zero, then kinds 0 and 1 get the station's
//                  address as destination or source where the frame is long enough for it;
//     kind 3:      int32 byte count (any value), uint8 direction (bit 0: upload).
// tests/fuzz/make_seeds.py writes seed inputs in this layout.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "accounting/clock.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "listeners/metrics.h"
#include "listeners/prometheus_text.h"

namespace {

using namespace trafcast;

// Bounds per input, so that one input costs bounded time and memory.
constexpr unsigned max_events = 4096;
constexpr std::uint32_t max_frame = 1518;

std::int64_t fuzz_now = 0;
std::int64_t fuzz_clock() {
    return fuzz_now;
}

// The settings, the clock and the station of the run an input makes.
trafcast::settings cfg;
run_clock clk;
station st{cfg, clk};
std::FILE* null_console = nullptr;

// Steps the clock without signed overflow: the clock wraps like the hardware counter would.
void step_clock(std::int64_t delta) {
    fuzz_now = static_cast<std::int64_t>(static_cast<std::uint64_t>(fuzz_now) +
                                         static_cast<std::uint64_t>(delta));
}

class reader {
  public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() {
        const unsigned lo = u8();  // two statements: the low byte is read first
        return static_cast<std::uint16_t>(lo | unsigned{u8()} << 8);
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() {
        std::uint64_t lo = u32();
        std::uint64_t hi = u32();
        return static_cast<std::int64_t>(lo | hi << 32);
    }

    // Up to n bytes, fewer where the input ends; returns how many were copied.
    std::size_t bytes(std::uint8_t* out, std::size_t n) {
        std::size_t left = size_ - pos_;
        if (n > left) n = left;
        if (n > 0) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

const char* const report_files[] = {"alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"};

char workdir[] = "/tmp/trafcast-fuzz-XXXXXX";

void remove_workdir() {
    for (const char* name : report_files) ::unlink(name);
    if (::chdir("/") == 0) ::rmdir(workdir);
}

std::int32_t nonzero(std::int32_t v) {
    return v == 0 ? 1 : v;
}

// One frame event: the frame in a heap block of exactly its captured length.
void frame_event(reader& in, unsigned kind, bool keep_hlen, std::unique_ptr<std::uint8_t[]>& frame,
                 std::uint32_t& caplen) {
    caplen = in.u16() % (max_frame + 1);
    std::size_t given = in.u8();
    if (given > caplen) given = caplen;
    frame.reset(new std::uint8_t[caplen]);
    if (caplen > 0) std::memset(frame.get(), 0, caplen);
    in.bytes(frame.get(), given);
    if (kind < 2) {
        std::size_t at = kind == 0 ? 0 : 6;
        for (std::size_t i = 0; i < 6 && at + i < caplen; ++i) frame[at + i] = st.mac[i];
        if (!keep_hlen && caplen > 14) frame[14] = 0x45;
    }
}

// The metrics of the run, taken in after every frame that changed them and turned into text at
// its end (without the file, whose writing the fuzzer would only wait for; the text of every
// frame would slow it sevenfold).
metrics_state fuzz_metrics;
void fuzz_note(void*, const station& s, const frame_events& events) {
    note_events(fuzz_metrics, s, events);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The report files go to the working directory: a private one, removed again at exit.
    if (::mkdtemp(workdir) == nullptr || ::chdir(workdir) != 0) {
        std::perror("trafcast fuzz: private working directory");
        std::abort();
    }
    std::atexit(remove_workdir);
    null_console = std::fopen("/dev/null", "w");
    if (null_console == nullptr) {
        std::perror("trafcast fuzz: /dev/null");
        std::abort();
    }
    clk.read = fuzz_clock;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cfg = trafcast::settings{};
    st = station(cfg, clk);
    std::memcpy(st.mac, builtin_station, sizeof st.mac);
    st.out.console = null_console;
    fuzz_metrics = metrics_state{};
    add_listener(st, fuzz_note, nullptr);
    // Each input is a fresh run: no lines of earlier inputs, and no file growing without end.
    for (const char* name : report_files) ::unlink(name);

    reader in(data, size);
    cfg.chunkint = nonzero(in.i32());
    cfg.mavgint = in.i32();
    cfg.stochint = nonzero(in.i32());
    cfg.stochintd = nonzero(in.i32());
    cfg.bollint = in.i32();
    fuzz_now = in.i64();
    cfg.slacksec = in.i32();

    std::unique_ptr<std::uint8_t[]> frame;
    std::uint32_t caplen = 0;
    unsigned events = 0;
    while (!in.empty() && events < max_events) {
        const std::uint8_t op = in.u8();
        const unsigned kind = op & 3u;
        const bool keep_hlen = (op & 4u) != 0;
        if ((op & 32u) != 0) cfg.ipv6 = true;
        const std::int64_t delta =
            (op & 8u) ? std::int64_t{in.i32()} : std::int64_t{static_cast<std::int8_t>(in.u8())};
        const unsigned repeat = (op & 16u) ? in.u8() + 1u : 1u;

        std::int32_t bytes = 0;
        bool upload = false;
        if (kind == 3) {
            bytes = in.i32();
            upload = (in.u8() & 1u) != 0;
        } else {
            frame_event(in, kind, keep_hlen, frame, caplen);
        }

        for (unsigned r = 0; r < repeat && events < max_events; ++r, ++events) {
            step_clock(delta);
            if (kind == 3)
                packet_save(st, bytes, upload);
            else
                classify_frame(st, frame.get(), caplen);
        }
    }
    if (metrics_text(fuzz_metrics).back() != '\n') std::abort();
    return 0;
}
