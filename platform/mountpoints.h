#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Where the host has file systems mounted. Removal of the updater's own
// folders must never reach into one of them: an image left attached by a
// crashed run, or anything else mounted on a folder of ours, is not ours to
// delete.
namespace host_mounts {

// The host's mount points, as absolute paths without a trailing slash; none
// when the host's table cannot be read (callers then treat every folder as
// possibly mounted).
std::optional<QStringList> mountPoints();

// The mount points of the Linux mount information table (/proc/self/mountinfo),
// its octal escapes ("\040" for a blank) decoded.
QStringList mountPointsFromMountInfo(const QString &text);

// The mount points in the list that are path itself or lie below it.
QStringList mountPointsAtOrBelow(const QStringList &mounts, const QString &path);

} // namespace host_mounts
