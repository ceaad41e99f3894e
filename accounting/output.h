// output.h: where trafcast's text goes. Every file line is appended by one helper that opens the
// file, writes the line and closes it again, so the append-only rule lives in one place; all
// console text goes through one stream so that its order is the order of events.
#pragma once

#include <cstdio>

#include "accounting/numeric.h"

namespace trafcast {

// The console: standard output unless a front end or a test points it elsewhere.
extern std::FILE* console;

// Appends `line` and a newline to the file `name` in the working directory, creating it when
// missing. A line that cannot be written whole is lost alone: the file is cut back to where it
// was, so no partial line is left for the next one to run into. Nothing is reported.
void append_line(const char* name, const linebuf& line);

}  // namespace trafcast
