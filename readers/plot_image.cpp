// plot_image.cpp: putting trafcast-plot's image where -o names it, and refusing the targets it
// must never become.
#include "readers/plot_image.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounting/output.h"

namespace trafcast::readers {

namespace {

// Replaces the regular or missing file `to` with the image, with the mode a newly created file
// gets.
bool replace_image(const std::string& image, const std::string& to, std::string& error) {
    std::string reason;
    int err = 0;
    if (replace_file(to, image, reason, &err, 0666)) return true;
    error = "cannot write " + to + ": " + (err ? std::strerror(err) : reason.c_str());
    return false;
}

}  // namespace

namespace {

// Writes the image into the open descriptor `fd`, which is closed afterwards unless it is one of
// the standard ones; false with `error` set when that fails.
bool write_into(const std::string& image, int fd, const std::string& to, std::string& error) {
    std::size_t done = 0;
    int err = 0;
    while (done < image.size()) {
        const ssize_t w = write(fd, image.data() + done, image.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            // A standard output left non-blocking by its parent: wait until it drains.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (w <= 0) {
            err = w == 0 ? EIO : errno;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    if (fd > 2 && close(fd) != 0 && err == 0) err = errno;
    if (err != 0) error = "cannot write " + to + ": " + std::strerror(err);
    return err == 0;
}

}  // namespace

bool install_image(const std::string& from, const std::string& to, bool named, std::string& error) {
    const std::string refused = "cannot write " + to + ": ";
    std::string image;
    if (!read_whole_file(from, image)) {
        error = refused + std::strerror(errno);
        return false;
    }
    // The descriptors the shell opened for the user, whatever they lead to; written as they are,
    // never opened again by name.
    if (named && (to == "/dev/stdout" || to == "/dev/stderr"))
        return write_into(image, to == "/dev/stdout" ? 1 : 2, to, error);
    struct stat st {};
    if (lstat(to.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = refused + std::strerror(errno);
            return false;
        }
        return replace_image(image, to, error);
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
        return replace_image(image, to, error);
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
    return write_into(image, fd, to, error);
}

}  // namespace trafcast::readers
