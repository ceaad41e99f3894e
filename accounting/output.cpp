// output.cpp: append-only report files and the console stream; the one place that decides what
// a report file may be and says so when one cannot be written.
#include "accounting/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace trafcast {

std::FILE* console = stdout;
std::FILE* diagnostics = stderr;
const char* program_name = "trafcast";

namespace {

// The files whose latest line was lost. A file is reported when it joins the list and when it
// leaves it, so a file that stays unwritable for a month costs one line, not one a second.
std::vector<std::string> unwritable;

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "Is a symbolic link";
    if (S_ISFIFO(mode)) return "Is a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "Is a device";
    if (S_ISDIR(mode)) return "Is a directory";
    if (S_ISSOCK(mode)) return "Is a socket";
    return "Is not a regular file";
}

// Writes all of `text` at the end of the open regular file, whose size was `before`. Returns
// nullptr when it is all there, else the reason, after cutting the file back to `before`.
const char* write_whole(int fd, const char* text, std::size_t len, off_t before) {
    std::size_t done = 0;
    const int err = write_fully(fd, text, len, done);
    if (err == 0) return nullptr;
    if (done > 0) (void)::ftruncate(fd, before);
    return std::strerror(err);
}

// Appends one line; returns nullptr when it was written, else why not.
const char* try_append(const char* name, const char* text, std::size_t len) {
    struct stat st;
    // A name that already is something else is not even opened: opening a device or a FIFO can
    // have effects of its own (a waiting reader woken, a terminal taken as controlling one).
    if (::lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) return kind_of(st.st_mode);
    int fd = ::open(
        name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        int err = errno;
        // The name was replaced between the two calls: say what it became.
        if (::lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) return kind_of(st.st_mode);
        return std::strerror(err);
    }
    const char* reason = nullptr;
    if (::fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = kind_of(st.st_mode);
    else
        reason = write_whole(fd, text, len, st.st_size);
    if (::close(fd) != 0 && errno != EINTR && !reason) reason = std::strerror(errno);
    return reason;
}

}  // namespace

bool append_line(const char* name, const linebuf& line) {
    char text[sizeof line.text + 1];
    unsigned len = line.len;
    for (unsigned i = 0; i < len; ++i) text[i] = line.text[i];
    text[len++] = '\n';

    const char* reason = try_append(name, text, len);
    auto known = std::find(unwritable.begin(), unwritable.end(), name);
    if (reason && known == unwritable.end()) {
        unwritable.emplace_back(name);
        std::fprintf(diagnostics,
                     "%s: cannot write %s: %s; its lines are lost until it can be written\n",
                     program_name, name, reason);
    } else if (!reason && known != unwritable.end()) {
        unwritable.erase(known);
        std::fprintf(diagnostics, "%s: can write %s again; its lines are kept from here on\n",
                     program_name, name);
    }
    return reason == nullptr;
}

int write_fully(int fd, const char* text, std::size_t len, std::size_t& done) {
    done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, text + done, len - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            // Asking again after a short write yields the reason (ENOSPC, EFBIG).
            return n < 0 ? errno : EIO;
    }
    return 0;
}

void forget_unwritable_files() {
    unwritable.clear();
}

}  // namespace trafcast
