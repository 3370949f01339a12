#include "core/custody/access_denied.h"

#include "core/base/tavik_command_runner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>

namespace access_denied {

namespace {

// The line's end is always rsync's own error text, whatever the file's name
// holds, so each pattern is anchored there.
const QRegularExpression &olderForm()
{
    // rsync 2.6.9 (rsyserr): '<what> "<path>" failed: <strerror> (<errno>)'
    // or 'send_files failed to open "<path>": <strerror> (<errno>)'. Only
    // what the sending side does to read the source counts.
    static const QRegularExpression form(QStringLiteral(
        "(?:^|: )rsync: (?:opendir \"(.+)\" failed|send_files failed to open \"(.+)\"|link_stat \"(.+)\" failed|"
        "readlink \"(.+)\" failed|read errors mapping \"(.+)\"): Operation not permitted \\(1\\)$"));
    return form;
}

const QRegularExpression &newerForm()
{
    // openrsync: '<program>: warning|error: <path>: <what>: <strerror>',
    // the program being rsync or openrsync. Only the reading steps count.
    static const QRegularExpression form(QStringLiteral(
        "(?:^|: )(?:open)?rsync: (?:warning|error): (.+): (?:unreadable directory|open|opendir|could not stat|"
        "fts_read|read): Operation not permitted$"));
    return form;
}

QString firstCaptured(const QRegularExpressionMatch &match)
{
    for (int i = 1; i <= match.lastCapturedIndex(); ++i)
        if (!match.captured(i).isEmpty())
            return match.captured(i);
    return QString();
}

} // namespace

QString deniedPlace(const QString &errorOutput)
{
    const QStringList lines = errorOutput.split(QRegularExpression(QStringLiteral("\r?\n")));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        QRegularExpressionMatch match = olderForm().match(trimmed);
        if (!match.hasMatch())
            match = newerForm().match(trimmed);
        if (match.hasMatch())
            return QDir::cleanPath(firstCaptured(match)); // "/Volumes/TAVIK VOQ/." -> "/Volumes/TAVIK VOQ"
    }
    return QString();
}

bool accessDeniedByMacOS(const CommandResult &result)
{
    if (!result.started || !result.finished || result.timedOut || result.exitStatus != QProcess::NormalExit
        || result.exitCode == 0)
        return false;
    return !deniedPlace(result.errorOutput).isEmpty();
}

void noteUnopenedFolder(const QByteArray &folder, QByteArray *denied)
{
    if (errno == EPERM && denied->isEmpty())
        *denied = folder;
}

QString walkRefusal(const QByteArray &folder)
{
    return QStringLiteral("the folder \"%1\" could not be opened: Operation not permitted")
        .arg(QFile::decodeName(folder));
}

QString refusalDeniedPlace(const QString &refusal)
{
    // The walk's refusal is the whole text; rsync's begins with "rsync".
    static const QRegularExpression walk(
        QStringLiteral("\\Athe folder \"(.+)\" could not be opened: Operation not permitted\\z"));
    const QRegularExpressionMatch match = walk.match(refusal);
    if (match.hasMatch())
        return QDir::cleanPath(match.captured(1));
    return deniedPlace(refusal);
}

QString deniedText(const QString &place)
{
    return QStringLiteral(
               "macOS has not allowed TAVIK Imager Updater to read removable volumes, so it could not read the "
               "drive (\"%1\": Operation not permitted). Nothing was written to the drive: the backup failed "
               "before anything was.\n\n"
               "To allow it, open System Settings › Privacy & Security › Files and Folders and turn on "
               "\"Removable Volumes\" for TAVIK Imager Updater, or add TAVIK Imager Updater under System "
               "Settings › Privacy & Security › Full Disk Access (for tavik-update in a terminal, allow the "
               "terminal app instead); then start the update again.")
        .arg(place);
}

} // namespace access_denied
