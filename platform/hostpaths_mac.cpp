#include "platform/hostpaths.h"

#include <QStringList>

namespace host_paths {

QString volumesFolder() { return QStringLiteral("/Volumes/"); }
QString privateTmpFolder() { return QStringLiteral("/private/var/tmp/"); }
QString downloadCacheFolder() { return privateTmpFolder() + QStringLiteral("TAVIK_IMAGER_Updater/"); }
QString tool(mac_tools::Tool which) { return QString::fromLatin1(mac_tools::path(which)); }

QString installerSearchPath()
{
    QStringList folders;
    for (const char *folder : mac_tools::kSystemFolders)
        folders << QString::fromLatin1(folder);
    return folders.join(QLatin1Char(':'));
}

QList<QPair<QString, QString>> installerHostVariables() { return {}; }

} // namespace host_paths
