#include "core/custody/updater_lock.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace updater_lock {

namespace {
const char kHeldElsewhere[] = "held by another process";
}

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
    if (path.isEmpty()) {
        outcome.reason = QStringLiteral("HOME is not set to a folder");
        return outcome;
    }
    // Left open on purpose: the lock lasts as long as the process.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        outcome.reason = QStringLiteral("cannot open ") + path;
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

QString anotherRunningText(qint64 holder)
{
    return QStringLiteral("Another TAVIK updater is running%1. Only one may update the drive at a time: "
                          "finish or close the other one, then start the updater again.")
        .arg(holder > 0 ? QStringLiteral(" (process %1)").arg(holder) : QString());
}

QString refusalText(const Outcome &outcome)
{
    if (outcome.reason == QLatin1String(kHeldElsewhere))
        return anotherRunningText(outcome.holder);
    return QStringLiteral("The updater cannot make sure it is the only one running (%1), so it does not start.")
        .arg(outcome.reason);
}

} // namespace updater_lock
