#pragma once

// The Mac's programs the updater runs, each by the absolute path it has on
// every Mac: nothing is looked up on the search path, so a program of the same
// name placed there by the caller never runs in its stead. The simulated Mac
// lays out the same paths under its root folder (the simulated tools as links
// to macsim, the others as links to the host's own), so the table is shared
// with it and kept free of Qt.

#include <cstddef>

namespace mac_tools {

enum class Tool { Diskutil, Hdiutil, Mount, Df, Rsync, SystemProfiler, SetFile, Remove, Shell, SwVers };

// Who plays a tool on the simulated Mac.
enum class Simulated {
    ByMacsim, // the simulator answers as the Mac's tool would
    ByHost,   // the host's program of the same path does the work
    No,       // only ever run on a Mac
};

struct Entry
{
    Tool tool;
    const char *path;
    Simulated simulated;
};

inline constexpr Entry kTools[] = {
    {Tool::Diskutil, "/usr/sbin/diskutil", Simulated::ByMacsim},
    {Tool::Hdiutil, "/usr/bin/hdiutil", Simulated::ByMacsim},
    {Tool::Mount, "/sbin/mount", Simulated::ByMacsim},
    {Tool::Df, "/bin/df", Simulated::ByMacsim},
    {Tool::Rsync, "/usr/bin/rsync", Simulated::ByMacsim},
    {Tool::SystemProfiler, "/usr/sbin/system_profiler", Simulated::ByMacsim},
    {Tool::SetFile, "/usr/bin/SetFile", Simulated::ByMacsim},
    {Tool::Remove, "/bin/rm", Simulated::ByHost},
    {Tool::Shell, "/bin/sh", Simulated::ByHost},
    {Tool::SwVers, "/usr/bin/sw_vers", Simulated::No},
};

// The Mac's path of a tool.
constexpr const char *path(Tool tool)
{
    for (const Entry &entry : kTools)
        if (entry.tool == tool)
            return entry.path;
    return "";
}

// The search path the installer runs with on a Mac: the system's folders only.
inline constexpr const char *kSystemFolders[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

} // namespace mac_tools
