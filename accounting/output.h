// output.h: where trafcast's text goes. Every file line is appended by one helper that opens the
// file, writes the line and closes it again, so the append-only rule lives in one place; all
// console text goes through one stream so that its order is the order of events.
#pragma once

#include <cstddef>
#include <cstdio>

#include "accounting/numeric.h"

namespace trafcast {

// The console: standard output unless a front end or a test points it elsewhere.
extern std::FILE* console;

// Where a file that cannot be written is reported (standard error), and the name each report
// starts with ("trafcast"; the replay sets its own).
extern std::FILE* diagnostics;
extern const char* program_name;

// Appends `line` and a newline to the file `name` in the working directory, creating it (0644
// under the umask) when missing. Only a regular file is written: a symbolic link, a FIFO, a
// device or a directory under that name is left alone and never waited for. A line that cannot
// be written whole is lost alone: the file is cut back to where it was, so no partial line is
// left for the next one to run into. The first lost line of a file is reported on
// `diagnostics` with the reason, and the first line written after that once more; the lines
// in between are lost without a word. True when the line was written.
bool append_line(const char* name, const linebuf& line);

// Writes all `len` bytes of `text` to `fd`, again after a signal or a short write. Returns 0, or
// the errno that stopped it (EIO where write wrote nothing without one); `done` tells how many
// bytes went out.
int write_fully(int fd, const char* text, std::size_t len, std::size_t& done);

// Forgets which files were reported as unwritable, as a new process would.
void forget_unwritable_files();

}  // namespace trafcast
