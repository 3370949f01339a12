// The copy tool's temporaries: rsync writes each file it copies into a
// temporary beside it and renames it over the file once it is whole. A copy
// killed half way (the updater or the Mac ended without rsync's own clean-up)
// leaves the temporary on the drive; once the data is settled it is removed,
// and only a file that can be nothing else is.

#include "core/custody/data_custody.h"

#include "core/base/tavik_cleanup.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace data_custody {

namespace {

// The random ending of a temporary: mkstemp's six letters or digits.
const int kRandomLength = 6;
// The longest file name and the longest paths of the systems rsync runs on
// (a Mac, and the host of the simulated one).
const int kNameMax = 255;
const int kPathMaxes[] = {1024, 4096};

bool isRandomEnding(const char *text, int length)
{
    if (length != kRandomLength)
        return false;
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// What rsync puts between the leading dot and the random ending of the
// temporary of file, for each longest path it may run with: the name without
// a leading dot, cut to fit, without one trailing dot.
QList<QByteArray> temporaryStems(const QByteArray &file, int folderBytes)
{
    QList<QByteArray> stems;
    const QByteArray name = file.startsWith('.') ? file.mid(1) : file;
    // The folder's path with its slash, and the temporary's leading dot.
    const int taken = (folderBytes > 0 ? folderBytes + 1 : 0) + 1;
    for (const int pathMax : kPathMaxes) {
        const int room = std::min(pathMax - taken - (kRandomLength + 1), kNameMax - 1 - (kRandomLength + 1));
        if (room <= 0 || name.isEmpty())
            continue;
        const int kept = name.size() >= room ? room - 1 : int(name.size());
        const QByteArray cut = name.left(kept);
        // rsync 3 does not cut a character in two and drops one trailing dot
        // before its own; rsync 2.6.9 keeps the name as cut.
        QByteArray stem = cut;
        if (kept < name.size() && (uchar(name.at(kept)) & 0x80))
            while (!stem.isEmpty() && (uchar(stem.back()) & 0x80))
                stem.chop(1);
        if (stem.endsWith('.'))
            stem.chop(1);
        for (const QByteArray &candidate : {stem, cut})
            if (!candidate.isEmpty() && !stems.contains(candidate))
                stems << candidate;
    }
    return stems;
}

// The stem of a name of the form ".<stem>.<6 letters or digits>", or an empty one.
QByteArray stemOfTemporary(const QByteArray &name)
{
    const int length = int(name.size());
    if (length < 1 + 1 + 1 + kRandomLength || !name.startsWith('.') || name.at(length - kRandomLength - 1) != '.'
        || !isRandomEnding(name.constData() + length - kRandomLength, kRandomLength))
        return QByteArray();
    return name.mid(1, length - kRandomLength - 2);
}

struct Folder
{
    QSet<QByteArray> names;      // every entry the backup holds here
    QList<QByteArray> files;     // its regular files
    QList<QByteArray> folders;   // its real folders
};

Folder readFolder(int fd)
{
    Folder folder;
    const int copy = ::dup(fd);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return folder;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        folder.names.insert(name);
        struct stat st {};
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode))
            folder.files << name;
        else if (S_ISDIR(st.st_mode))
            folder.folders << name;
    }
    ::closedir(dir);
    return folder;
}

QList<QByteArray> entriesOf(int fd)
{
    QList<QByteArray> names;
    const int copy = ::dup(fd);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(dir);
    return names;
}

int openFolderAt(int parent, const QByteArray &name)
{
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One folder of the backup and the drive's folder of the same path.
void sweep(int backupFd, int driveFd, const QByteArray &relative, QStringList *removed)
{
    const Folder held = readFolder(backupFd);
    QHash<QByteArray, QByteArray> fileOfStem;
    for (const QByteArray &file : held.files)
        for (const QByteArray &stem : temporaryStems(file, int(relative.size())))
            fileOfStem.insert(stem, file);
    for (const QByteArray &name : entriesOf(driveFd)) {
        // A name the backup holds is the operator's, whatever it looks like.
        if (held.names.contains(name))
            continue;
        const QByteArray stem = stemOfTemporary(name);
        if (stem.isEmpty() || !fileOfStem.contains(stem))
            continue;
        if (tavik_cleanup::remove_regular_file_at(driveFd, name, QStringLiteral("data custody")))
            *removed << QFile::decodeName(relative.isEmpty() ? name : relative + '/' + name);
    }
    for (const QByteArray &name : held.folders) {
        const int backupChild = openFolderAt(backupFd, name);
        const int driveChild = backupChild >= 0 ? openFolderAt(driveFd, name) : -1;
        if (backupChild >= 0 && driveChild >= 0)
            sweep(backupChild, driveChild, relative.isEmpty() ? name : relative + '/' + name, removed);
        if (backupChild >= 0)
            ::close(backupChild);
        if (driveChild >= 0)
            ::close(driveChild);
    }
}

} // namespace

bool isCopyTemporaryOf(const QByteArray &name, const QByteArray &file, int folderBytes)
{
    const QByteArray stem = stemOfTemporary(name);
    return !stem.isEmpty() && name != file && temporaryStems(file, folderBytes).contains(stem);
}

QStringList removeCopyTemporaries(const QString &backup, const QString &mainVolume)
{
    QStringList removed;
    const int backupFd = ::open(QFile::encodeName(backup).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int driveFd = ::open(QFile::encodeName(mainVolume).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backupFd >= 0 && driveFd >= 0)
        sweep(backupFd, driveFd, QByteArray(), &removed);
    if (backupFd >= 0)
        ::close(backupFd);
    if (driveFd >= 0)
        ::close(driveFd);
    return removed;
}

} // namespace data_custody
