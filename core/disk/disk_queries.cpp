#include "core/disk/disk_queries.h"

#include "core/disk/drive_serials.h"

#include "core/disk/tool_output.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "platform/hostpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace {

QString run(const QString &program, const QStringList &arguments)
{
    return tavik_command_runner::run_command_with_arguments(program, arguments);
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
        tavik_command_runner::run_command_without_arguments(host_paths::tool(mac_tools::Tool::Mount)));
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
        const CommandResult result = tavik_command_runner::run_command(program, arguments, limit);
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
            tavik_log::debug_normal(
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
    // The list holds its paths trimmed (a mount point may end in a blank).
    const QString &main = fieldDrive.drive.mainVolume;
    if (fieldDrive.isDrive() && !main.isEmpty() && (paths.contains(main) || paths.contains(main.trimmed())))
        return main;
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
        const CommandResult result = tavik_command_runner::run_command(program, arguments, limit);
        return drive_gate::ToolAnswer{!result.timedOut, result.output};
    };
    return drive_gate::physicalDisksOfPath(
        ask(host_paths::tool(mac_tools::Tool::Mount), {}),
        [&ask](const QStringList &arguments) { return ask(host_paths::tool(mac_tools::Tool::Diskutil), arguments); }, path, why);
}

bool DiskQueries::isUsableDriveNode(const QString &node)
{
    return drive_gate::isWholeDiskNode(node);
}
