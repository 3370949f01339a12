#pragma once

// Runs the installer without a window: every complete line it prints
// (standard output and standard error) goes to the job as it comes, and the
// call returns when the program has ended.

#include "core/update/update_front_end.h"

namespace installer_runner {

// False when start() said no; the job's ended callback is called once for
// every program started, also when it could not be run at all.
bool run(const update_flow::InstallerJob &job, const std::function<bool()> &start);

} // namespace installer_runner
