#pragma once

#include "core/disk/drive_gate.h"

#include <QString>
#include <QStringList>


// What the updater learns about the Mac's disks and volumes: the mounted
// volumes, the APFS queries and the field drive's main volume and whole-disk
// node. Each member runs one or more disk tools and hands their text to the
// readers of tool_output.h. The updater controller carries these members; the
// probe tool uses them without any window.
class DiskQueries
{
public:
    DiskQueries();
    virtual ~DiskQueries();

    // Mounted volumes.
    QStringList getMountedVolumePaths();
    QStringList getMountPathsFromDf();
    QStringList getHfsMountPathsFromMountTable();
    QStringList getVolumeFolderPaths();

    // diskutil and APFS.
    bool isApfsContainer(QString device);
    QString getApfsPhysicalStoreOfDevice(QString device);
    QString getWholeDiskOfDevice(QString device);

    // The field drive. Every answer comes from the drive gate: the verdict of
    // checkFieldDrive() is kept in fieldDrive, and the lookups below read it.
    drive_gate::Verdict checkFieldDrive();
    // The gate's whole-disk node, or an empty string when it found no drive
    // or refused one.
    QString getWholeDiskNodeOfFieldDrive();
    // The main volume of the last verdict, when it is one of paths (the
    // mounted volumes, their names trimmed): a folder that merely carries the
    // drive's name is no mount point of the drive, and a verdict whose volume
    // is not among those mounted names none.
    QString getVoqDriveMountPath(QStringList paths);
    // The main volume of a fresh verdict.
    QString getMountPathOfTavikVoq();

    // The physical whole disks that hold the folder at path ("disk4"); empty
    // with *why when the disk tools do not tell it for certain.
    QStringList physicalDisksOfPath(const QString &path, QString *why);

    // A whole-disk node: "/dev/disk" followed by digits, nothing else.
    static bool isUsableDriveNode(const QString &node);

    // Name form of the drive's main volume, "TAVIK VOQ" or "TAVIK_VOQ".
    QString voqVolumeName;
    // The drive gate's last verdict.
    drive_gate::Verdict fieldDrive;
private:
    QString lastSerialReason; // why the last look found no serial number (logged once)

public:
    // How long a disk tool may take before the gate gives up on it.
    int diskToolTimeLimitMs = 60000;
};
