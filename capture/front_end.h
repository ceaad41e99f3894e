// front_end.h: what the two front ends, the live monitor and the replay, do alike around their
// capture loop: the listeners the options ask for at the start, and the teardown at the end.
#pragma once

#include <pcap/pcap.h>

namespace trafcast {

// Starts the listeners the options chose (the metrics file of --metrics, the hourly history of
// --history), the metrics labelled with `interface` (the live interface, or the replayed file as
// given) and the station. A history that cannot be taken up ends the process: one line, status 1.
void start_listeners(const char* interface);

// The end of a run, once the loop is over: the listeners' last rewrite (it says the capture
// has ended, and with `asked`, a quit or the end of the file, that it ended well), then the
// series and the compiled filter freed. The capture itself stays open, for
// its error text; each front end closes it its own way.
void end_run(bpf_program* filter, bool asked);

}  // namespace trafcast
