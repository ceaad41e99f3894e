// barereader.cpp: the least a libpcap program can do with the frames trafcast sees, as a yardstick
// for trafcast's own cost. It opens a capture file or a live interface exactly as the trafcast
// front ends do (live: snaplen 1518, promiscuous, 1000 ms timeout), compiles and installs the
// filter "ip", and runs pcap_loop with a callback that only counts the frame.
//
//   barereader -r FILE             read a capture file to its end
//   barereader -i IFACE [-t SECS]  capture live until SIGINT/SIGTERM or for SECS seconds
//   -x                             the callback also reads the frame bytes trafcast's classifier
//                                  reads (addresses, header length, total length), to tell the
//                                  cost of reaching the frame's memory from the cost of the
//                                  analysis
//
// At the end it prints one line on standard output:
//   file: "frames=N seconds=S frames_per_second=R"
//   live: "frames=N ps_recv=R ps_drop=D ps_ifdrop=I"
// Exit status 0, or 1 after an error (one line on standard error).
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

pcap_t* capture = nullptr;
std::uint64_t frames = 0;

std::uint32_t touched = 0;

void count_frame(u_char*, const pcap_pkthdr*, const u_char*) {
    ++frames;
}

void touch_frame(u_char*, const pcap_pkthdr* header, const u_char* bytes) {
    ++frames;
    if (header->caplen < 18) return;
    std::uint32_t v = 0;
    for (int i = 0; i < 18; ++i) v += bytes[i];
    touched += v;
}

extern "C" void stop_capture(int) {
    if (capture != nullptr) pcap_breakloop(capture);
}

[[noreturn]] void usage() {
    std::fputs("usage: barereader [-x] -r FILE | barereader [-x] -i IFACE [-t SECONDS]\n", stderr);
    std::exit(1);
}

int install_filter(pcap_t* p) {
    bpf_program fp;
    const char* filter = "ip";
    if (pcap_compile(p, &fp, filter, 0, 0) == -1) {
        std::fprintf(stderr, "barereader: filter %s: %s\n", filter, pcap_geterr(p));
        return 1;
    }
    if (pcap_setfilter(p, &fp) == -1) {
        std::fprintf(stderr, "barereader: filter %s: %s\n", filter, pcap_geterr(p));
        pcap_freecode(&fp);
        return 1;
    }
    pcap_freecode(&fp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = nullptr;
    const char* dev = nullptr;
    long seconds = 0;
    pcap_handler callback = count_frame;
    int opt;
    while ((opt = getopt(argc, argv, "r:i:t:x")) != -1) {
        switch (opt) {
            case 'x':
                callback = touch_frame;
                break;
            case 'r':
                file = optarg;
                break;
            case 'i':
                dev = optarg;
                break;
            case 't': {
                char* end = nullptr;
                seconds = std::strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || seconds < 0) usage();
                break;
            }
            default:
                usage();
        }
    }
    if (optind != argc || (file == nullptr) == (dev == nullptr)) usage();

    char errbuf[PCAP_ERRBUF_SIZE] = "";
    if (file != nullptr) {
        capture = pcap_open_offline(file, errbuf);
        if (capture == nullptr) {
            std::fprintf(stderr, "barereader: %s: %s\n", file, errbuf);
            return 1;
        }
        if (install_filter(capture) != 0) return 1;
        auto t0 = std::chrono::steady_clock::now();
        int status = pcap_loop(capture, -1, callback, nullptr);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (status == PCAP_ERROR) {
            std::fprintf(stderr, "barereader: %s: %s\n", file, pcap_geterr(capture));
            return 1;
        }
        std::printf("frames=%" PRIu64 " seconds=%.6f frames_per_second=%.0f\n", frames, s,
                    s > 0 ? static_cast<double>(frames) / s : 0.0);
        pcap_close(capture);
        return 0;
    }

    capture = pcap_open_live(dev, 1518, 1, 1000, errbuf);
    if (capture == nullptr) {
        std::fprintf(stderr, "barereader: %s: %s\n", dev, errbuf);
        return 1;
    }
    if (install_filter(capture) != 0) return 1;

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = stop_capture;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    if (seconds > 0) alarm(static_cast<unsigned>(seconds));

    int status = pcap_loop(capture, -1, callback, nullptr);
    if (status == PCAP_ERROR) {
        std::fprintf(stderr, "barereader: %s: %s\n", dev, pcap_geterr(capture));
        return 1;
    }
    pcap_stat ps{};
    if (pcap_stats(capture, &ps) != 0) {
        std::fprintf(stderr, "barereader: %s: %s\n", dev, pcap_geterr(capture));
        return 1;
    }
    std::printf("frames=%" PRIu64 " ps_recv=%u ps_drop=%u ps_ifdrop=%u\n", frames, ps.ps_recv,
                ps.ps_drop, ps.ps_ifdrop);
    pcap_close(capture);
    return touched == 0xffffffffu ? 2 : 0;  // keeps the reads of -x from being optimized away
}
