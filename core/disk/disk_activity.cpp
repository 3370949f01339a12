#include "core/disk/disk_activity.h"
#include "platform/hostpaths.h"

#include "core/base/tavik_log.h"

#include <QElapsedTimer>
#include <QRegularExpression>

namespace disk_activity {

QString disappearedWholeDisk(const QString &line)
{
    static const QRegularExpression gone(QStringLiteral("^\\*\\*\\*DiskDisappeared \\('(disk[0-9]+)'[,)]"));
    const QRegularExpressionMatch match = gone.match(line.trimmed());
    return match.hasMatch() ? match.captured(1) : QString();
}

bool isMonitoringLine(const QString &line)
{
    return line.trimmed().startsWith(QLatin1String("***Begin monitoring"));
}

QString appearedWholeDisk(const QString &line)
{
    static const QRegularExpression came(QStringLiteral("^\\*\\*\\*DiskAppeared \\('(disk[0-9]+)'[,)]"));
    const QRegularExpressionMatch match = came.match(line.trimmed());
    return match.hasMatch() ? match.captured(1) : QString();
}

bool isIdleLine(const QString &line)
{
    return line.trimmed().startsWith(QLatin1String("***DAIdle"));
}

} // namespace disk_activity

namespace {

const char kSignature[] = "DiskContinuity";
// How long the tool may take to begin watching.
const int kStartLimitMs = 10000;
// How long a look waits for reports under way.
const int kSettleMs = 250;

} // namespace

DiskContinuity::DiskContinuity() = default;

DiskContinuity::~DiskContinuity()
{
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished(5000);
    }
}

bool DiskContinuity::start(const QString &diskName)
{
    disk = diskName;
    watching = false;
    reason.clear();
    tool.setProcessChannelMode(QProcess::SeparateChannels);
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(host_paths::tool(mac_tools::Tool::Diskutil), {QStringLiteral("activity")});
    if (!tool.waitForStarted(kStartLimitMs)) {
        breakOff(QStringLiteral("diskutil activity could not be started"));
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Only what is reported after the tool began counts, and the disk must be
    // among those it reports connected as it begins.
    bool begun = false;
    bool present = false;
    bool idle = false;
    while (!idle && clock.elapsed() < kStartLimitMs && tool.state() == QProcess::Running) {
        tool.waitForReadyRead(200);
        pending += tool.readAllStandardOutput();
        int end;
        while (!idle && (end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromLocal8Bit(pending.left(end));
            pending.remove(0, end + 1);
            if (!begun)
                begun = disk_activity::isMonitoringLine(line);
            else if (disk_activity::appearedWholeDisk(line) == disk)
                present = true;
            else if (disk_activity::isIdleLine(line))
                idle = true;
        }
    }
    if (!idle) {
        breakOff(QStringLiteral("diskutil activity did not begin to watch the disks"));
        return false;
    }
    if (!present) {
        breakOff(QStringLiteral("diskutil activity did not report %1 connected").arg(disk));
        return false;
    }
    watching = true;
    take(QByteArray());
    tavik_log::debug_normal(QStringLiteral("Watching %1 until the update ends").arg(disk),
                                         QLatin1String(kSignature));
    return true;
}

bool DiskContinuity::held()
{
    if (!watching)
        return false;
    tool.waitForReadyRead(kSettleMs);
    take(tool.readAllStandardOutput());
    if (watching && tool.state() != QProcess::Running)
        breakOff(QStringLiteral("diskutil activity stopped watching the disks"));
    return watching;
}

void DiskContinuity::take(const QByteArray &output)
{
    pending += output;
    int end;
    while (watching && (end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromLocal8Bit(pending.left(end));
        pending.remove(0, end + 1);
        if (disk_activity::disappearedWholeDisk(line) == disk)
            breakOff(QStringLiteral("%1 left the Mac: %2").arg(disk, line.trimmed()));
    }
}

void DiskContinuity::breakOff(const QString &why)
{
    watching = false;
    reason = why;
    tavik_log::debug_normal(QStringLiteral("The drive is no longer watched: ") + why,
                                         QLatin1String(kSignature));
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished(5000);
    }
}
