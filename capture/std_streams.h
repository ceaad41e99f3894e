// std_streams.h: start-up hygiene shared by the front ends: the standard descriptors and the
// signals of failed writes.
#pragma once

namespace trafcast {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, before anything else is
// opened. Otherwise the capture's own descriptors would take those numbers: the quit watcher
// would read from them, and console text would be written into the packet socket.
void open_std_streams();

// Whether standard output was closed when open_std_streams ran: text meant for it (--help,
// --version) goes nowhere then, which is a failure to say, as the readers say it.
bool stdout_was_closed();

// Ignores the two signals a write can raise, so that the write fails instead and the run goes
// on: SIGXFSZ (a file at the size limit: the line is lost alone, as on a full disk) and SIGPIPE
// (a console pipe whose reader has gone: the console text is dropped, the files still written).
void ignore_write_signals();

}  // namespace trafcast
