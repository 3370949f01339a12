#pragma once

// What a Mac keeps of a file besides its content (extended attributes with
// the resource fork and Finder tags, hard links, holes, modes, times), laid
// out on a volume and read back as one line per kind, for tests that follow
// the operator's data through a copy.

#include "../testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

namespace mac_metadata {

using testsupport::writeFile;

inline QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// What a Mac keeps of a file besides its content, each kind on a file of its
// own below "Survey" on the volume.
inline const char kTagged[] = "Survey/tagged.txt";
inline const char kTake[] = "Survey/take.wav";
inline const char kTakeLink[] = "Survey/take (linked).wav";
inline const char kSparse[] = "Survey/disk.img";
inline const char kPrivate[] = "Survey/private.key";
inline const char kOld[] = "Survey/2001 notes.txt";
inline const qint64 kSparseSize = 200 * 1000 * 1000;

// The system's calls for extended attributes, not following links.
inline int setAttributeAt(const char *path, const char *name, const QByteArray &value)
{
#ifdef __APPLE__
    return ::setxattr(path, name, value.constData(), size_t(value.size()), 0, XATTR_NOFOLLOW);
#else
    return ::lsetxattr(path, name, value.constData(), size_t(value.size()), 0);
#endif
}

inline ssize_t listAttributesAt(const char *path, char *names, size_t size)
{
#ifdef __APPLE__
    return ::listxattr(path, names, size, XATTR_NOFOLLOW);
#else
    return ::llistxattr(path, names, size);
#endif
}

inline ssize_t readAttributeAt(const char *path, const char *name, char *value, size_t size)
{
#ifdef __APPLE__
    return ::getxattr(path, name, value, size, 0, XATTR_NOFOLLOW);
#else
    return ::lgetxattr(path, name, value, size);
#endif
}

// Why extended attributes cannot be tested in folder, or an empty string.
inline QString attributesUnsupportedIn(const QString &folder)
{
    const QByteArray probe = QFile::encodeName(folder + "/.xattr-probe");
    const int fd = ::open(probe.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("cannot create a file in ") + folder;
    ::close(fd);
    const int set = setAttributeAt(probe.constData(), "user.tavik.probe", "1");
    const int error = errno;
    ::unlink(probe.constData());
    return set == 0 ? QString()
                    : QStringLiteral("the file system of %1 cannot hold extended attributes (%2)")
                          .arg(folder, QString::fromLocal8Bit(std::strerror(error)));
}

inline bool setAttribute(const QString &path, const char *name, const QByteArray &value)
{
    return setAttributeAt(QFile::encodeName(path).constData(), name, value) == 0;
}

// Lays out the file that carries what the item names.
inline void makeItem(const QString &volume, const QString &item)
{
    if (item == "extended attributes") {
        writeFile(volume + "/" + kTagged, "tagged survey notes");
        QVERIFY(setAttribute(volume + "/" + kTagged, "user.com.apple.metadata:_kMDItemUserTags",
                             QByteArray("bplist00\xa1\x01UGreen\n\x00\x08", 17)));
        QByteArray fork(3000, '\0');
        for (int i = 0; i < fork.size(); ++i)
            fork[i] = char(i * 7);
        QVERIFY(setAttribute(volume + "/" + kTagged, "user.com.apple.ResourceFork", fork));
        QVERIFY(setAttribute(volume + "/Survey", "user.com.apple.FinderInfo", QByteArray(32, '\x01')));
    } else if (item == "hard links") {
        writeFile(volume + "/" + kTake, "one recording, two names");
        QVERIFY(::link(QFile::encodeName(volume + "/" + kTake).constData(),
                       QFile::encodeName(volume + "/" + kTakeLink).constData())
                == 0);
    } else if (item == "sparse file") {
        QVERIFY(QDir().mkpath(volume + "/Survey"));
        QFile file(volume + "/" + kSparse);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(kSparseSize));
        QVERIFY(file.seek(kSparseSize / 2));
        QVERIFY(file.write("calibration block") == 17);
    } else if (item == "mode 0600") {
        writeFile(volume + "/" + kPrivate, "site key");
        QVERIFY(::chmod(QFile::encodeName(volume + "/" + kPrivate).constData(), 0600) == 0);
    } else if (item == "old modification time") {
        writeFile(volume + "/" + kOld, "notes of 2001");
        const utimbuf old{1000000000, 1000000000};
        QVERIFY(::utime(QFile::encodeName(volume + "/" + kOld).constData(), &old) == 0);
    } else {
        QFAIL(qPrintable("no such item: " + item));
    }
}

inline QString attributeListing(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    QByteArray names(4096, '\0');
    const ssize_t n = listAttributesAt(name.constData(), names.data(), size_t(names.size()));
    QStringList found;
    for (const QByteArray &attribute : names.left(int(qMax<ssize_t>(n, 0))).split('\0')) {
        if (attribute.isEmpty())
            continue;
        QByteArray value(65536, '\0');
        const ssize_t size = readAttributeAt(name.constData(), attribute.constData(), value.data(), size_t(value.size()));
        found << QString::fromLatin1(attribute) + "="
                     + QCryptographicHash::hash(value.left(int(qMax<ssize_t>(size, 0))), QCryptographicHash::Sha256)
                           .toHex()
                           .left(12);
    }
    found.sort();
    return found.isEmpty() ? QStringLiteral("none") : found.join(' ');
}

// The item's attribute as found below root, as one line.
inline QString itemState(const QString &root, const QString &item)
{
    struct stat st {};
    if (item == "extended attributes")
        return attributeListing(root + "/" + kTagged) + " | folder " + attributeListing(root + "/Survey")
               + " | content " + contentOf(root + "/" + kTagged);
    if (item == "hard links") {
        struct stat other {};
        if (::lstat(QFile::encodeName(root + "/" + kTake).constData(), &st) != 0
            || ::lstat(QFile::encodeName(root + "/" + kTakeLink).constData(), &other) != 0)
            return "missing";
        return QStringLiteral("%1 links, %2").arg(st.st_nlink).arg(st.st_ino == other.st_ino ? "one file" : "two files");
    }
    if (item == "sparse file") {
        if (::lstat(QFile::encodeName(root + "/" + kSparse).constData(), &st) != 0)
            return "missing";
        QFile file(root + "/" + kSparse);
        file.open(QIODevice::ReadOnly);
        file.seek(kSparseSize / 2);
        // At most 1 MiB on disk for 200 MB of file.
        return QStringLiteral("%1 bytes, %2 on disk, holds %3")
            .arg(qint64(st.st_size))
            .arg(qint64(st.st_blocks) * 512 <= 1048576 ? "at most 1 MiB" : "more than 1 MiB")
            .arg(QString::fromLatin1(file.read(17)));
    }
    const QString path = root + "/" + (item == "mode 0600" ? kPrivate : kOld);
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "missing";
    return item == "mode 0600" ? QString::number(st.st_mode & 07777, 8) : QString::number(qint64(st.st_mtime));
}

} // namespace mac_metadata
