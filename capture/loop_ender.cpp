// loop_ender.cpp: the quit watcher. It reads standard input and clears `loop` at a lower-case
// q; the capture thread sees the flag at its next frame.
#include <cstdio>

#include "capture/live.h"

namespace trafcast {

std::atomic<bool> loop{true};

void* loop_ender(void*) {
    while (loop.load()) {
        int c = std::getchar();
        // Once standard input has ended (or failed) no q can ever come: stop reading, and let
        // the capture go on without a thread spinning on end-of-file.
        if (c == EOF) break;
        if (c == 'q') loop.store(false);
    }
    return nullptr;
}

}  // namespace trafcast
