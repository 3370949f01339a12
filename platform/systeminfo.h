#pragma once

#include <QString>

// The operating system the updater runs on, as the log names it.
namespace system_info {

// On a Mac "macOS " and what `sw_vers -productVersion` prints ("macOS 15.7.9");
// on any other host its own name, marked as the host's, so a log from a test
// machine is never read as a Mac's.
QString systemVersion();

} // namespace system_info
