#pragma once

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
    void ejectAlreadyMountedDmgImage(QString dmgPath);

    // diskutil and APFS.
    bool isApfsContainer(QString device);
    QString getApfsPhysicalStoreOfDevice(QString device);
    QString getWholeDiskOfDevice(QString device);

    // The field drive.
    QString getWholeDiskNodeOfFieldDrive();
    QString getVoqDriveMountPath(QStringList paths);
    QString getMountPathOfTavikVoq();

    // A node that names a disk: "/dev/" followed by something.
    static bool isUsableDriveNode(const QString &node);

    // Name under which the drive's main volume is looked for.
    QString voqVolumeName;
};
