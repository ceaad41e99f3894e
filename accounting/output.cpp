// output.cpp: append-only report files and the console stream.
#include "accounting/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace trafcast {

std::FILE* console = stdout;

void append_line(const char* name, const linebuf& line) {
    char text[sizeof line.text + 1];
    unsigned len = line.len;
    for (unsigned i = 0; i < len; ++i) text[i] = line.text[i];
    text[len++] = '\n';

    int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat before;
    bool sized = ::fstat(fd, &before) == 0;
    ssize_t written;
    do {
        written = ::write(fd, text, len);
    } while (written < 0 && errno == EINTR);
    // A short write (a full disk) would leave half a line in front of the next one.
    if (written >= 0 && static_cast<unsigned>(written) != len && sized)
        (void)::ftruncate(fd, before.st_size);
    ::close(fd);
}

}  // namespace trafcast
