// plot_image.h: putting trafcast-plot's finished image at the place -o names.
#pragma once

#include <string>

namespace trafcast::readers {

// Puts the image at `from` in place at `to`. A missing or regular file is replaced whole; what
// else may stand at `to` is never replaced: a FIFO with a reader or a character device
// (/dev/stdout, /dev/null, a terminal) is written into, and the rest is refused, so that no
// device, directory or symbolic link becomes a PNG file and no link leads the image elsewhere.
bool install_image(const std::string& from, const std::string& to, std::string& error);

}  // namespace trafcast::readers
