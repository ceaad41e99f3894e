// plot_image.cpp: putting trafcast-plot's image where -o names it, and refusing the targets it
// must never become.
#include "readers/plot_image.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace trafcast::readers {

namespace {

// Copies the file `from` into the open descriptor `to`; false with errno set when that fails.
bool copy_into(const std::string& from, int to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buf[65536];
    bool ok = true;
    while (ok) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) {
                // A standard output left non-blocking by its parent: wait until it drains.
                pollfd p{to, POLLOUT, 0};
                if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            if (w <= 0) {
                if (w == 0) errno = EIO;
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    const int saved = errno;
    close(in);
    errno = saved;
    return ok;
}

// Copies `from` to a new file beside `to` and renames it over `to`, so a reader of `to` sees the
// old image or the new one, never a part.
bool replace_file(const std::string& from, const std::string& to, std::string& error) {
    std::string tmpl = to + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        return false;
    }
    const bool written = copy_into(from, fd);
    const int write_errno = errno;
    // mkstemp makes the file private; give it the mode a newly created file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    if (close(fd) != 0 || !written) {
        error = "cannot write " + to + ": " + std::strerror(written ? errno : write_errno);
        unlink(name.data());
        return false;
    }
    if (rename(name.data(), to.c_str()) != 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        unlink(name.data());
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Writes the image into the open descriptor `fd`, which is closed afterwards unless it is one of
// the standard ones; false with `error` set when that fails.
bool write_into(const std::string& from, int fd, const std::string& to, std::string& error) {
    bool ok = copy_into(from, fd);
    int err = errno;
    if (fd > 2 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) error = "cannot write " + to + ": " + std::strerror(err);
    return ok;
}

}  // namespace

bool install_image(const std::string& from, const std::string& to, bool named, std::string& error) {
    const std::string refused = "cannot write " + to + ": ";
    // The descriptors the shell opened for the user, whatever they lead to; written as they are,
    // never opened again by name.
    if (named && (to == "/dev/stdout" || to == "/dev/stderr"))
        return write_into(from, to == "/dev/stdout" ? 1 : 2, to, error);
    struct stat st {};
    if (lstat(to.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = refused + std::strerror(errno);
            return false;
        }
        return replace_file(from, to, error);
    }
    if (S_ISREG(st.st_mode)) {
        if (access(to.c_str(), W_OK) != 0) {
            error = refused + std::strerror(errno);
            return false;
        }
        if ((st.st_mode & 0222) == 0) {
            error = refused + "the file is read-only";
            return false;
        }
        return replace_file(from, to, error);
    }
    if (S_ISDIR(st.st_mode)) {
        error = refused + std::strerror(EISDIR);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // Never followed: a link in a directory another user can write may lead anywhere.
        struct stat target {};
        if (stat(to.c_str(), &target) != 0)
            error = refused + "a symbolic link to nothing";
        else if (S_ISREG(target.st_mode))
            error = refused + "a symbolic link to a file (name the file itself)";
        else
            error = refused + "a symbolic link (name what it leads to itself)";
        return false;
    }
    if (!named) {
        error = refused + "not a regular file (name a FIFO or device with -o to write into it)";
        return false;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        error = refused + "neither a file, a FIFO nor a character device";
        return false;
    }
    // Not blocking: a FIFO that no process reads is refused at once. Not following a link
    // swapped in since the look above; and what is opened must be what was looked at.
    const int fd = open(to.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        error = refused + (err == ENXIO && S_ISFIFO(st.st_mode) ? "a FIFO that no process reads"
                                                                : std::strerror(err));
        return false;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        error = refused + "it changed while being opened";
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return write_into(from, fd, to, error);
}

}  // namespace trafcast::readers
