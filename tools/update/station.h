#pragma once

// The update station: the image is fetched and checked once, then each drive
// plugged in is updated in turn, with one summary line per drive.

#include "tools/update/cli_options.h"

class CliFrontEnd;

namespace update_station {

// Runs until a stop is asked between drives; the worst exit status of its
// drives (0 when every drive was updated).
int run(const update_cli::Options &options, CliFrontEnd &front);

} // namespace update_station
