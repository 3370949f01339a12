// Comparing a backup with the drive: by kind, size and what a copy keeps
// besides the content (mode, time, extended attributes, hard links, the room a
// sparse file takes), then, where the answer lets a backup go, by content.
// Read with the system's own calls: 100,000 small files are compared in a
// fraction of the time rsync takes to copy them.

#include "core/custody/access_denied.h"
#include "core/custody/data_custody.h"

#include <QFile>
#include <QHash>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace data_custody {

namespace {

const size_t kBufferBytes = 1 << 16;

EntryKind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Other;
}

// The system's calls for extended attributes, not following links.
ssize_t listAttributes(const char *path, char *names, size_t size)
{
#ifdef __APPLE__
    return ::listxattr(path, names, size, XATTR_NOFOLLOW);
#else
    return ::llistxattr(path, names, size);
#endif
}

ssize_t readAttribute(const char *path, const char *name, void *value, size_t size)
{
#ifdef __APPLE__
    return ::getxattr(path, name, value, size, 0, XATTR_NOFOLLOW);
#else
    return ::lgetxattr(path, name, value, size);
#endif
}

// Names a copy is not asked to keep: on a Mac those the system writes itself
// and no copy may set (the provenance of files, System Integrity Protection's
// mark); on Linux, "system." holds the ACLs (which neither Mac rsync's -E nor
// the host's -X copies).
bool keptAttribute(const char *name)
{
#ifdef __APPLE__
    return std::strcmp(name, "com.apple.provenance") != 0 && std::strcmp(name, "com.apple.rootless") != 0;
#else
    return std::strncmp(name, "system.", 7) != 0;
#endif
}

