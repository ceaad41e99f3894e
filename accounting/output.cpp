// output.cpp: append-only report files, files replaced whole, and the console stream; the one
// place that decides what a file written by the programs may be and says so when one cannot be
// written.
#include "accounting/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>  // renameat2, where the C library declares it
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace trafcast {

std::FILE* diagnostics = stderr;
const char* program_name = "trafcast";

namespace output_seam {
void (*before_open)(const char* path) = nullptr;
}

output_place::output_place(output_place&& other) noexcept
    : dir_fd(other.dir_fd),
      dir_shown(std::move(other.dir_shown)),
      generation_bytes(other.generation_bytes),
      unwritable(std::move(other.unwritable)),
      unrotated(std::move(other.unrotated)),
      console(other.console),
      label(std::move(other.label)),
      partial(std::move(other.partial)),
      unusable(std::move(other.unusable)) {
    other.dir_fd = AT_FDCWD;
}

output_place& output_place::operator=(output_place&& other) noexcept {
    if (this != &other) {
        if (dir_fd != AT_FDCWD) ::close(dir_fd);
        dir_fd = other.dir_fd;
        other.dir_fd = AT_FDCWD;
        dir_shown = std::move(other.dir_shown);
        generation_bytes = other.generation_bytes;
        unwritable = std::move(other.unwritable);
        unrotated = std::move(other.unrotated);
        console = other.console;
        label = std::move(other.label);
        partial = std::move(other.partial);
        unusable = std::move(other.unusable);
    }
    return *this;
}

output_place::~output_place() {
    if (dir_fd != AT_FDCWD) ::close(dir_fd);
}

namespace {

// A labelled console: each whole line behind the label, in one write, so that lines of other
// stations never come between its parts.
void write_labelled(output_place& place, const char* text, std::size_t len) {
    std::string& line = place.partial;
    for (std::size_t i = 0; i < len; ++i) {
        line += text[i];
        if (text[i] != '\n' && line.size() < console_line_max) continue;
        if (text[i] != '\n') line += '\n';
        std::fputs(place.label.c_str(), place.console);
        std::fwrite(line.data(), 1, line.size(), place.console);
        line.clear();
    }
}

}  // namespace

void put_console(output_place& place, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    if (place.label.empty()) {
        std::vfprintf(place.console, format, args);
    } else {
        std::va_list again;
        va_copy(again, args);
        char text[256];
        const int n = std::vsnprintf(text, sizeof text, format, args);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof text) {
            write_labelled(place, text, static_cast<std::size_t>(n));
        } else if (n > 0) {
            std::string longer(static_cast<std::size_t>(n) + 1, '\0');
            std::vsnprintf(longer.data(), longer.size(), format, again);
            write_labelled(place, longer.data(), static_cast<std::size_t>(n));
        }
        va_end(again);
    }
    va_end(args);
}

void flush_console(output_place& place) {
    std::fflush(place.console);
}

void end_console_line(output_place& place) {
    if (place.partial.empty()) return;
    write_labelled(place, "\n", 1);
    std::fflush(place.console);
}

