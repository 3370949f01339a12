#include "core/custody/updater_lock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updater_lock {

namespace {
const char kHeldElsewhere[] = "held by another process";

QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe (FIFO)");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}
} // namespace

QString lockFilePath()
{
    const QString home = QString::fromUtf8(qgetenv("HOME"));
    if (!home.startsWith(QLatin1Char('/')) || QDir::cleanPath(home) == QLatin1String("/"))
        return QString();
    return QDir::cleanPath(home) + QStringLiteral("/.TAVIK_IMAGER_Updater.lock");
}

Outcome acquire(const QString &path)
{
    Outcome outcome;
    outcome.path = path;
    if (path.isEmpty()) {
        outcome.reason = QStringLiteral("HOME is not set to a folder");
        return outcome;
    }
    const QByteArray name = QFile::encodeName(path);
    // Only a regular file is a lock: a link is not followed and a pipe not
    // waited on; either is told as what it is, not as another updater.
    struct stat seen;
    if (::lstat(name.constData(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
        outcome.unsafe = true;
        outcome.reason = kindOf(seen.st_mode);
        return outcome;
    }
    // Left open on purpose: the lock lasts as long as the process.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        outcome.unsafe = error == ELOOP;
        outcome.reason = outcome.unsafe ? kindOf(S_IFLNK)
                                        : QStringLiteral("cannot open %1: %2")
                                              .arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return outcome;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        outcome.unsafe = true;
        outcome.reason = kindOf(info.st_mode);
        ::close(fd);
        return outcome;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        outcome.holder = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong() : 0;
        outcome.reason = QLatin1String(kHeldElsewhere);
        ::close(fd);
        return outcome;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    outcome.held = true;
    return outcome;
}

QString refusalSummary(const Outcome &outcome)
{
    if (outcome.unsafe)
        return QStringLiteral("the lock file %1 is %2; nothing was written").arg(outcome.path, outcome.reason);
    if (outcome.reason == QLatin1String(kHeldElsewhere))
        return QStringLiteral("another updater runs; nothing was written");
    return QStringLiteral("the updater lock could not be taken (%1); nothing was written").arg(outcome.reason);
}

QString anotherRunningText(qint64 holder)
{
    return QStringLiteral("Another TAVIK updater is running%1. Only one may update the drive at a time: "
                          "finish or close the other one, then start the updater again.")
        .arg(holder > 0 ? QStringLiteral(" (process %1)").arg(holder) : QString());
}

QString unsafeLockText(const QString &path, const QString &kind)
{
    return QStringLiteral("The updater's lock file %1 is %2, not a file of the updater's own, so the updater cannot "
                          "make sure it is the only one running and does not start; nothing was written. It is not "
                          "another updater. Remove %1 (it holds nothing of value) and start the updater again.")
        .arg(path, kind);
}

QString refusalText(const Outcome &outcome)
{
    if (outcome.reason == QLatin1String(kHeldElsewhere))
        return anotherRunningText(outcome.holder);
    if (outcome.unsafe)
        return unsafeLockText(outcome.path, outcome.reason);
    return QStringLiteral("The updater cannot make sure it is the only one running (%1), so it does not start.")
        .arg(outcome.reason);
}

} // namespace updater_lock
