#pragma once

#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"

// Static helpers shared by every part of the updater, under one name: the
// diagnostic log (tavik_log.h), the guarded clean-up of the backup folder
// (tavik_cleanup.h) and the command runner (tavik_command_runner.h). The
// window's helpers are in gui/window_helpers.h.
class tavik_static_functions : public tavik_log, public tavik_cleanup, public tavik_command_runner
{
public:
    tavik_static_functions() = delete;
};
