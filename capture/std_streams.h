// std_streams.h: start-up hygiene shared by the front ends.
#pragma once

namespace trafcast {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, before anything else is
// opened. Otherwise the capture's own descriptors would take those numbers: the quit watcher
// would read from them, and console text would be written into the packet socket.
void open_std_streams();

}  // namespace trafcast
