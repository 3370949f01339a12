#include "TavikStaticFunctions/tavik_static_functions.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace {

const char kLogTag[] = "[TAVIK Imager Updater][";
const char kStampFormat[] = "yyyy-MMM-ddThh-mm-ss";

QString &logFilePath()
{
    static QString path;
    return path;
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
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.toUtf8());
    file.write("\n");
}

} // namespace

QString tavik_static_functions::time_stamp()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kStampFormat));
}

QString tavik_static_functions::log_folder_path()
{
    return homeFolder() + QStringLiteral("/Desktop/TAVIKImagerUpdater_LOGS/");
}

void tavik_static_functions::prepare_log_file_path()
{
    const QString folder = log_folder_path();
    QDir().mkpath(folder);
    logFilePath() = folder + time_stamp() + QStringLiteral("_Updater.log");
}

QString tavik_static_functions::log_file_path()
{
    return logFilePath();
}

QString tavik_static_functions::operation_name(const QString &signature)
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

QString tavik_static_functions::format_log_line(const QString &message, const QString &signature,
                                                const QString &stamp)
{
    if (message.trimmed().isEmpty())
        return QLatin1String(kLogTag) + stamp + QLatin1Char(']') + signature;
    return QLatin1String(kLogTag) + stamp + QStringLiteral("][") + operation_name(signature)
           + QStringLiteral("]:-- ") + message;
}

void tavik_static_functions::debug_normal(QString message, QString signature)
{
    const QString line = format_log_line(message, signature, time_stamp());
    qDebug() << line;
    appendToLogFile(line);
}
