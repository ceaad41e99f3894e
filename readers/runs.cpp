// runs.cpp: reading the output files back and cutting them into runs (the accuracy figures of a
// run are in run_report.cpp).
#include "readers/runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace trafcast::readers {

const char* file_name(file_kind kind) {
    switch (kind) {
        case file_kind::alltrafic:
            return "alltrafic.txt";
        case file_kind::zintr:
            return "zintr.txt";
        case file_kind::data:
            return "data.txt";
        case file_kind::estim:
            return "estim.txt";
    }
    return "";
}

std::size_t field_count(file_kind kind) {
    switch (kind) {
        case file_kind::alltrafic:
        case file_kind::zintr:
            return 3;
        case file_kind::data:
            return data_fields;
        case file_kind::estim:
            return estim_fields;
    }
    return 0;
}

namespace {

// The error columns of estim.txt are doubles; every other field of every file is an int.
bool is_double_field(file_kind kind, std::size_t position) {
    if (kind != file_kind::estim) return false;
    for (int m = 0; m < estimate_count; ++m)
        for (int d : {upload, download})
            if (position == estim_error_field(m, d)) return true;
    return false;
}

bool parse_int(std::string_view token, std::int32_t& out) {
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, out);
    return ec == std::errc() && ptr == end;
}

bool parse_double(std::string_view token, double& out) {
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, out);
    // Out-of-range magnitudes are not something the program writes: refuse them as well.
    return ec == std::errc() && ptr == end;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// 1 for a well-formed line, parsed into `out`; 2 for a malformed one.
int classify(std::string_view line, file_kind kind, row& out) {
    return parse_line(line, kind, out) ? 1 : 2;
}

}  // namespace

bool parse_line(std::string_view line, file_kind kind, row& out) {
    out.n = 0;
    const std::size_t want = field_count(kind);
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size()) break;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        if (out.n == want) return false;
        const std::string_view token = line.substr(i, j - i);
        const std::size_t k = out.n++;
        out.ints[k] = 0;
        out.errors[k] = 0;
        const bool ok = is_double_field(kind, k + 1) ? parse_double(token, out.errors[k])
                                                     : parse_int(token, out.ints[k]);
        if (!ok) return false;
        i = j;
    }
    return out.n == want;
}

file_reader::~file_reader() {
    if (fd_ >= 0) ::close(fd_);
    if (older_fd_ >= 0) ::close(older_fd_);
}

namespace {

// Opens `path` for reading; -1 with `error` set unless it is a regular file.
int open_regular(const std::string& path, std::string& error) {
    // Non-blocking, so a FIFO planted under the file's name cannot hang the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read " + path + ": " +
                (S_ISDIR(st.st_mode) ? std::string(std::strerror(EISDIR)) : "not a regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool file_reader::open(const std::string& dir, std::string& error) {
    path_ = (std::filesystem::path(dir) / file_name(kind_)).string();
    fd_ = open_regular(path_, error);
    if (fd_ < 0) return false;
    // A bounded run keeps the generation before in NAME.1: it is read first, as the start of
    // the same stream. NAME is opened first, so a rotation in between shows as NAME.1 being the
    // file already open (its generation before is gone by then) and is read once.
    const std::string older = path_ + ".1";
    struct stat now {
    }, before{};
    if (::stat(older.c_str(), &before) == 0 || errno != ENOENT) {
        older_fd_ = open_regular(older, error);
        if (older_fd_ < 0) return false;
        if (fstat(fd_, &now) == 0 && fstat(older_fd_, &before) == 0 &&
            now.st_ino == before.st_ino && now.st_dev == before.st_dev) {
            ::close(older_fd_);
            older_fd_ = -1;
        } else {
            older_size_ = static_cast<std::uint64_t>(before.st_size);
        }
    }
    buf_.resize(65536);
    return true;
}

bool file_reader::fill() {
    if (eof_) return false;
    buf_offset_ += end_;
    pos_ = end_ = 0;
    while (true) {
        // Offsets run through NAME.1 (of the size it had when opened), then through NAME.
        const bool in_older = buf_offset_ < older_size_;
        const std::size_t want = in_older ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                buf_.size(), older_size_ - buf_offset_))
                                          : buf_.size();
        const ssize_t n =
            in_older
                ? ::pread(older_fd_, buf_.data(), want, static_cast<off_t>(buf_offset_))
                : ::pread(fd_, buf_.data(), want, static_cast<off_t>(buf_offset_ - older_size_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && in_older)) {
            const std::string name = in_older ? path_ + ".1" : path_;
            error_ = "cannot read " + name + ": " +
                     (n < 0 ? std::strerror(errno) : "it shrank while being read");
            eof_ = true;
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ = static_cast<std::size_t>(n);
        return true;
    }
}

// 0 at the end of the file, else 1 for a well-formed line in `out` and 2 for a malformed one;
// `start` is the file offset of the line's first byte.
int file_reader::next_line(row& out, std::uint64_t& start) {
    if (pos_ == end_ && !fill()) return 0;
    start = buf_offset_ + pos_;
    line_.clear();
    bool too_long = false;
    while (true) {
        const char* from = buf_.data() + pos_;
        const void* nl = std::memchr(from, '\n', end_ - pos_);
        const std::size_t len =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) : end_ - pos_;
        if (nl && line_.empty() && !too_long) {
            // The whole line lies in the buffer: parsed where it is.
            pos_ += len + 1;
            if (len > max_line) return 2;
            return classify(std::string_view(from, len), kind_, out);
        }
        if (line_.size() + len > max_line)
            too_long = true;
        else
            line_.append(from, len);
        pos_ += len;
        if (nl) {
            ++pos_;
            break;
        }
        if (!fill()) break;  // the last line, without a newline after it
    }
    if (too_long) return 2;
    return classify(line_, kind_, out);
}

bool file_reader::scan(std::size_t wanted, std::string& error) {
    runs_ = malformed_ = run_lines_ = 0;
    run_start_ = 0;
    if (!rewind_to(0, error)) return false;
    row previous, r;
    bool have_previous = false;
    std::uint64_t start = 0;
    std::size_t lines = 0;  // of the current run
    while (true) {
        const int got = next_line(r, start);
        if (got == 0) break;
        if (got == 2) {
            ++malformed_;
            continue;
        }
        if (!have_previous || starts_run(previous, r)) {
            if (wanted == 0 || runs_ < wanted) {
                run_start_ = start;
                lines = 0;
            }
            ++runs_;
        }
        if (wanted == 0 || runs_ == wanted) ++lines;
        previous = r;
        have_previous = true;
    }
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    if (wanted == 0 ? runs_ > 0 : runs_ >= wanted) run_lines_ = lines;
    return true;
}

bool file_reader::rewind_to(std::uint64_t offset, std::string&) {
    error_.clear();
    buf_offset_ = offset;
    pos_ = end_ = 0;
    eof_ = false;
    return true;
}

bool file_reader::rewind(std::string& error) {
    left_ = run_lines_;
    return run_lines_ == 0 || rewind_to(run_start_, error);
}

bool file_reader::next(row& out) {
    std::uint64_t start = 0;
    while (left_ > 0) {
        const int got = next_line(out, start);
        if (got == 0) {
            // The run was shorter than the first pass found: the file changed under the reader.
            if (error_.empty()) error_ = "cannot read " + path_ + ": it shrank while being read";
            left_ = 0;
            return false;
        }
        if (got == 1) {
            --left_;
            return true;
        }
    }
    return false;
}

}  // namespace trafcast::readers
