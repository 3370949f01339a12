#include "core/base/regular_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace regular_file {

namespace {

// What lies at a path that is not a regular file, for the operator.
QString kindProblem(const QString &path, mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("%1 is a link, which the updater does not follow: put the file itself there").arg(path);
    if (S_ISFIFO(mode))
        return QStringLiteral("%1 is a named pipe (FIFO), not a file: remove it and put the file itself there")
            .arg(path);
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("%1 is a device, not a file: remove it and put the file itself there").arg(path);
    if (S_ISDIR(mode))
        return QStringLiteral("%1 is a folder, not a file").arg(path);
    if (S_ISSOCK(mode))
        return QStringLiteral("%1 is a socket, not a file: remove it and put the file itself there").arg(path);
    return QStringLiteral("%1 is not a regular file").arg(path);
}

QString sizeProblem(const QString &path, qint64 size, qint64 limit)
{
    return QStringLiteral("%1 is larger than %2 bytes (%3 bytes), too large for what it should hold; it was not read")
        .arg(path)
        .arg(limit)
        .arg(size);
}

QString errnoProblem(const QString &path, int error)
{
    if (error == ENOENT)
        return QStringLiteral("%1 does not exist").arg(path);
    return QStringLiteral("%1 cannot be opened: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

Opened::~Opened()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

Opened::Opened(Opened &&other) noexcept
    : descriptor(other.descriptor)
    , bytes(other.bytes)
    , why(std::move(other.why))
    , nothing(other.nothing)
{
    other.descriptor = -1;
}

Opened &Opened::operator=(Opened &&other) noexcept
{
    if (this != &other) {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = other.descriptor;
        bytes = other.bytes;
        why = std::move(other.why);
        nothing = other.nothing;
        other.descriptor = -1;
    }
    return *this;
}

int Opened::take()
{
    const int fd = descriptor;
    descriptor = -1;
    return fd;
}

Opened open(const QString &path, qint64 limit)
{
    Opened opened;
    const QByteArray name = QFile::encodeName(path);
    // A look first, so that a device is never opened (opening one may act on it).
    struct stat seen;
    if (::lstat(name.constData(), &seen) != 0) {
        opened.nothing = errno == ENOENT;
        opened.why = errnoProblem(path, errno);
        return opened;
    }
    if (!S_ISREG(seen.st_mode)) {
        opened.why = kindProblem(path, seen.st_mode);
        return opened;
    }
    // The name may have been given to something else since: the open neither
    // follows a link nor waits for a pipe's writer, and what it opened is
    // judged again.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        opened.nothing = error == ENOENT;
        opened.why = error == ELOOP ? kindProblem(path, S_IFLNK) : errnoProblem(path, error);
        return opened;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        opened.why = errnoProblem(path, errno);
        ::close(fd);
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        opened.why = kindProblem(path, info.st_mode);
        ::close(fd);
        return opened;
    }
    if (limit >= 0 && info.st_size > limit) {
        opened.why = sizeProblem(path, qint64(info.st_size), limit);
        ::close(fd);
        return opened;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        opened.why = errnoProblem(path, errno);
        ::close(fd);
        return opened;
    }
    opened.descriptor = fd;
    opened.bytes = qint64(info.st_size);
    return opened;
}

std::optional<QByteArray> read(const QString &path, qint64 limit, QString *error, bool *absent)
{
    Opened file = open(path, limit);
    if (absent)
        *absent = file.absent();
    if (!file.isOpen()) {
        if (error)
            *error = file.error();
        return std::nullopt;
    }
    // Read to the limit and one byte more: a file that grew since it was
    // looked at is refused as well.
    const qint64 most = limit >= 0 ? limit + 1 : file.size() + 1;
    QByteArray content;
    content.reserve(int(qMin<qint64>(file.size() + 1, most)));
    char buffer[65536];
    while (content.size() < most) {
        const ssize_t count = ::read(file.fd(), buffer, size_t(qMin<qint64>(qint64(sizeof buffer), most - content.size())));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            if (error)
                *error = QStringLiteral("%1 could not be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return std::nullopt;
        }
        if (count == 0)
            break;
        content.append(buffer, int(count));
    }
    if (limit >= 0 && content.size() > limit) {
        if (error)
            *error = sizeProblem(path, content.size(), limit);
        return std::nullopt;
    }
    return content;
}

} // namespace regular_file
