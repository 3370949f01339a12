#include "platform/hostpaths.h"

#include <QByteArray>
#include <QDir>
#include <QStringList>

// On hosts other than macOS the Mac's disk tools and folders do not exist. When
// TAVIK_SIM_ROOT names a simulated machine, its folders and tools stand in for
// them; otherwise the Mac locations are used unchanged. This is the only place
// that reads TAVIK_SIM_ROOT.
namespace {

QString simRoot()
{
    const QByteArray root = qgetenv("TAVIK_SIM_ROOT");
    if (root.trimmed().isEmpty())
        return QString();
    QString path = QDir::cleanPath(QString::fromLocal8Bit(root));
    if (path == QLatin1String("/"))
        return QString();
    return path;
}

QString underSimRoot(const QString &macPath)
{
    const QString root = simRoot();
    return root.isEmpty() ? macPath : root + macPath;
}

} // namespace

namespace host_paths {

QString volumesFolder() { return underSimRoot(QStringLiteral("/Volumes/")); }
QString privateTmpFolder() { return underSimRoot(QStringLiteral("/private/var/tmp/")); }
QString downloadCacheFolder() { return privateTmpFolder() + QStringLiteral("TAVIK_IMAGER_Updater/"); }
QString tool(mac_tools::Tool which) { return underSimRoot(QString::fromLatin1(mac_tools::path(which))); }

QString installerSearchPath()
{
    // The simulated machine's folders come first, as the Mac's do on a Mac
    // (its bin/ also holds macsim, which the sample release's installer runs);
    // the host's own follow for the plain commands a script uses (sleep, echo),
    // which the simulated machine does not lay out. None comes from the caller.
    const QString root = simRoot();
    QStringList folders;
    if (!root.isEmpty())
        for (const char *folder : mac_tools::kSystemFolders)
            folders << root + QString::fromLatin1(folder);
    for (const char *folder : mac_tools::kSystemFolders)
        folders << QString::fromLatin1(folder);
    return folders.join(QLatin1Char(':'));
}

QList<QPair<QString, QString>> installerHostVariables()
{
    const QString root = simRoot();
    if (root.isEmpty())
        return {};
    return {{QStringLiteral("TAVIK_SIM_ROOT"), root}};
}

} // namespace host_paths
