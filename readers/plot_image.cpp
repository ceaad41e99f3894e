// plot_image.cpp: putting trafcast-plot's image where -o names it, and refusing the targets it
// must never become.
#include "readers/plot_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounting/output.h"

namespace trafcast::readers {

namespace {

// The image gnuplot drew, whole; false with errno set when it cannot be read.
bool read_image(const std::string& path, std::string& image) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        image.append(buf, static_cast<std::size_t>(n));
    }
    const int saved = errno;
    close(in);
    errno = saved;
    return n == 0;
}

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

bool install_image(const std::string& from, const std::string& to, std::string& error) {
    const std::string refused = "cannot write " + to + ": ";
    std::string image;
    if (!read_image(from, image)) {
        error = refused + std::strerror(errno);
        return false;
    }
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
    // Not blocking: a FIFO that no process reads is refused at once.
    const int fd = open(to.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENXIO && S_ISFIFO(st.st_mode))
            error = refused + "a FIFO that no process reads";
        else if (err == ENOENT && S_ISLNK(st.st_mode))
            error = refused + "a symbolic link to nothing";
        else
            error = refused + std::strerror(err);
        return false;
    }
    struct stat target {};
    struct stat out {};
    bool ok = fstat(fd, &target) == 0;
    if (ok && !S_ISFIFO(target.st_mode) && !S_ISCHR(target.st_mode)) {
        // A regular file through a symbolic link is written only when it is this program's own
        // standard output (-o /dev/stdout > FILE): the shell opened it for the user.
        const bool own_output = S_ISREG(target.st_mode) && fstat(1, &out) == 0 &&
                                out.st_dev == target.st_dev && out.st_ino == target.st_ino;
        if (!own_output) {
            error = refused + (S_ISREG(target.st_mode)
                                   ? "a symbolic link to a file (name the file itself)"
                                   : "neither a file, a FIFO nor a character device");
            close(fd);
            return false;
        }
    }
    if (!ok) {
        error = refused + std::strerror(errno);
        close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::size_t written = 0;
    const int write_errno = write_fully(fd, image.data(), image.size(), written);
    if (close(fd) != 0 && write_errno == 0) {
        error = refused + std::strerror(errno);
        return false;
    }
    if (write_errno != 0) error = refused + std::strerror(write_errno);
    return write_errno == 0;
}

}  // namespace trafcast::readers
