#pragma once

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
// The free-space tool ("/bin/df").
QString dfProgram();
// Makes the disk tools of the host (or of the simulated machine) the ones found
// on the search path. Called once at start-up.
void prepareToolSearchPath();

} // namespace host_paths
