#include "core/custody/data_backup.h"

#include "core/custody/access_denied.h"
#include "core/custody/data_copy.h"
#include "core/custody/data_custody.h"


#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>

namespace data_backup {

namespace {

qint64 roundUp(qint64 bytes, qint64 blockSize)
{
    return (bytes + blockSize - 1) / blockSize * blockSize;
}

void measureFolder(const QByteArray &path, qint64 blockSize, CopySize *size)
{
    size->space += blockSize;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return access_denied::noteUnopenedFolder(path, &size->deniedFolder);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray child = path + '/' + name;
        struct stat st {};
        if (::lstat(child.constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            measureFolder(child, blockSize, size);
        } else if (S_ISREG(st.st_mode)) {
            size->space += roundUp(qint64(st.st_size), blockSize);
            size->bytes += qint64(st.st_size);
        } else {
            size->space += blockSize;
        }
    }
    ::closedir(dir);
}

} // namespace

bool fitsWithMargin(qint64 needed, qint64 available)
{
    const qint64 margin = (needed + 19) / 20;
    return needed + margin <= available;
}

CopySize sizeToCopy(const QString &folder, qint64 blockSize)
{
    if (blockSize <= 0)
        blockSize = 1;
    CopySize size;
    measureFolder(QFile::encodeName(QDir::cleanPath(folder)), blockSize, &size);
    return size;
}

CopySize sizeToCopy(const QHash<QString, data_custody::Entry> &entries, qint64 blockSize)
{
    if (blockSize <= 0)
        blockSize = 1;
    CopySize size;
    size.space = blockSize; // the folder itself
    for (const data_custody::Entry &entry : entries) {
        if (entry.kind == data_custody::EntryKind::File) {
            size.space += roundUp(entry.size, blockSize);
            size.bytes += entry.size;
        } else {
            size.space += blockSize;
        }
    }
    return size;
}

std::optional<FreeSpace> freeSpaceAt(const QString &path)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return std::nullopt;
    FreeSpace space;
    space.blockSize = fs.f_frsize > 0 ? qint64(fs.f_frsize) : qint64(fs.f_bsize);
    space.available = qint64(fs.f_bavail) * space.blockSize;
    return space;
}

int systemPathLimit()
{
    return PATH_MAX;
}

QString pathPastTheLimit(const QString &source, const QString &copy, const QList<QString> &relativePaths, int limit,
                         int *bytes)
{
    // The longer folder, a slash, the path and the final NUL.
    const int folderBytes = int(std::max(QFile::encodeName(source).size(), QFile::encodeName(copy).size()));
    QString first;
    int firstBytes = 0;
    for (const QString &relative : relativePaths) {
        const int length = folderBytes + 1 + int(QFile::encodeName(relative).size()) + 1;
        if (length > limit && (first.isNull() || relative < first)) {
            first = relative;
            firstBytes = length;
        }
    }
    if (bytes)
        *bytes = firstBytes;
    return first;
}

QString pathPastTheLimitText(const QString &path, int bytes, int limit)
{
    return QStringLiteral("the drive holds a path too long to copy (%1 bytes in the backup, the system takes at most "
                          "%2): %3. Move that folder higher up on the drive or give its folders shorter names, then "
                          "start the update again")
        .arg(bytes)
        .arg(limit)
        .arg(path);
}

} // namespace data_backup
