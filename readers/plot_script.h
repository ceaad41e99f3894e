// plot_script.h: the gnuplot script of trafcast-plot's dashboard.
#pragma once

#include <string>

#include "readers/plot_data.h"

namespace trafcast::readers {

// The script: fixed file names only; the one number from outside is the run number. `cairo`
// chooses the pngcairo terminal over png.
std::string plot_script(bool cairo, const run_choice& choice, const run_files& files,
                        const panel_groups& groups);

}  // namespace trafcast::readers
