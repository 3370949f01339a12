#include "tools/update/cli_output.h"

#include "core/base/tavik_log.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace cli_output {

namespace {

bool verboseDiagnostics = false;

// How every line of the log begins, up to its time stamp.
const QString &logLineStart()
{
    static const QString start = [] {
        const QString stamp = QStringLiteral("\x01stamp\x01");
        const QString line = tavik_log::format_log_line(QStringLiteral("m"), QStringLiteral("s"), stamp);
        return line.left(line.indexOf(stamp));
    }();
    return start;
}

// Whether the message is a line the log wrote itself (qDebug quotes it).
bool isLogLine(const QString &message)
{
    const QString &start = logLineStart();
    return !start.isEmpty()
           && (message.startsWith(start) || (message.startsWith(QLatin1Char('"')) && message.midRef(1).startsWith(start)));
}

const char *typeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "debug";
    case QtInfoMsg: return "info";
    case QtWarningMsg: return "warning";
    case QtCriticalMsg: return "critical";
    case QtFatalMsg: return "fatal";
    }
    return "debug";
}

void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (verboseDiagnostics) {
        const QByteArray line = escaped(message).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    }
    // The log's own lines are in it already.
    if (!isLogLine(message))
        tavik_log::log_only(message, QStringLiteral("Qt %1").arg(QLatin1String(typeName(type))));
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

QString escaped(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = tavik_log::escape_for_log_file(line);
    return lines.join(QLatin1Char('\n'));
}

QByteArray eventLine(const QString &kind, QJsonObject fields)
{
    fields.insert(QStringLiteral("v"), kEventVersion);
    fields.insert(QStringLiteral("ts"), timestamp());
    fields.insert(QStringLiteral("event"), kind);
    const QByteArray json = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    QByteArray line;
    line.reserve(json.size() + 1);
    for (int i = 0; i < json.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(json.at(i));
        if (c == 0x7f) {
            line += "\\u007f";
        } else if (c == 0xc2 && i + 1 < json.size() && static_cast<unsigned char>(json.at(i + 1)) >= 0x80
                   && static_cast<unsigned char>(json.at(i + 1)) < 0xa0) {
            // U+0080 to U+009F in UTF-8.
            line += QByteArray("\\u00") + QByteArray::number(static_cast<unsigned char>(json.at(i + 1)), 16);
            ++i;
        } else {
            line += char(c);
        }
    }
    return line + '\n';
}

QString timestamp()
{
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

int terminal()
{
    static const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd;
}

void routeDiagnostics(bool verbose)
{
    verboseDiagnostics = verbose;
    qInstallMessageHandler(handler);
}

} // namespace cli_output
