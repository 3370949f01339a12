#include "platform/hostpaths.h"

namespace host_paths {

QString volumesFolder() { return QStringLiteral("/Volumes/"); }
QString privateTmpFolder() { return QStringLiteral("/private/var/tmp/"); }
QString downloadCacheFolder() { return privateTmpFolder() + QStringLiteral("TAVIK_IMAGER_Updater/"); }
QString dfProgram() { return QStringLiteral("/bin/df"); }
void prepareToolSearchPath() {}

} // namespace host_paths
