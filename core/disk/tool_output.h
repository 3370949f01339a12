#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Pure readers of the Mac's disk-tool output: text in, value out. The members
// that run the tools hand their output to these.
namespace tool_output {

// Splits tool output into lines at "\n", keeping empty lines.
QStringList lines(const QString &output);

// `df -h`: the mount path of every line except the header, devfs and map lines:
// what follows the %iused column, whether it reads "n%" or "-". A line that
// gives no path starting with "/" is skipped.
QStringList dfMountPaths(const QString &dfOutput);
// `mount`: the mount paths of HFS volumes, in mount-table order.
QStringList hfsMountPaths(const QString &mountOutput);
// One line of the mount table: "DEVICE on PATH (TYPE, OPTIONS)". The path
// runs to the last " (" of the line, so names holding " (" or " on " and
// names ending in blanks are kept exactly.
struct MountEntry
{
    QString device;    // "/dev/disk4s2", "map auto_home", "//op@server/share"
    QString mountPath; // exactly as printed
    QString fsType;    // "hfs", "apfs", "msdos", ...
};
std::optional<MountEntry> parseMountLine(const QString &line);
QList<MountEntry> parseMountTable(const QString &mountOutput);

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

// `hdiutil attach -nomount` output: the device node whose volume is to be
// mounted. The partition-map, EFI and APFS-partition rows of the image are set
// aside; of the lines left, the last one whose first word is a /dev/disk node
// names it. Lines of any other kind (checksum and -verbose chatter) are never
// taken. Empty when no line names a device.
QString attachedDeviceToMount(const QString &attachOutput);

} // namespace tool_output
