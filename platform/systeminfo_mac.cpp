#include "platform/systeminfo.h"

#include "platform/mac_tools.h"

#include <QProcess>

namespace system_info {

QString systemVersion()
{
    // Asked directly: the platform layer uses nothing of the updater above it.
    QProcess swVers;
    swVers.start(QString::fromLatin1(mac_tools::path(mac_tools::Tool::SwVers)), {QStringLiteral("-productVersion")});
    QString version;
    if (swVers.waitForFinished(10000) && swVers.exitStatus() == QProcess::NormalExit && swVers.exitCode() == 0)
        version = QString::fromLocal8Bit(swVers.readAllStandardOutput()).trimmed();
    else
        swVers.kill();
    if (version.isEmpty() || version.contains(QLatin1Char('\n')))
        return QStringLiteral("macOS (sw_vers gave no version)");
    return QStringLiteral("macOS ") + version;
}

} // namespace system_info
