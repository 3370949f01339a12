#include "core/base/tavik_log.h"

#include "platform/buildconfig.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLogTag[] = "[TAVIK Imager Updater][";
const char kStampFormat[] = "yyyy-MMM-ddThh-mm-ss";
// Runs started within one second that each get a log of their own name.
const int kSameSecondRuns = 100;

QString &logFilePath()
{
    static QString path;
    return path;
}

// Why this run's log is not in the usual folder; empty when it is.
QString &logFolderNote()
{
    static QString note;
    return note;
}

QMutex &logFileMutex()
{
    static QMutex mutex;
    return mutex;
}

QString homeFolder()
{
    return QString::fromLocal8Bit(qgetenv("HOME"));
}

void appendToLogFile(const QString &line)
{
    const QString path = logFilePath();
    if (path.isEmpty())
        return;
    QMutexLocker locker(&logFileMutex());
    // A link placed at the log's path is not followed: the line is lost
    // rather than appended to whatever the link names.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        const QByteArray bytes = tavik_log::escape_for_log_file(line).toUtf8() + '\n';
        qint64 written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += n;
        }
    }
    ::close(fd);
}

// Empty when the folder is a real folder of this user that nobody else may
// write to; otherwise why not.
QString folderProblem(const QString &folder)
{
    struct stat info;
    if (::lstat(QFile::encodeName(QDir::cleanPath(folder)).constData(), &info) != 0)
        return QStringLiteral("it could not be made");
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a link");
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("it is not a folder");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another user");
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("other users may write to it");
    return QString();
}

// A new folder of this user's only, beside the usual one or else in the
// temporary folder; empty when none could be made.
QString makePrivateFolder(const QString &usual)
{
    for (const QString &pattern : {QDir::cleanPath(usual) + QStringLiteral("-XXXXXX"),
                                   QDir::tempPath() + QStringLiteral("/TAVIKImagerUpdater_LOGS-XXXXXX")}) {
        QByteArray name = QFile::encodeName(pattern);
        if (::mkdtemp(name.data()))
            return QFile::decodeName(name) + QLatin1Char('/');
    }
    return QString();
}

// Makes this run's log file in folder, empty and this user's only, and returns
// its name: the stamp's name, or, when a run started in the same second holds
// that one, the stamp with "-2", "-3", ... Another run's log is never written
// into. Empty, with problem set, when anything else (a link, a folder) takes
// the name.
QString claimLogFile(const QString &folder, const QString &stamp, QString *problem)
{
    const QString suffix = QStringLiteral("_Updater.log");
    for (int number = 1; number <= kSameSecondRuns; ++number) {
        const QString name = number == 1 ? stamp + suffix : QStringLiteral("%1-%2%3").arg(stamp).arg(number).arg(suffix);
        const QByteArray path = QFile::encodeName(folder + name);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        struct stat existing;
        if (errno != EEXIST || ::lstat(path.constData(), &existing) != 0 || !S_ISREG(existing.st_mode)
            || existing.st_uid != ::geteuid()) {
            *problem = QStringLiteral("something is already at %1").arg(folder + name);
            return QString();
        }
    }
    *problem = QStringLiteral("%1 runs started within one second").arg(kSameSecondRuns);
    return QString();
}

} // namespace

QString tavik_log::time_stamp()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kStampFormat));
}

QString tavik_log::line_time_stamp()
{
    return line_time_stamp(QDateTime::currentDateTime());
}

QString tavik_log::line_time_stamp(const QDateTime &moment)
{
    const int offset = moment.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
           + QStringLiteral("%1%2:%3")
                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                 .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString tavik_log::log_folder_path()
{
    return homeFolder() + QStringLiteral("/Desktop/TAVIKImagerUpdater_LOGS/");
}

void tavik_log::prepare_log_file_path()
{
    QString folder = log_folder_path();
    QDir().mkpath(folder);
    const QString stamp = time_stamp();
    QString problem = folderProblem(folder);
    QString name;
    if (problem.isEmpty()) {
        name = claimLogFile(folder, stamp, &problem);
    }
    logFolderNote().clear();
    if (!problem.isEmpty()) {
        // Nobody else may write into the folder the log goes to, nor place a
        // link where the log will be.
        const QString usual = QDir::cleanPath(folder);
        folder = makePrivateFolder(folder);
        logFolderNote() = QStringLiteral("the usual log folder %1 could not be used (%2), so this run's log is in a new "
                                         "private folder")
                              .arg(usual, problem);
        QString ignored;
        name = folder.isEmpty() ? QString() : claimLogFile(folder, stamp, &ignored);
    }
    logFilePath() = folder.isEmpty() || name.isEmpty() ? QString() : folder + name;
    if (!logFolderNote().isEmpty())
        debug_normal(logFolderNote(), QStringLiteral("static void tavik_static_functions::prepare_log_file_path()"));
    if (build_config::publisherKey().isEmpty())
        debug_normal(build_config::unverifiedBuildNotice(),
                     QStringLiteral("static void tavik_static_functions::prepare_log_file_path()"));
}

QString tavik_log::log_file_description()
{
    if (logFolderNote().isEmpty())
        return logFilePath();
    return logFilePath() + QStringLiteral("\n(") + logFolderNote() + QLatin1Char(')');
}

QString tavik_log::escape_for_log_file(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\\')
            escaped += QLatin1String("\\\\");
        else if (u == '\n')
            escaped += QLatin1String("\\n");
        else if (u == '\r')
            escaped += QLatin1String("\\r");
        else if (u == '\t')
            escaped += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            escaped += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

QString tavik_log::log_file_path()
{
    return logFilePath();
}

QString tavik_log::operation_name(const QString &signature)
{
    QString name = signature.trimmed();
    const int paren = name.indexOf(QLatin1Char('('));
    if (paren >= 0)
        name.truncate(paren);
    name = name.trimmed();
    const int space = name.lastIndexOf(QLatin1Char(' '));
    if (space >= 0)
        name = name.mid(space + 1);
    name = name.trimmed();
    name.remove(QLatin1Char('*'));
    return name.trimmed();
}

namespace {

// Each thread's run: several runs may share one log.
thread_local QString currentRunTag;

} // namespace

tavik_log::RunTag::RunTag(const QString &tag)
    : before(currentRunTag)
{
    currentRunTag = tag;
}

tavik_log::RunTag::~RunTag()
{
    currentRunTag = before;
}

QString tavik_log::format_log_line(const QString &message, const QString &signature,
                                                const QString &stamp)
{
    const QString tag = currentRunTag.isEmpty() ? QString() : QStringLiteral("[run ") + currentRunTag + QLatin1Char(']');
    if (message.trimmed().isEmpty())
        return QLatin1String(kLogTag) + stamp + QLatin1Char(']') + tag + signature;
    return QLatin1String(kLogTag) + stamp + QLatin1Char(']') + tag + QLatin1Char('[') + operation_name(signature)
           + QStringLiteral("]:-- ") + message;
}

void tavik_log::log_only(const QString &message, const QString &signature)
{
    appendToLogFile(format_log_line(message, signature, line_time_stamp()));
}

void tavik_log::debug_normal(QString message, QString signature)
{
    const QString line = format_log_line(message, signature, line_time_stamp());
    qDebug() << line;
    appendToLogFile(line);
}
