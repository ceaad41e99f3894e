// plot_image.h: putting trafcast-plot's finished image at the place -o names.
#pragma once

#include <string>

namespace trafcast::readers {

// Puts the image at `from` in place at `to`. A missing or regular file is replaced whole (a new
// file renamed over it); a symbolic link, a directory or a read-only file is refused. Only a name
// the user gave (`named`, -o) may also be written into: a FIFO with a reader or a character
// device (/dev/null, a terminal), and /dev/stdout and /dev/stderr, which are the descriptors the
// shell opened. A name the program chose itself is a regular file or refused, so a link or
// device planted there never receives the image.
bool install_image(const std::string& from, const std::string& to, bool named, std::string& error);

}  // namespace trafcast::readers
