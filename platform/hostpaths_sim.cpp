#include "platform/hostpaths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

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
QString dfProgram() { return underSimRoot(QStringLiteral("/bin/df")); }

void prepareToolSearchPath()
{
    const QString root = simRoot();
    if (root.isEmpty())
        return;
    const QByteArray bin = QFile::encodeName(root + QStringLiteral("/bin"));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", path.isEmpty() ? bin : bin + ':' + path);
}

} // namespace host_paths
