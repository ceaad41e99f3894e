// output.h: where trafcast's text goes. Every file line is appended by one helper that opens the
// file, writes the line and closes it again, so the append-only rule lives in one place; a file
// rewritten whole (the metrics, the dashboard's image) is replaced by one other; a station's
// console text goes through one stream so that its order is the order of events.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/numeric.h"

namespace trafcast {

// Where a file that cannot be written is reported (standard error), and the name each report
// starts with ("trafcast"; the replay sets its own). Set once at start, for the whole process.
extern std::FILE* diagnostics;
extern const char* program_name;

// Where one station's text goes: the directory of its files and their bound, which of them were
// reported as unwritable, and its console. The front end makes one per station; it owns the
// directory it opened, so it is moved, never copied. One thread at a time writes through a
// place: a listener working on a thread of its own writes through a place of its own.
struct output_place {
    output_place() = default;
    output_place(const output_place&) = delete;
    output_place& operator=(const output_place&) = delete;
    output_place(output_place&& other) noexcept;
    output_place& operator=(output_place&& other) noexcept;
    ~output_place();

    int dir_fd = AT_FDCWD;                // the files' directory (--dir), at first the working one
    std::string dir_shown;                // put before a file's name in a report: "DIR/" or ""
    std::uint64_t generation_bytes = 0;   // the most one generation of a file holds; 0: no bound
    std::vector<std::string> unwritable;  // files whose latest line was lost, as reported
    std::vector<std::string> unrotated;   // files whose latest rotation failed, as reported
    std::FILE* console = stdout;          // the console: standard output unless pointed elsewhere
    std::string label;    // put before each console line (several stations); empty: none
    std::string partial;  // a labelled console line begun and not yet ended
    // Why the files' directory cannot take them (one made at a station's first frame that
    // failed); empty when it can. Each file's lines are lost then, reported as for any file.
    std::string unusable;
};

// Console text of the station (printf's format): written as it comes without a label; with one,
// each line is written whole, behind the label, once its newline comes (so that the lines of
// several stations never mix), and a line that grows past console_line_max without one is
// written as it stands and goes on behind the label on the next line.
void put_console(output_place& place, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Hands what was written on to the console's reader now.
void flush_console(output_place& place);
// The end of a run: a labelled line begun and never ended is written out, with a newline.
void end_console_line(output_place& place);
inline constexpr std::size_t console_line_max = 4096;

// Appends `line` and a newline to the file `name` in the files' directory, creating it (0644
// under the umask) when missing. Only a regular file is written: a symbolic link, a FIFO, a
// device or a directory under that name is left alone and never waited for. A line that cannot
// be written whole is lost alone: the file is cut back to where it was, so no partial line is
// left for the next one to run into. The first lost line of a file is reported on
// `diagnostics` with the reason, and the first line written after that once more; the lines
// in between are lost without a word. Under a bound (bound_files) a file that the line would
// take past its share is first renamed to NAME.1, replacing the one before, and the line
// begins a new NAME. True when the line was written.
bool append_line(output_place& place, const char* name, const linebuf& line);
// The same for a file named by its own option (the hourly history, its forecasts): `path` is
// taken from the working directory, not the files' directory, and never rotated.
bool append_to_path(output_place& place, const char* path, const linebuf& line);

// A write that fails and later succeeds again, said once each way on `diagnostics`: when `ok`
// turns false, "PROGRAM: cannot WHAT: REASON; LOST", and when it turns true again,
// "PROGRAM: can WHAT again", followed by "; KEPT" when KEPT is not null. `failing` carries what
// was said last; a state that does not change says nothing, so a file that stays unwritable for
// a month costs one line, not one a second.
void report_write(bool ok, bool& failing, const std::string& what, const char* reason,
                  const char* lost, const char* kept = nullptr);

// Opens the existing or missing regular file `path` (from the working directory) with `flags`
// (O_RDONLY, O_RDWR, O_CREAT...) into `fd` by the rules of the appends: never through a
// symbolic link, never a FIFO, a device or a directory, never waiting; nor, for writing, a file
// without write permission. Returns nullptr when it is open, else why not, as append_line says
// it ("Is a symbolic link", "Permission denied").
const char* open_regular_file(const char* path, int flags, int& fd);

// Replaces the regular file `path` (or creates it, `mode` under the umask) with `text`: a
// temporary file in the same directory, created exclusively and never through a symlink, then
// renamed over `path`, so a reader sees the old content or the new one, never a part. Anything
// at `path` that is not a regular file (a symlink, a FIFO, a device, a directory) is left alone,
// and so is a regular file without any write bit (EACCES, also for root).
// False when the file could not be replaced: `reason` says why (the step and the system's
// reason), `err` (when given) holds the errno of the step that failed, 0 for a refused target.
bool replace_file(const std::string& path, std::string_view text, std::string& reason,
                  int* err = nullptr, unsigned mode = 0644);

// Writes all `len` bytes of `text` to `fd`, again after a signal or a short write. Returns 0, or
// the errno that stopped it (EIO where write wrote nothing without one); `done` tells how many
// bytes went out.
int write_fully(int fd, const char* text, std::size_t len, std::size_t& done);

// Appends the whole of the file at `path` to `out`, read with read(2) (again after a signal),
// never through C++ streams. False with errno set when it cannot be opened or read; `out` then
// holds what was read before the failure.
bool read_whole_file(const std::string& path, std::string& out);

// Forgets which files were reported as unwritable, as a new process would.
void forget_unwritable_files(output_place& place);

// Writes the files in the directory `path` from now on (--dir) instead of the working
// directory. Returns nullptr, or why the directory cannot take them (missing, not a directory,
// not writable); the directory in use stays as it was then.
const char* write_files_in(output_place& place, const char* path);
// Writes the files in the directory `name` within `base`'s directory from now on, made (0755
// under the umask) when missing; `place` shows it as `shown`. A symbolic link at `name` is
// refused, as it is at a file's name: nothing is written through it. Returns nullptr, or why
// the directory cannot take the files.
const char* write_files_under(output_place& place, const output_place& base, const char* name,
                              const std::string& shown);
// Writes them in the working directory again, as at the start.
void write_files_here(output_place& place);

// Bounds the four files to `total` bytes together (--max-size; 0 for no bound): each keeps a
// quarter of it, half in NAME and half in NAME.1, the generation before. A file rotates before
// the line that would pass that half, so only a line longer than the half ever passes it.
void bound_files(output_place& place, std::uint64_t total);

// For tests: called with the name about to be opened, after the checks made on it and before
// the open (an append's file, replace_file's temporary), so a test can change what stands
// there in between, as another process could.
namespace output_seam {
extern void (*before_open)(const char* path);
}

}  // namespace trafcast
