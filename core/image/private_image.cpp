#include "core/image/private_image.h"

#include "core/base/filehasher.h"
#include "core/base/progress_text.h"
#include "core/base/regular_file.h"
#include "core/download/cache_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace private_image {

namespace {

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString folderOf(const QString &cacheFolder)
{
    return QDir::cleanPath(cacheFolder);
}

// Bytes the user may still write in folder; -1 when unknown.
qint64 roomIn(const QString &folder)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool removeEntriesOf(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    bool allGone = true;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QByteArray entry = native + '/' + QFile::encodeName(name);
        struct stat info;
        // A link goes as a link; a folder inside was not made by a copy and stays.
        if (::lstat(entry.constData(), &info) != 0 || S_ISDIR(info.st_mode) || ::unlink(entry.constData()) != 0)
            allGone = false;
    }
    return allGone;
}

} // namespace

Copy::~Copy()
{
    remove();
}

Copy::Copy(Copy &&other) noexcept
    : copyPath(std::move(other.copyPath))
    , folder(std::move(other.folder))
    , sha256(std::move(other.sha256))
    , why(std::move(other.why))
    , device(other.device)
    , inode(other.inode)
{
    other.copyPath.clear();
    other.folder.clear();
}

Copy &Copy::operator=(Copy &&other) noexcept
{
    if (this != &other) {
        remove();
        copyPath = std::move(other.copyPath);
        folder = std::move(other.folder);
        sha256 = std::move(other.sha256);
        why = std::move(other.why);
        device = other.device;
        inode = other.inode;
        other.copyPath.clear();
        other.folder.clear();
    }
    return *this;
}

bool Copy::remove(QString *problem)
{
    bool gone = true;
    if (!copyPath.isEmpty()) {
        const QByteArray native = QFile::encodeName(copyPath);
        struct stat info;
        if (::lstat(native.constData(), &info) == 0) {
            // Only the file this copy wrote: anything else in its place stays.
            if (!S_ISREG(info.st_mode) || info.st_dev != device || info.st_ino != inode) {
                gone = false;
                if (problem)
                    *problem = QStringLiteral("%1 is no longer the private copy of the image; it was left alone")
                                   .arg(copyPath);
            } else if (::unlink(native.constData()) != 0) {
                gone = false;
                if (problem)
                    *problem = QStringLiteral("%1 could not be removed: %2").arg(copyPath, errnoText());
            }
        }
        copyPath.clear();
    }
    if (!folder.isEmpty()) {
        if (::rmdir(QFile::encodeName(folder).constData()) != 0 && errno != ENOENT) {
            if (gone && problem)
                *problem = QStringLiteral("%1 could not be removed: %2").arg(folder, errnoText());
            gone = false;
        }
        folder.clear();
    }
    return gone;
}

Copy take(const QString &source, const QString &cacheFolder, const Hooks &hooks)
{
    Copy copy;
    const QString cache = folderOf(cacheFolder);
    const QString unusable = cache_folder::make_private(cache);
    if (!unusable.isEmpty()) {
        copy.why = unusable;
        return copy;
    }
    removeLeftovers(cache);

    // The one open file everything below reads: whatever is renamed over the
    // path from now on is not what is copied, hashed and attached.
    regular_file::Opened image = regular_file::open(source, regular_file::kNoLimit);
    if (!image.isOpen()) {
        copy.why = QStringLiteral("The image cannot be read: %1.").arg(image.error());
        return copy;
    }
    const qint64 room = roomIn(cache);
    if (room >= 0 && room < image.size()) {
        copy.why = QStringLiteral("There is no room in %1 for the private copy the updater checks and installs from: "
                                  "it needs %2, and %3 are free. Make room there and try again.")
                       .arg(cache, progress_text::bytes(image.size()), progress_text::bytes(room));
        return copy;
    }

    QByteArray folderTemplate = QFile::encodeName(cache + QLatin1Char('/') + folderPrefix()) + "XXXXXX";
    if (!::mkdtemp(folderTemplate.data())) {
        copy.why = QStringLiteral("A private folder for the image could not be made in %1: %2.").arg(cache, errnoText());
        return copy;
    }
    copy.folder = QFile::decodeName(folderTemplate);
    const QString target = copy.folder + QLatin1Char('/') + QFileInfo(source).fileName();
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR);
    if (out < 0) {
        copy.why = QStringLiteral("The private copy %1 could not be made: %2.").arg(target, errnoText());
        copy.remove();
        return copy;
    }
    struct stat made;
    if (::fstat(out, &made) != 0) {
        copy.why = QStringLiteral("The private copy %1 could not be made: %2.").arg(target, errnoText());
        ::close(out);
        ::unlink(QFile::encodeName(target).constData());
        copy.remove();
        return copy;
    }
    copy.copyPath = target;
    copy.device = made.st_dev;
    copy.inode = made.st_ino;
    if (hooks.opened)
        hooks.opened();

    QString failure;
    const QString digest =
        FileHasher::copyWithHash(image.fd(), out, image.size(), hooks.progress, hooks.stop, &failure);
    // Nobody writes to the copy from here on, its owner included.
    const bool sealed = !digest.isEmpty() && ::fchmod(out, S_IRUSR) == 0;
    if (!sealed && failure.isEmpty())
        failure = errnoText();
    if (::close(out) != 0 && failure.isEmpty())
        failure = QStringLiteral("writing the copy failed: ") + errnoText();
    if (digest.isEmpty() || !failure.isEmpty()) {
        copy.why = QStringLiteral("The image %1 could not be copied into %2: %3.").arg(source, copy.folder, failure);
        copy.remove();
        return copy;
    }
    copy.sha256 = digest;
    return copy;
}

void removeLeftovers(const QString &cacheFolder)
{
    const QString cache = folderOf(cacheFolder);
    if (!cache_folder::check_private(cache).isEmpty())
        return;
    const QStringList names = QDir(cache).entryList({folderPrefix() + QLatin1Char('*')},
                                                    QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString folder = cache + QLatin1Char('/') + name;
        struct stat info;
        if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        if (removeEntriesOf(folder))
            ::rmdir(QFile::encodeName(folder).constData());
    }
}

QString sealDownloaded(const QString &path, const QString &cacheFolder)
{
    const QString cache = folderOf(cacheFolder);
    const QString unusable = cache_folder::check_private(cache);
    if (!unusable.isEmpty())
        return unusable;
    if (QDir::cleanPath(QFileInfo(path).absolutePath()) != cache)
        return QStringLiteral("The downloaded image %1 is not in the download folder %2.").arg(path, cache);
    regular_file::Opened image = regular_file::open(path, regular_file::kNoLimit);
    if (!image.isOpen())
        return QStringLiteral("The downloaded image cannot be used: %1.").arg(image.error());
    struct stat info;
    if (::fstat(image.fd(), &info) != 0)
        return QStringLiteral("The downloaded image %1 cannot be used: %2.").arg(path, errnoText());
    if (info.st_uid != ::geteuid())
        return QStringLiteral("The downloaded image %1 belongs to another user, so it is not used. Remove it and "
                              "try again.").arg(path);
    if (::fchmod(image.fd(), S_IRUSR) != 0)
        return QStringLiteral("The downloaded image %1 could not be made read-only: %2.").arg(path, errnoText());
    return QString();
}

} // namespace private_image
