#pragma once

#include <QString>
#include <QStringList>

// Pure readers of the Mac's disk-tool output: text in, value out. The members
// that run the tools hand their output to these.
namespace tool_output {

// Splits tool output into lines at "\n", keeping empty lines.
QStringList lines(const QString &output);

// `df -h`: the mount path of every line except the header, devfs and map lines
// (whatever follows the line's last "%").
QStringList dfMountPaths(const QString &dfOutput);
// `mount`: the mount paths of HFS volumes, in mount-table order.
QStringList hfsMountPaths(const QString &mountOutput);
// `mount`: the mount paths of every mounted file system, in mount-table order.
QStringList allMountPaths(const QString &mountOutput);
// Joins reader results: duplicates removed (first kept), sorted ignoring case.
QStringList mergeVolumePaths(const QList<QStringList> &lists);

// `diskutil info`: the value of the first line holding the label (text after
// its last occurrence, trimmed), or an empty string.
QString keyLineValue(const QString &diskutilInfo, const QString &label);
// `diskutil apfs list DEVICE`: true for a container listing, false for empty
// output or the "... is not an APFS Container" complaint.
bool isApfsContainerListing(const QString &apfsListOutput);

// "Release_7.dmg" -> "Release_7": the file name without its last extension.
QString dmgBaseName(const QString &dmgPath);
// `diskutil info` of a mounted volume: the whole disks to eject because the
// volume belongs to an attached image whose volume is named baseName.
QStringList imageWholeDisksToEject(const QString &diskutilInfo, const QString &baseName);

// The mount-table line that identifies the field drive: the first line naming
// an imager mode volume or the main volume. Empty when none does.
struct FieldDriveLine
{
    bool found = false;
    QString line;
    bool underscoreName = false; // the line names "TAVIK_VOQ"
};
FieldDriveLine chooseFieldDriveLine(const QString &mountOutput);
// The device node at the start of a mount-table line ("/dev/disk4s2"), or an
// empty string when the line does not split into more than two pieces.
QString deviceOfMountLine(const QString &line);
// "/dev/disk4s2" -> "/dev/disk4", "/dev/disk4s10" -> "/dev/disk4"; a node
// without a slice number is returned unchanged.
QString stripSliceSuffix(const QString &node);

// The first path that contains one of the names, ignoring case; empty if none.
QString firstPathContaining(const QStringList &paths, const QStringList &names);

// `hdiutil attach -nomount` output: the device node whose volume is to be
// mounted. The partition-map, EFI and APFS-partition rows of the image are set
// aside; of the lines left, the last one whose first word is a /dev/disk node
// names it. Lines of any other kind (checksum and -verbose chatter) are never
// taken. Empty when no line names a device.
QString attachedDeviceToMount(const QString &attachOutput);

} // namespace tool_output
