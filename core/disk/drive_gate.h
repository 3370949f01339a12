#pragma once

// The drive gate: the one place that decides which disk is the field drive.
// The installer erases the whole disk it is given and the backup saves the
// volume it is given, so both come from the gate's verdict, and the gate
// refuses whenever the disk tools' evidence is missing or disagrees.
//
// The decision is pure: it reads the mount table's text and asks diskutil
// through a function it is handed, so it runs the same on real output, on the
// simulated Mac and in the fuzzer.

#include "core/disk/tool_output.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace drive_gate {

using tool_output::MountEntry;

// What a volume's own name says of it. The name is compared without the
// blanks around it and without the number a Mac appends to a duplicate
// ("TAVIK VOQ 1").
enum class VolumeRole { None, Main, ImagerMode };
VolumeRole roleOfVolumeName(const QString &name);
// The last part of a mount path: "/Volumes/TAVIK VOQ" -> "TAVIK VOQ".
QString volumeNameOfMountPath(const QString &mountPath);

// "/dev/disk4s2", "/dev/disk3s1s1" -> "disk4", "disk3"; empty for anything
// that is not a disk node with slices of digits.
QString diskOfDevice(const QString &device);
// Exactly "/dev/disk" followed by digits.
bool isWholeDiskNode(const QString &node);

// What one diskutil run printed on its standard output; answered is false
// when the tool did not finish within its time limit.
struct ToolAnswer
{
    bool answered = true;
    QString output;
};
using DiskutilQuery = std::function<ToolAnswer(const QStringList &arguments)>;

// What tells one physical drive from another, as diskutil info prints it for
// the whole disk and for the main volume. A field a Mac did not print is
// empty (or -1); two identities name the same drive when every field is equal,
// an empty one included.
struct DriveIdentity
{
    QString mediaName;      // whole disk, "Device / Media Name:"
    QString protocol;       // whole disk, "Protocol:"
    qint64 diskBytes = -1;  // whole disk, the byte count of "Disk Size:"
    QString diskUuid;       // whole disk, "Disk / Partition UUID:" (often not printed)
    QString volumeUuid;     // main volume, "Volume UUID:"
    QString partitionUuid;  // main volume, "Disk / Partition UUID:"
    // The drive's hardware, from the Mac's USB report: its serial number and
    // the port it is plugged into; empty when the report does not tell them
    // for certain. Part of the physical identity: a twin of the same model
    // prints another serial number.
    QString serial;
    QString location;

    bool operator==(const DriveIdentity &other) const;
    bool operator!=(const DriveIdentity &other) const { return !(*this == other); }
};

// The identity read from diskutil info of the whole disk and of the main
// volume (empty text when the volume is not mounted).
DriveIdentity identityFromInfo(const QString &wholeDiskInfo, const QString &mainVolumeInfo);
// The byte count in a size line's value: "64.0 GB (64023257088 Bytes) (...)"
// -> 64023257088; -1 when there is none.
qint64 bytesOfSizeValue(const QString &value);

// Which of the identity's fields differ, by their diskutil labels; empty when
// both name the same drive. physicalOnly compares the whole disk's fields
// alone: an installer that rewrote the drive gave its volumes new UUIDs.
QStringList identityDifferences(const DriveIdentity &confirmed, const DriveIdentity &now, bool physicalOnly = false);

// The field drive as the gate found it.
struct FieldDrive
{
    QString node;       // whole-disk node, "/dev/disk4"
    QString mainVolume; // mount point of the main volume; empty when it is not mounted
    QString nameForm;   // "TAVIK VOQ" or "TAVIK_VOQ"
    QString size;       // "64.0 GB", as diskutil prints it
    QString connection; // "USB", "SATA", ...
    QStringList volumes; // mount points of the drive's volumes, in mount-table order
    DriveIdentity identity;

    QString diskName() const { return node.mid(5); } // "disk4"
    // The drive as a person knows it: "\"TAVIK VOQ\", 64.0 GB, USB, SanDisk Extreme".
    QString describe() const;
};


struct Verdict
{
    enum class Outcome { Drive, NoDrive, Refused };
    Outcome outcome = Outcome::NoDrive;
    FieldDrive drive;  // set for Drive only
    QString reason;    // NoDrive and Refused: what the operator is told
    // The disks the mount table showed, each as "/dev/disk4s2 at /Volumes/X",
    // for the log of a run that found no usable drive.
    QStringList seen;

    bool isDrive() const { return outcome == Outcome::Drive; }
};
// What the operator is told when a drive whose serial number cannot be read
// is no longer vouched for by having stayed connected (why says what broke
// the watch): it may be another drive of the same model.
QString twinDoubtText(const FieldDrive &confirmed, const QString &why);

// Whether the drive found now is the drive the operator confirmed. On any
// difference the reason names both drives as a person knows them; the disk
// number and mount path are not compared, a Mac reuses them.
struct SameDrive
{
    bool same = false;
    QString reason;
};
// before names the earlier drive in the reason ("the drive you confirmed").
SameDrive compareDrives(const FieldDrive &confirmed, const Verdict &now, bool physicalOnly = false,
                        const QString &before = QString());

// The physical whole disks ("disk4") that hold the folder at path (a path
// without links): the file system mounted nearest above it, and beneath an
// APFS container the disks of its physical stores. Empty, with *why, when the
// tools do not tell it for certain; a caller about to keep data there that
// must not be on a given disk then refuses.
QStringList physicalDisksOfPath(const ToolAnswer &mountTable, const DiskutilQuery &diskutil, const QString &path,
                                QString *why);

// The verdict over the mount table's text. volumesFolder is where the Mac
// mounts removable volumes ("/Volumes/"); volumes mounted elsewhere never
// count as the drive's.
Verdict decide(const ToolAnswer &mountTable, const DiskutilQuery &diskutil, const QString &volumesFolder);

} // namespace drive_gate