namespace {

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

// Why the regular file with status `st` may not be written: a file without any write bit is
// kept as its owner made it, also from root, who passes every permission check.
const char* read_only(const struct stat& st) {
    return (st.st_mode & 0222) == 0 ? std::strerror(EACCES) : nullptr;
}

// Opens the regular file `name` found from `at` with `flags` (more than the ones every open
// here has) into `fd` and its status into `st`; returns nullptr when it is open, else why not
// (and nothing is left open).
const char* open_regular(int at, const char* name, int flags, int& fd, struct stat& st) {
    // A name that already is something else is not even opened: opening a device or a FIFO can
    // have effects of its own (a waiting reader woken, a terminal taken as controlling one).
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return kind_of(st.st_mode);
    if (output_seam::before_open) output_seam::before_open(name);
    // Not through a link, not waiting on a FIFO swapped in since the look above.
    fd = ::openat(at, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        int err = errno;
        // The name was replaced between the two calls: say what it became.
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return kind_of(st.st_mode);
        return std::strerror(err);
    }
    const char* reason = nullptr;
    if (::fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = kind_of(st.st_mode);
    else if ((flags & O_ACCMODE) != O_RDONLY)
        // Opening a regular file has no effects of its own, so this is looked at once open.
        reason = read_only(st);
    if (reason) {
        ::close(fd);
        fd = -1;
    }
    return reason;
}

constexpr int append_flags = O_WRONLY | O_APPEND | O_CREAT;

// Notes whether the rotation of `name` worked; the first failure of a stretch is reported.
void note_rotation(output_place& place, const char* name, int err) {
    std::vector<std::string>& unrotated = place.unrotated;
    auto known = std::find(unrotated.begin(), unrotated.end(), name);
    if (err == 0) {
        if (known != unrotated.end()) unrotated.erase(known);
        return;
    }
    if (known != unrotated.end()) return;
    unrotated.emplace_back(name);
    std::fprintf(diagnostics, "%s: cannot rename %s%s to %s.1: %s; it grows past its share\n",
                 program_name, place.dir_shown.c_str(), name, name, std::strerror(err));
}

// Begins a new generation of the open file `name` when `len` more bytes would take it past
// its share: the file becomes NAME.1 (replacing the one before) and `fd`, `st` the new NAME.
// A file of no bytes is never rotated, so a line longer than the share still goes somewhere.
const char* rotate_if_full(output_place& place, const char* name, std::size_t len, int& fd,
                           struct stat& st) {
    if (place.generation_bytes == 0 || st.st_size == 0 ||
        static_cast<std::uint64_t>(st.st_size) + len <= place.generation_bytes)
        return nullptr;
    const std::string older = std::string(name) + ".1";
    if (::renameat(place.dir_fd, name, place.dir_fd, older.c_str()) != 0) {
        // The line still goes into the file as it is: a bound missed loses nothing.
        note_rotation(place, name, errno);
        return nullptr;
    }
    note_rotation(place, name, 0);
    ::close(fd);
    fd = -1;
    return open_regular(place.dir_fd, name, append_flags, fd, st);
}

// Appends one line to `name`, found from the directory `at`, rotated under the place's bound
// when `bounded`; returns nullptr when it was written, else why not.
const char* try_append(output_place& place, int at, const char* name, bool bounded,
                       const char* text, std::size_t len) {
    if (bounded && !place.unusable.empty()) return place.unusable.c_str();
    int fd = -1;
    struct stat st;
    const char* reason = open_regular(at, name, append_flags, fd, st);
    if (!reason && bounded) reason = rotate_if_full(place, name, len, fd, st);
    if (reason) return reason;
    reason = write_whole(fd, text, len, st.st_size);
    if (::close(fd) != 0 && errno != EINTR && !reason) reason = std::strerror(errno);
    return reason;
}

// The line with its newline, appended; a file that loses a line is reported, and once more
// when it takes one again. `shown` goes before the name in a report.
bool append_reported(output_place& place, int at, const char* name, bool bounded,
                     const std::string& shown, const linebuf& line) {
    char text[sizeof line.text + 1];
    unsigned len = line.len;
    for (unsigned i = 0; i < len; ++i) text[i] = line.text[i];
    text[len++] = '\n';

    const char* reason = try_append(place, at, name, bounded, text, len);
    // A file is reported when it joins the list and when it leaves it, so a file that stays
    // unwritable for a month costs one line, not one a second.
    std::vector<std::string>& unwritable = place.unwritable;
    const std::string key = shown + name;
    auto known = std::find(unwritable.begin(), unwritable.end(), key);
    bool failing = known != unwritable.end();
    report_write(reason == nullptr, failing, "write " + key, reason,
                 "its lines are lost until it can be written", "its lines are kept from here on");
    if (failing && known == unwritable.end())
        unwritable.push_back(key);
    else if (!failing && known != unwritable.end())
        unwritable.erase(known);
    return reason == nullptr;
}

}  // namespace

void report_write(bool ok, bool& failing, const std::string& what, const char* reason,
                  const char* lost, const char* kept) {
    if (!ok && !failing)
        std::fprintf(diagnostics, "%s: cannot %s: %s; %s\n", program_name, what.c_str(),
                     reason ? reason : "", lost);
    else if (ok && failing)
        std::fprintf(diagnostics, "%s: can %s again%s%s\n", program_name, what.c_str(),
                     kept ? "; " : "", kept ? kept : "");
    failing = !ok;
}

const char* open_regular_file(const char* path, int flags, int& fd) {
    struct stat st;
    return open_regular(AT_FDCWD, path, flags, fd, st);
}

bool append_line(output_place& place, const char* name, const linebuf& line) {
    return append_reported(place, place.dir_fd, name, true, place.dir_shown, line);
}

bool append_to_path(output_place& place, const char* path, const linebuf& line) {
    return append_reported(place, AT_FDCWD, path, false, std::string(), line);
}

namespace {

// Exchanges the names `from` and `to` atomically; -1 with errno set where that cannot be done.
// glibc declares renameat2 (from 2.28); musl does not, and there the system call is made
// directly. Without either, ENOSYS sends the caller to a plain rename.
int exchange_names(const char* from, const char* to) {
#if defined(__GLIBC__) && defined(RENAME_EXCHANGE)
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
#elif defined(SYS_renameat2)
    constexpr unsigned rename_exchange = 1u << 1;  // the kernel's RENAME_EXCHANGE
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, rename_exchange));
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

std::string reason_of(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

bool replace_failed(std::string& reason, int* err_out, const char* what, int err) {
    reason = what ? reason_of(what, err) : std::string(std::strerror(err));
    if (err_out) *err_out = err;
    return false;
}

}  // namespace

bool replace_file(const std::string& path, std::string_view text, std::string& reason, int* err,
                  unsigned mode) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            reason = "not a regular file (left as it is)";
            if (err) *err = 0;
            return false;
        }
        if (read_only(st)) return replace_failed(reason, err, nullptr, EACCES);
    } else if (errno != ENOENT) {
        return replace_failed(reason, err, nullptr, errno);
    }

    // The temporary file lies in the same directory, so the rename stays within one file
    // system; it is hidden and its name ends in a number, not in the target's own ending (.prom,
    // .png), so nothing that collects such files reads it half-written.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Atomic: a thread of the history replaces its files while the frames' thread writes.
    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        if (output_seam::before_open) output_seam::before_open(tmp.c_str());
        // Exclusively: whatever stands at the name (a file left by a run that died, a link) is
        // someone else's and is neither written into nor followed.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return replace_failed(reason, err, "cannot create a temporary file beside it", errno);
    std::size_t written = 0;
    if (const int failed = write_fully(fd, text.data(), text.size(), written); failed != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return replace_failed(reason, err, "cannot write", failed);
    }
    if (::close(fd) != 0) {
        const int failed = errno;
        ::unlink(tmp.c_str());
        return replace_failed(reason, err, "cannot write", failed);
    }
    // Exchanging the names, then removing the old version, keeps the replacement atomic and
    // costs a fraction of a rename over the file: on ext4 that flushes the new data at once
    // (auto_da_alloc). A reader still holding the old version reads it whole.
    if (exchange_names(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return true;
    }
    // No file yet, or a file system without exchange.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int failed = errno;
        ::unlink(tmp.c_str());
        return replace_failed(reason, err, "cannot rename the temporary file over it", failed);
    }
    return true;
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

