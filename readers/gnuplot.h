// gnuplot.h: running gnuplot for trafcast-plot. It runs in a private temporary directory with a
// script and data files of fixed names, so no path or other text from the command line ever
// enters the script or a shell.
#pragma once

#include <string>

namespace trafcast::readers {

// Removes the temporary directory on every way out.
struct temp_dir {
    std::string path;
    ~temp_dir();
};

// A private temporary directory under TMPDIR (or /tmp), removed when `tmp` goes.
bool make_temp_dir(temp_dir& tmp, std::string& error);

// Removes the temporary directory without allocating, for when memory has run out.
void remove_temp_dir();

// Which PNG terminal this gnuplot has: `cairo` tells whether it is pngcairo rather than png.
bool find_png_terminal(const std::string& dir, bool& cairo, std::string& error);

// Runs the script in DIR; false with `error` set unless gnuplot drew an image, DIR/out.png.
bool draw(const std::string& dir, const std::string& script, std::string& error);

}  // namespace trafcast::readers