// The entry's extended attributes, sorted by name. False when they cannot be
// read (a file system without them reads as none).
bool readAttributes(const QByteArray &path, std::vector<std::pair<QByteArray, QByteArray>> *attributes)
{
    ssize_t size = listAttributes(path.constData(), nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    if (size == 0)
        return true;
    QByteArray names;
    for (int attempt = 0; attempt < 4; ++attempt) {
        names.resize(int(size));
        size = listAttributes(path.constData(), names.data(), size_t(names.size()));
        if (size >= 0)
            break;
        if (errno != ERANGE)
            return false;
        size = listAttributes(path.constData(), nullptr, 0);
        if (size < 0)
            return false;
    }
    if (size < 0)
        return false;
    names.resize(int(size));
    for (int at = 0; at < names.size();) {
        const char *name = names.constData() + at;
        const int length = int(std::strlen(name));
        at += length + 1;
        if (length == 0 || !keptAttribute(name))
            continue;
        ssize_t valueSize = readAttribute(path.constData(), name, nullptr, 0);
        if (valueSize < 0)
            return false;
        QByteArray value(int(valueSize), '\0');
        valueSize = readAttribute(path.constData(), name, value.data(), size_t(value.size()));
        if (valueSize < 0)
            return false;
        value.resize(int(valueSize));
        attributes->emplace_back(QByteArray(name, length), value);
    }
    std::sort(attributes->begin(), attributes->end());
    return true;
}

// denied, when given, keeps the first folder the system did not let the walk
// open (macOS refusing an app the volume).
bool scanFolder(const QByteArray &absolute, const QString &relative, QHash<QString, Entry> *entries,
                bool withAttributes, QByteArray *denied = nullptr)
{
    const int fd = ::open(absolute.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (denied)
            access_denied::noteUnopenedFolder(absolute, denied);
        return false;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    QByteArray child = absolute + '/';
    const int stem = child.size();
    while (const dirent *item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        child.resize(stem);
        child.append(item->d_name);
        const QString name = QFile::decodeName(item->d_name);
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        Entry entry;
        entry.kind = kindOf(st.st_mode);
        entry.mode = quint32(st.st_mode & 07777);
        entry.modified = qint64(st.st_mtime);
        entry.links = quint64(st.st_nlink);
        entry.device = quint64(st.st_dev);
        entry.inode = quint64(st.st_ino);
        if (entry.kind == EntryKind::File) {
            entry.size = qint64(st.st_size);
            entry.allocated = qint64(st.st_blocks) * 512;
        } else if (entry.kind == EntryKind::Link) {
            QByteArray target(int(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlinkat(fd, item->d_name, target.data(), size_t(target.size()));
            target.resize(n > 0 ? int(n) : 0);
            entry.target = target;
        }
        if (withAttributes && (entry.kind == EntryKind::File || entry.kind == EntryKind::Folder))
            entry.attributesUnreadable = !readAttributes(child, &entry.attributes);
        const bool folder = entry.kind == EntryKind::Folder;
        entries->insert(path, std::move(entry));
        if (folder)
            ok = scanFolder(child, path, entries, withAttributes, denied) && ok;
    }
    ::closedir(dir);
    return ok;
}

QString describe(const Entry &entry)
{
    switch (entry.kind) {
    case EntryKind::File: return QStringLiteral("file of %1 bytes").arg(entry.size);
    case EntryKind::Folder: return QStringLiteral("folder");
    case EntryKind::Link: return QStringLiteral("link to %1").arg(QString::fromUtf8(entry.target));
    case EntryKind::Other: return QStringLiteral("special file");
    }
    return QString();
}

bool sameShape(const Entry &a, const Entry &b)
{
    if (a.kind != b.kind)
        return false;
    if (a.kind == EntryKind::File)
        return a.size == b.size;
    if (a.kind == EntryKind::Link)
        return a.target == b.target;
    return true;
}

QString attributeNames(const Entry &entry)
{
    if (entry.attributesUnreadable)
        return QStringLiteral("unreadable");
    if (entry.attributes.empty())
        return QStringLiteral("none");
    QStringList names;
    for (const auto &attribute : entry.attributes)
        names << QString::fromUtf8(attribute.first);
    return names.join(QStringLiteral(", "));
}

QString amountOnDisk(qint64 bytes)
{
    if (bytes >= 1048576)
        return QStringLiteral("%1 MiB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
    return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0, 0, 'f', 0);
}

// Compares the files of the list in both trees, spread over the processor's
// cores: reading both copies of every file is most of that work. The files
// that differ, in the list's order.
QStringList filesWithOtherContent(const QString &a, const QString &b, const QStringList &files)
{
    std::vector<char> same(size_t(files.size()), 0);
    const int workers = std::max(1, std::min(QThread::idealThreadCount(), 8));
    std::vector<std::thread> threads;
    for (int w = 0; w < workers && w < files.size(); ++w)
        threads.emplace_back([&, w] {
            for (int i = w; i < files.size(); i += workers)
                same[size_t(i)] = sameContent(a + QLatin1Char('/') + files.at(i), b + QLatin1Char('/') + files.at(i));
        });
    for (std::thread &thread : threads)
        thread.join();
    QStringList differing;
    for (int i = 0; i < files.size(); ++i)
        if (!same[size_t(i)])
            differing << files.at(i);
    return differing;
}

} // namespace

bool scanTree(const QString &root, QHash<QString, Entry> *entries)
{
    return scanFolder(QFile::encodeName(root), QString(), entries, true);
}

TreeScan scanTreeOnce(const QString &root)
{
    TreeScan scan;
    scan.complete = scanTree(root, &scan.entries);
    return scan;
}

TreeScan scanWithoutAttributes(const QString &root)
{
    TreeScan scan;
    scan.complete = scanFolder(QFile::encodeName(root), QString(), &scan.entries, false, &scan.deniedFolder);
    return scan;
}

namespace {

// Reads the extended attributes of the scan's files and folders that are not
// the system's own; with only, of those whose entry in only has some.
void addAttributes(const QString &root, TreeScan *scan, const QHash<QString, Entry> *only = nullptr)
{
    const QByteArray base = QFile::encodeName(root) + '/';
    QByteArray path;
    for (auto it = scan->entries.begin(); it != scan->entries.end(); ++it) {
        if ((it->kind != EntryKind::File && it->kind != EntryKind::Folder) || isSystemEntry(it.key()))
            continue;
        if (only) {
            const auto other = only->constFind(it.key());
            if (other == only->constEnd() || (other->attributes.empty() && !other->attributesUnreadable))
                continue;
        }
        path = base + QFile::encodeName(it.key());
        it->attributes.clear();
        it->attributesUnreadable = !readAttributes(path, &it->attributes);
    }
}

} // namespace

QHash<QString, QString> linkPartners(const QHash<QString, Entry> &entries)
{
    QHash<QPair<quint64, quint64>, QString> first;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it->kind != EntryKind::File || it->links < 2)
            continue;
        QString &name = first[qMakePair(it->device, it->inode)];
        if (name.isEmpty() || it.key() < name)
            name = it.key();
    }
    QHash<QString, QString> partners;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        if (it->kind == EntryKind::File && it->links >= 2)
            partners.insert(it.key(), first.value(qMakePair(it->device, it->inode)));
    return partners;
}

QStringList entryDifferences(const QString &path, const Entry &original, const Entry &copy,
                             const QHash<QString, QString> &originalPartners,
                             const QHash<QString, QString> &copyPartners, const QString &where,
                             const QString &there)
{
    QStringList lost;
    if (!sameShape(original, copy)) {
        lost << QStringLiteral("%1 %2, %3 %4").arg(describe(original), where, describe(copy), there);
        return lost;
    }
    if (original.kind != EntryKind::File && original.kind != EntryKind::Folder)
        return lost;
    if (original.mode != copy.mode)
        lost << QStringLiteral("mode %1 %2, %3 %4")
                    .arg(QString::number(original.mode, 8).rightJustified(4, QLatin1Char('0')), where,
                         QString::number(copy.mode, 8).rightJustified(4, QLatin1Char('0')), there);
    if (original.modified != copy.modified)
        lost << QStringLiteral("modified at %1 %2, at %3 %4")
                    .arg(QDateTime::fromSecsSinceEpoch(original.modified, Qt::UTC).toString(Qt::ISODate), where,
                         QDateTime::fromSecsSinceEpoch(copy.modified, Qt::UTC).toString(Qt::ISODate), there);
    // Every attribute of the original, with its value, must be on the copy.
    QStringList changed;
    bool attributeLost = original.attributesUnreadable || copy.attributesUnreadable;
    for (const auto &attribute : original.attributes) {
        const auto found = std::lower_bound(copy.attributes.begin(), copy.attributes.end(), attribute,
                                            [](const auto &a, const auto &b) { return a.first < b.first; });
        if (found == copy.attributes.end() || found->first != attribute.first)
            attributeLost = true;
        else if (found->second != attribute.second)
            changed << QString::fromUtf8(attribute.first);
    }
    if (attributeLost || !changed.isEmpty())
        lost << QStringLiteral("extended attributes %1 %2, %3 %4%5")
                    .arg(attributeNames(original), where, attributeNames(copy), there,
                         changed.isEmpty() ? QString()
                                           : QStringLiteral(" (other values: %1)").arg(changed.join(QStringLiteral(", "))));
    if (original.kind == EntryKind::File) {
        const QString shares = originalPartners.value(path, path);
        const QString copyShares = copyPartners.value(path, path);
        if (shares != copyShares || original.links != copy.links) {
            const auto sharing = [&](const QString &first, quint64 links) {
                return links < 2 ? QStringLiteral("1 link")
                                 : QStringLiteral("%1 links, data first named %2").arg(links).arg(first);
            };
            lost << QStringLiteral("%1 %2, %3 %4")
                        .arg(sharing(shares, original.links), where, sharing(copyShares, copy.links), there);
        }
        // A sparse file copied in full can fill the disk it lands on.
        if (copy.allocated > original.allocated + original.allocated / 16 + 65536)
            lost << QStringLiteral("takes %1 on disk %2, %3 %4")
                        .arg(amountOnDisk(original.allocated), where, amountOnDisk(copy.allocated), there);
    }
    return lost;
}

QStringList copyDifferences(const QString &source, const QString &copy, int limit)
{
    return copyDifferences(source, scanWithoutAttributes(source), copy, limit);
}

QStringList copyDifferences(const QString &source, TreeScan sourceScan, const QString &copy, int limit)
{
    TreeScan original = std::move(sourceScan);
    TreeScan copied;
    // The source's extended attributes and the copy's walk side by side; the
    // copy's attributes only where the source has some (what the copy has on
    // top is no loss).
    std::thread reader([&] { copied = scanWithoutAttributes(copy); });
    addAttributes(source, &original);
    reader.join();
    addAttributes(copy, &copied, &original.entries);
    QStringList differences;
    if (!original.complete)
        differences << QStringLiteral("%1 could not be read completely").arg(source);
    if (!copied.complete)
        differences << QStringLiteral("%1 could not be read completely").arg(copy);
    const QHash<QString, QString> originalPartners = linkPartners(original.entries);
    const QHash<QString, QString> copyPartners = linkPartners(copied.entries);
    QStringList paths = original.entries.keys();
    std::sort(paths.begin(), paths.end());
    const QString where = QStringLiteral("on the drive");
    const QString there = QStringLiteral("in the copy");
    for (const QString &path : paths) {
        if (differences.size() >= limit)
            break;
        if (isSystemEntry(path))
            continue;
        const auto found = copied.entries.constFind(path);
        if (found == copied.entries.constEnd()) {
            differences << QStringLiteral("missing from the copy: %1").arg(path);
            continue;
        }
        const QStringList lost = entryDifferences(path, original.entries.value(path), found.value(),
                                                  originalPartners, copyPartners, where, there);
        if (!lost.isEmpty())
            differences << path + QStringLiteral(": ") + lost.join(QStringLiteral("; "));
    }
    return differences.mid(0, limit);
}

bool sameContent(const QString &a, const QString &b)
{
    const int fa = ::open(QFile::encodeName(a).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0)
        return false;
    const int fb = ::open(QFile::encodeName(b).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    static thread_local std::vector<char> bufferA(kBufferBytes);
    static thread_local std::vector<char> bufferB(kBufferBytes + 1);
    bool same = true;
    for (;;) {
        const ssize_t na = ::read(fa, bufferA.data(), kBufferBytes);
        if (na < 0) {
            same = false;
            break;
        }
        // b is asked for one byte more than a gave: a regular file gives less
        // than asked only at its end, so a small file takes one read each.
        ssize_t nb = 0;
        const ssize_t want = na < ssize_t(kBufferBytes) ? na + 1 : na;
        while (nb < na) {
            const ssize_t n = ::read(fb, bufferB.data() + nb, size_t(want - nb));
            if (n <= 0)
                break;
            nb += n;
        }
        if (nb != na || std::memcmp(bufferA.data(), bufferB.data(), size_t(na)) != 0) {
            same = false;
            break;
        }
        if (na < ssize_t(kBufferBytes)) {
            // a has ended; b gave no more than a did, so has b, unless a
            // read of nothing from a needs b's end confirmed.
            if (na == 0) {
                char extra = 0;
                same = ::read(fb, &extra, 1) == 0;
            }
            break;
        }
    }
    ::close(fa);
    ::close(fb);
    return same;
}

namespace {

RestoreCheck compareScans(const QString &backup, const QString &mainVolume, const TreeScan &saved,
                          const TreeScan &onDrive, bool stopWhenLacking)
{
    RestoreCheck check;
    if (!saved.complete || !onDrive.complete) {
        // What could not be read cannot be shown to be on the drive.
        check.content = Content::Lacking;
        check.missing << QStringLiteral("(a folder could not be read completely)");
    }
    QStringList sameShapeFiles;
    for (auto it = saved.entries.constBegin(); it != saved.entries.constEnd(); ++it) {
        const auto found = onDrive.entries.constFind(it.key());
        // rsync --ignore-existing copies every file whose name is not taken
        // on the drive, the system's own entries too.
        if (found == onDrive.entries.constEnd() && it.value().kind == EntryKind::File)
            check.missingBytes += it.value().size;
        if (isSystemEntry(it.key()))
            continue;
        if (found == onDrive.entries.constEnd()) {
            check.missing << it.key();
            continue;
        }
        const Entry &mine = it.value();
        if (!sameShape(mine, found.value()))
            check.replaced << it.key();
        else if (mine.kind == EntryKind::File)
            sameShapeFiles << it.key();
    }
    if (!(stopWhenLacking && !check.missing.isEmpty()))
        check.replaced << filesWithOtherContent(backup, mainVolume, sameShapeFiles);
    check.missing.sort();
    check.replaced.sort();
    if (!check.missing.isEmpty())
        check.content = Content::Lacking;
    else if (!check.replaced.isEmpty())
        check.content = Content::Replaced;
    else
        check.content = Content::Complete;
    return check;
}

} // namespace

RestoreCheck checkOnDrive(const QString &backup, const QString &mainVolume, bool stopWhenLacking)
{
    TreeScan saved;
    TreeScan onDrive;
    std::thread reader([&] { onDrive = scanWithoutAttributes(mainVolume); });
    saved = scanWithoutAttributes(backup);
    reader.join();
    return compareScans(backup, mainVolume, saved, onDrive, stopWhenLacking);
}

RestoreCheck checkBeforeRestore(const QString &backup, const QString &mainVolume, TreeScan *backupScan,
                                TreeScan *driveScan, bool backupRead)
{
    // Kinds and sizes decide here; extended attributes are read after the copy.
    if (backupRead) {
        *driveScan = scanWithoutAttributes(mainVolume);
    } else {
        std::thread reader([&] { *driveScan = scanWithoutAttributes(mainVolume); });
        *backupScan = scanWithoutAttributes(backup);
        reader.join();
    }
    return compareScans(backup, mainVolume, *backupScan, *driveScan, true);
}

RestoreCheck checkRestored(const QString &backup, const QString &mainVolume, TreeScan backupScan,
                           const TreeScan &driveBefore)
{
    RestoreCheck check;
    // The backup's extended attributes and the drive as it is now, side by
    // side; then the drive's attributes where the backup has some.
    TreeScan saved = std::move(backupScan);
    TreeScan onDrive;
    std::thread reader([&] { onDrive = scanWithoutAttributes(mainVolume); });
    addAttributes(backup, &saved);
    reader.join();
    addAttributes(mainVolume, &onDrive, &saved.entries);
    if (!saved.complete || !onDrive.complete)
        check.missing << QStringLiteral("(a folder could not be read completely)");
    const QHash<QString, QString> savedPartners = linkPartners(saved.entries);
    const QHash<QString, QString> drivePartners = linkPartners(onDrive.entries);
    const QString where = QStringLiteral("in the backup");
    const QString there = QStringLiteral("on the drive");
    QStringList releaseFiles; // on the drive before the copy, same kind and size
    QStringList putBack;      // files the copy wrote
    for (auto it = saved.entries.constBegin(); it != saved.entries.constEnd(); ++it) {
        const QString &path = it.key();
        if (isSystemEntry(path))
            continue;
        const auto found = onDrive.entries.constFind(path);
        if (found == onDrive.entries.constEnd()) {
            check.missing << path;
            continue;
        }
        const Entry &mine = it.value();
        if (driveBefore.entries.contains(path)) {
            // The release's own entry: it wins, and only its content is compared.
            if (!sameShape(mine, found.value()))
                check.replaced << path;
            else if (mine.kind == EntryKind::File)
                releaseFiles << path;
            continue;
        }
        const QStringList lost =
            entryDifferences(path, mine, found.value(), savedPartners, drivePartners, where, there);
        if (!lost.isEmpty())
            check.notKept << path + QStringLiteral(": ") + lost.join(QStringLiteral("; "));
        else if (mine.kind == EntryKind::File)
            putBack << path;
    }
    check.replaced << filesWithOtherContent(backup, mainVolume, releaseFiles);
    // The backup goes only once every file is found on the drive byte for byte.
    if (check.missing.isEmpty() && check.notKept.isEmpty() && check.replaced.isEmpty()) {
        for (const QString &path : filesWithOtherContent(backup, mainVolume, putBack))
            check.notKept << path + QStringLiteral(": other content on the drive");
    }
    check.missing.sort();
    check.replaced.sort();
    check.notKept.sort();
    if (!check.missing.isEmpty() || !check.notKept.isEmpty())
        check.content = Content::Lacking;
    else if (!check.replaced.isEmpty())
        check.content = Content::Replaced;
    else
        check.content = Content::Complete;
    return check;
}

} // namespace data_custody
