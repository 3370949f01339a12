#include "core/disk/disk_queries.h"

#include "core/disk/disk_activity.h"
#include "core/disk/drive_serials.h"

#include "core/disk/tool_output.h"
#include "core/base/tavik_static_functions.h"
#include "platform/hostpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {

QString run(const QString &program, const QStringList &arguments)
{
    return tavik_static_functions::run_command_with_arguments(program, arguments);
}

QString diskutilInfo(const QString &device)
{
    return run(host_paths::tool(mac_tools::Tool::Diskutil), {QStringLiteral("info"), device});
}

} // namespace

DiskQueries::DiskQueries()
    : voqVolumeName(QStringLiteral("TAVIK VOQ"))
{
}

DiskQueries::~DiskQueries() = default;

QStringList DiskQueries::getMountPathsFromDf()
{
    return tool_output::dfMountPaths(run(host_paths::tool(mac_tools::Tool::Df), {QStringLiteral("-h")}));
}

QStringList DiskQueries::getHfsMountPathsFromMountTable()
{
    return tool_output::hfsMountPaths(
        tavik_static_functions::run_command_without_arguments(host_paths::tool(mac_tools::Tool::Mount)));
}

QStringList DiskQueries::getVolumeFolderPaths()
{
    QStringList paths;
    QDirIterator it(host_paths::volumesFolder());
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        if (!info.isDir())
            continue;
        if (QDir(path).count() < 3)
            continue;
        if (info.isSymLink() || info.isHidden() || info.isRoot() || path.endsWith(QLatin1Char('.')))
            continue;
        paths.append(path.trimmed());
    }
    return paths;
}

QStringList DiskQueries::getMountedVolumePaths()
{
    return tool_output::mergeVolumePaths(
        {getMountPathsFromDf(), getHfsMountPathsFromMountTable(), getVolumeFolderPaths()});
}

bool DiskQueries::isApfsContainer(QString device)
{
    return tool_output::isApfsContainerListing(
        run(host_paths::tool(mac_tools::Tool::Diskutil), {QStringLiteral("apfs"), QStringLiteral("list"), device}));
}

QString DiskQueries::getApfsPhysicalStoreOfDevice(QString device)
{
    return tool_output::keyLineValue(diskutilInfo(device), QStringLiteral("APFS Physical Store:"));
}

QString DiskQueries::getWholeDiskOfDevice(QString device)
{
    return tool_output::keyLineValue(diskutilInfo(device), QStringLiteral("Part of Whole:"));
}

drive_gate::Verdict DiskQueries::checkFieldDrive()
{
    const int limit = diskToolTimeLimitMs;
    auto ask = [limit](const QString &program, const QStringList &arguments) {
        const CommandResult result = tavik_static_functions::run_command(program, arguments, limit);
        return drive_gate::ToolAnswer{!result.timedOut, result.output};
    };
    const drive_gate::DiskutilQuery diskutil = [&ask](const QStringList &arguments) {
        return ask(host_paths::tool(mac_tools::Tool::Diskutil), arguments);
    };
    fieldDrive = drive_gate::decide(ask(host_paths::tool(mac_tools::Tool::Mount), {}), diskutil, host_paths::volumesFolder());
    if (fieldDrive.isDrive()) {
        voqVolumeName = fieldDrive.drive.nameForm;
        // The serial number tells the drive from a twin of the same model;
        // where the report does not tell it for certain it stays empty.
        const drive_gate::ToolAnswer usb = ask(
            host_paths::tool(mac_tools::Tool::SystemProfiler),
            {QStringLiteral("-json"), QStringLiteral("SPUSBDataType"), QStringLiteral("SPUSBHostDataType")});
        const drive_serials::Lookup found =
            drive_serials::lookUpDisk(usb.answered ? usb.output : QString(), fieldDrive.drive.diskName());
        if (found.id) {
            fieldDrive.drive.identity.serial = found.id->serial;
            fieldDrive.drive.identity.location = found.id->location;
        } else if (found.reason != lastSerialReason) {
            tavik_static_functions::debug_normal(
                QStringLiteral("No serial number for %1: %2").arg(fieldDrive.drive.diskName(), found.reason),
                QStringLiteral("DiskQueries::checkFieldDrive"));
        }
        lastSerialReason = found.id ? QString() : found.reason;
    }
    return fieldDrive;
}

