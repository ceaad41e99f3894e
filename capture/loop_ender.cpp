// loop_ender.cpp: the quit watchers. One thread reads standard input and quits at a lower-case
// q; another waits for SIGINT and SIGTERM and quits the same way. Either one wakes the capture
// at once, on a quiet interface too.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "capture/live.h"

namespace trafcast {

std::atomic<bool> loop{true};

namespace {

// Guards `handle` against being closed while a watcher thread wakes the loop through it. The
// capture thread itself uses the handle without it: it is the only one that changes it.
std::mutex handle_lock;

// The signals that quit: SIGINT and SIGTERM, but not one the program was started with
// ignored (a background job of a script, nohup-like wrappers): that one stays ignored.
sigset_t quit_signals;

// The descriptor a quit makes readable (quit_wake_fd), -1 until the capture thread made it.
// Never closed: a watcher may request the quit at any time until the process ends, and a
// number closed meanwhile could be another file's by then.
std::atomic<int> wake_fd{-1};

}  // namespace

void request_quit() {
    loop.store(false);
    {
        std::lock_guard<std::mutex> hold(handle_lock);
        // pcap_breakloop sets a flag the loop checks between frames, and on Linux (libpcap 1.10
        // and later) also wakes a loop blocked in libpcap's own wait for frames.
        if (handle != nullptr) pcap_breakloop(handle);
    }
    // And the capture loop's own wait on a quiet link. Read after `loop` was cleared: a loop
    // that made its descriptor too late for this to see it finds `loop` cleared before it waits.
    if (const int fd = wake_fd.load(); fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
}

int quit_wake_fd() {
    if (wake_fd.load() < 0) wake_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake_fd.load();
}

void close_handle() {
    pcap_t* closing = nullptr;
    {
        std::lock_guard<std::mutex> hold(handle_lock);
        closing = handle;
        handle = nullptr;
    }
    if (closing != nullptr) pcap_close(closing);
}

// Reads standard input with read(2) and never through stdio: a thread blocked in getchar()
// holds stdin's lock, and a C library whose exit() takes every stream's lock (musl's does)
// would then never finish exiting, whichever thread asked for the quit.
void* loop_ender(void*) {
    char chunk[256];
    while (loop.load()) {
        ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got > 0) {
            // A q anywhere in what was read counts; what follows it is of no more interest.
            if (std::memchr(chunk, 'q', static_cast<size_t>(got)) != nullptr) request_quit();
            continue;
        }
        if (got == 0) break;  // the end of the input: no q can ever come
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // closed or failing: none either
        // A descriptor left non-blocking by whoever started the program: wait until there is
        // something to read (or the end, or a hang-up, which the next read reports).
        pollfd in{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&in, 1, -1);
        if (ready == -1 && errno != EINTR) break;
        if (ready == 1 && (in.revents & POLLNVAL) != 0) break;
    }
    // Once standard input has ended the capture goes on without a thread waiting on it.
    return nullptr;
}

void block_quit_signals() {
    sigemptyset(&quit_signals);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            sigaddset(&quit_signals, sig);
    }
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
}

void unblock_quit_signals() {
    pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
}

void* signal_watcher(void*) {
    if (!sigismember(&quit_signals, SIGINT) && !sigismember(&quit_signals, SIGTERM)) return nullptr;
    int received = 0;
    // Only this thread takes the signals, so none of them interrupts a write or the capture:
    // the run ends between frames, with every line written whole.
    while (sigwait(&quit_signals, &received) != 0) {
    }
    request_quit();
    // A second signal takes its default action here, for a teardown that would not end.
    unblock_quit_signals();
    for (;;) pause();
}

}  // namespace trafcast
