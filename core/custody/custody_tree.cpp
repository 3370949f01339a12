// Comparing a backup with the drive: first by kind and size, then by content.
// Read with the system's own calls: 100,000 small files are compared in a
// fraction of the time rsync takes to copy them.

#include "core/custody/data_custody.h"

#include <QFile>
#include <QHash>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool scanFolder(const QByteArray &absolute, const QString &relative, QHash<QString, Entry> *entries)
{
    const int fd = ::open(absolute.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent *item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        const QString name = QFile::decodeName(item->d_name);
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        Entry entry;
        entry.kind = kindOf(st.st_mode);
        if (entry.kind == EntryKind::File) {
            entry.size = qint64(st.st_size);
        } else if (entry.kind == EntryKind::Link) {
            QByteArray target(int(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlinkat(fd, item->d_name, target.data(), size_t(target.size()));
            target.resize(n > 0 ? int(n) : 0);
            entry.target = target;
        }
        entries->insert(path, entry);
        if (entry.kind == EntryKind::Folder)
            ok = scanFolder(absolute + '/' + item->d_name, path, entries) && ok;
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

} // namespace

bool scanTree(const QString &root, QHash<QString, Entry> *entries)
{
    return scanFolder(QFile::encodeName(root), QString(), entries);
}

QStringList copyDifferences(const QString &source, const QString &copy, int limit)
{
    QHash<QString, Entry> original;
    QHash<QString, Entry> copied;
    QStringList differences;
    if (!scanTree(source, &original))
        differences << QStringLiteral("%1 could not be read completely").arg(source);
    if (!scanTree(copy, &copied))
        differences << QStringLiteral("%1 could not be read completely").arg(copy);
    for (auto it = original.constBegin(); it != original.constEnd() && differences.size() < limit; ++it) {
        if (isSystemEntry(it.key()))
            continue;
        const auto found = copied.constFind(it.key());
        if (found == copied.constEnd())
            differences << QStringLiteral("missing from the copy: %1").arg(it.key());
        else if (!sameShape(it.value(), found.value()))
            differences << QStringLiteral("%1: %2 on the drive, %3 in the copy")
                               .arg(it.key(), describe(it.value()), describe(found.value()));
    }
    return differences;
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

RestoreCheck checkOnDrive(const QString &backup, const QString &mainVolume, bool stopWhenLacking)
{
    RestoreCheck check;
    QHash<QString, Entry> saved;
    QHash<QString, Entry> onDrive;
    if (!scanTree(backup, &saved) || !scanTree(mainVolume, &onDrive)) {
        // What could not be read cannot be shown to be on the drive.
        check.content = Content::Lacking;
        check.missing << QStringLiteral("(a folder could not be read completely)");
    }
    QStringList sameShapeFiles;
    for (auto it = saved.constBegin(); it != saved.constEnd(); ++it) {
        const auto found = onDrive.constFind(it.key());
        // rsync --ignore-existing copies every file whose name is not taken
        // on the drive, the system's own entries too.
        if (found == onDrive.constEnd() && it.value().kind == EntryKind::File)
            check.missingBytes += it.value().size;
        if (isSystemEntry(it.key()))
            continue;
        if (found == onDrive.constEnd()) {
            check.missing << it.key();
            continue;
        }
        const Entry &mine = it.value();
        if (!sameShape(mine, found.value()))
            check.replaced << it.key();
        else if (mine.kind == EntryKind::File)
            sameShapeFiles << it.key();
    }
    // Reading both copies of every file is most of the work: spread over the
    // processor's cores.
    if (stopWhenLacking && !check.missing.isEmpty())
        sameShapeFiles.clear();
    std::vector<char> same(size_t(sameShapeFiles.size()), 0);
    const int workers = std::max(1, std::min(QThread::idealThreadCount(), 8));
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (int i = w; i < sameShapeFiles.size(); i += workers)
                same[size_t(i)] = sameContent(backup + QLatin1Char('/') + sameShapeFiles.at(i),
                                              mainVolume + QLatin1Char('/') + sameShapeFiles.at(i));
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < sameShapeFiles.size(); ++i)
        if (!same[size_t(i)])
            check.replaced << sameShapeFiles.at(i);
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

} // namespace data_custody
