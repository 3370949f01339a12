#pragma once

// Whether the copy of the field drive's main volume fits into the home folder.
// Where it lives and how it is held: data_custody.h.

#include "core/custody/data_custody.h"

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace data_backup {

// True when needed bytes and a margin of 5 per cent fit into available bytes.
bool fitsWithMargin(qint64 needed, qint64 available);
// What a copy of the folder's content takes, from one walk of it. Links are
// not followed.
struct CopySize
{
    // The space on a file system that allocates in blocks of blockSize bytes:
    // every file rounded up to whole blocks, a block for every folder and link.
    qint64 space = 0;
    // The sizes of the regular files, summed (what rsync copies, and what a
    // copy's progress counts towards).
    qint64 bytes = 0;
    // The first folder the system did not let the walk open (EPERM: macOS
    // has not allowed the app to read the volume), else empty.
    QByteArray deniedFolder;
};
CopySize sizeToCopy(const QString &folder, qint64 blockSize);
// The same from a walk already made: paths relative to the folder, with their
// kinds and sizes (data_custody::scanWithoutAttributes).
CopySize sizeToCopy(const QHash<QString, data_custody::Entry> &entries, qint64 blockSize);
// Room left for the user on the file system of path, and its block size.
struct FreeSpace
{
    qint64 available = 0;
    qint64 blockSize = 0;
};
std::optional<FreeSpace> freeSpaceAt(const QString &path);

// The longest path the system takes, in bytes with the final NUL (1024 on a
// Mac): rsync cannot copy a file whose path, on the drive or in the copy, is
// longer.
int systemPathLimit();
// The first (in sorted order) of the paths, relative to source, whose whole
// path under source or under copy takes more than limit bytes with its NUL;
// empty when every one fits. bytes, when given, gets its longer length.
QString pathPastTheLimit(const QString &source, const QString &copy, const QList<QString> &relativePaths, int limit,
                         int *bytes = nullptr);
// Why the backup is refused for that path.
QString pathPastTheLimitText(const QString &path, int bytes, int limit);

} // namespace data_backup