QString DiskQueries::getWholeDiskNodeOfFieldDrive()
{
    return checkFieldDrive().drive.node;
}

QString DiskQueries::getVoqDriveMountPath(QStringList paths)
{
    Q_UNUSED(paths)
    if (fieldDrive.isDrive() && !fieldDrive.drive.mainVolume.isEmpty())
        return fieldDrive.drive.mainVolume;
    return QString();
}

QString DiskQueries::getMountPathOfTavikVoq()
{
    const drive_gate::Verdict verdict = checkFieldDrive();
    if (verdict.isDrive() && !verdict.drive.mainVolume.isEmpty())
        return verdict.drive.mainVolume;
    return QString();
}

QStringList DiskQueries::physicalDisksOfPath(const QString &path, QString *why)
{
    const int limit = diskToolTimeLimitMs;
    auto ask = [limit](const QString &program, const QStringList &arguments) {
        const CommandResult result = tavik_static_functions::run_command(program, arguments, limit);
        return drive_gate::ToolAnswer{!result.timedOut, result.output};
    };
    return drive_gate::physicalDisksOfPath(
        ask(host_paths::tool(mac_tools::Tool::Mount), {}),
        [&ask](const QStringList &arguments) { return ask(host_paths::tool(mac_tools::Tool::Diskutil), arguments); }, path, why);
}

void DiskQueries::confirmDrive(const drive_gate::FieldDrive &drive)
{
    confirmed = drive;
    driveConfirmed = true;
    // The watch begins with the first confirmation and runs to the end: a
    // later confirmation (the drive's new volumes after the installer) does
    // not forget that the drive left in between.
    if (!continuity) {
        continuity = std::make_unique<DiskContinuity>();
        continuity->start(drive.diskName());
    }
}

void DiskQueries::stopWatchingConfirmedDrive()
{
    continuity.reset();
}

bool DiskQueries::confirmedDriveWatchedWithoutBreak(QString *why)
{
    if (!continuity) {
        *why = QStringLiteral("no drive was confirmed");
        return false;
    }
    if (continuity->held())
        return true;
    *why = continuity->why();
    return false;
}

bool DiskQueries::isConfirmedDriveConnected(const QString &when, bool physicalOnly, QString *reason)
{
    const QString signature = QStringLiteral("bool DiskQueries::isConfirmedDriveConnected(QString, bool, QString *)");
    if (!driveConfirmed) {
        *reason = QStringLiteral("No drive was confirmed for this update, so none is written.");
        tavik_static_functions::debug_normal(when + QStringLiteral(": no confirmed drive"), signature);
        return false;
    }
    drive_gate::SameDrive same = drive_gate::compareDrives(confirmed, checkFieldDrive(), physicalOnly);
    QString unwatched;
    if (same.same && physicalOnly && confirmed.identity.serial.isEmpty()
        && !confirmedDriveWatchedWithoutBreak(&unwatched)) {
        same.same = false;
        same.reason = drive_gate::twinDoubtText(confirmed, unwatched);
    }
    tavik_static_functions::debug_normal(
        QStringLiteral("Identity check %1: %2").arg(when, same.same ? QStringLiteral("the confirmed drive, ") + confirmed.describe() : same.reason),
        signature);
    if (!same.same) {
        *reason = same.reason;
        // Whatever drive is connected now, it is not one to write: later
        // lookups of the main volume or the node find nothing.
        fieldDrive = drive_gate::Verdict();
        fieldDrive.outcome = drive_gate::Verdict::Outcome::Refused;
        fieldDrive.reason = same.reason;
    }
    return same.same;
}

bool DiskQueries::isUsableDriveNode(const QString &node)
{
    return drive_gate::isWholeDiskNode(node);
}
