#pragma once

#include "platform/mac_tools.h"

#include <QList>
#include <QPair>
#include <QString>

// The Mac locations the updater reads and writes. On a Mac they are the real
// system folders; in builds for other hosts they may be redirected under a
// simulated machine (see hostpaths_sim.cpp).
namespace host_paths {

// Folder under which external volumes are mounted ("/Volumes/", with the slash).
QString volumesFolder();
// Shared temporary folder that survives reboots ("/private/var/tmp/", with the slash).
QString privateTmpFolder();
// Cache of the online download, inside the shared temporary folder
// ("/private/var/tmp/TAVIK_IMAGER_Updater/", with the slash).
QString downloadCacheFolder();
// The absolute path a Mac tool is run by ("/usr/sbin/diskutil"): never looked
// up on the search path.
QString tool(mac_tools::Tool which);
// The fixed search path the installer runs with (the Mac's system folders),
// whatever the caller's PATH.
QString installerSearchPath();
// Variables of this host the installer's environment carries besides the
// fixed ones (none on a Mac).
QList<QPair<QString, QString>> installerHostVariables();

} // namespace host_paths