bool read_whole_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return n == 0;
}

void forget_unwritable_files(output_place& place) {
    place.unwritable.clear();
    place.unrotated.clear();
}

namespace {

// Makes the open directory `fd` the place's, shown as `shown`, if it can take files: nullptr, or
// why not (fd is then closed). Root passes every permission check but that of a read-only file
// system, which this still finds.
const char* take_directory(output_place& place, int fd, const std::string& shown) {
    if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        const int err = errno;
        ::close(fd);
        return std::strerror(err);
    }
    if (place.dir_fd != AT_FDCWD) ::close(place.dir_fd);
    place.dir_fd = fd;
    place.dir_shown = shown;
    if (!place.dir_shown.empty() && place.dir_shown.back() != '/') place.dir_shown += '/';
    return nullptr;
}

}  // namespace

const char* write_files_in(output_place& place, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    return take_directory(place, fd, path);
}

const char* write_files_under(output_place& place, const output_place& base, const char* name,
                              const std::string& shown) {
    if (::mkdirat(base.dir_fd, name, 0755) != 0 && errno != EEXIST) return std::strerror(errno);
    struct stat st;
    if (::fstatat(base.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return S_ISLNK(st.st_mode) ? kind_of(st.st_mode) : std::strerror(ENOTDIR);
    // Not through a link swapped in since the look above either.
    const int fd = ::openat(base.dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? kind_of(S_IFLNK) : std::strerror(errno);
    return take_directory(place, fd, shown);
}

void write_files_here(output_place& place) {
    if (place.dir_fd != AT_FDCWD) ::close(place.dir_fd);
    place.dir_fd = AT_FDCWD;
    place.dir_shown.clear();
}

void bound_files(output_place& place, std::uint64_t total) {
    place.generation_bytes = total / 8;
}

}  // namespace trafcast
