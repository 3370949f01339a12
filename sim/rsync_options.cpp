#include "sim/rsync_options.h"

#include "sim/machine.h"
#include "sim/tools.h"

#include <QDir>

#include <QFile>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace macsim {

QString refusedRsyncOption(const QStringList &arguments)
{
    static const QStringList longOptions{"--archive",   "--checksum",        "--dry-run",   "--verbose",
                                         "--recursive", "--ignore-existing", "--progress",  "--extended-attributes",
                                         "--hard-links", "--sparse"};
    static const QString shortFlags = QStringLiteral("acnvrlptgoDEHS");
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-"))
            continue;
        if (argument.startsWith(QLatin1String("--"))) {
            if (!longOptions.contains(argument))
                return argument;
            continue;
        }
        for (const QChar flag : argument.mid(1))
            if (!shortFlags.contains(flag))
                return argument;
    }
    return QString();
}

QStringList hostRsyncArguments(const QStringList &arguments)
{
    QStringList result;
    bool options = true;
    for (const QString &argument : arguments) {
        if (argument == QLatin1String("--"))
            options = false;
        if (!options || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            result << argument;
        } else if (argument == QLatin1String("--extended-attributes")) {
            result << QStringLiteral("--xattrs");
        } else if (!argument.startsWith(QLatin1String("--"))) {
            QString flags = argument;
            result << flags.replace(QLatin1Char('E'), QLatin1Char('X'));
        } else {
            result << argument;
        }
    }
    return result;
}

namespace {

// A knob of the machine: a number in $TAVIK_SIM_ROOT/.macsim/NAME, or -1.
int machineKnob(const char *name)
{
    const QString root = qEnvironmentVariable("TAVIK_SIM_ROOT");
    QFile file(root + QStringLiteral("/.macsim/") + QLatin1String(name));
    if (root.isEmpty() || !file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int value = file.readAll().trimmed().toInt(&ok);
    return ok ? value : -1;
}

// The volume whose reads macOS denies (.macsim/deny-read: a volume's name or
// its mount path), as a mount path; empty when none is denied.
QString deniedVolume()
{
    const QString root = qEnvironmentVariable("TAVIK_SIM_ROOT");
    QFile file(root + QStringLiteral("/.macsim/deny-read"));
    if (root.isEmpty() || !file.open(QIODevice::ReadOnly))
        return QString();
    const QString named = QString::fromUtf8(file.readAll()).trimmed();
    if (named.isEmpty())
        return QString();
    return QDir::cleanPath(named.startsWith(QLatin1Char('/')) ? named : root + QStringLiteral("/Volumes/") + named);
}

} // namespace

QString deniedReadError(const QStringList &arguments, const QString &volume, int macos)
{
    if (volume.isEmpty())
        return QString();
    QStringList paths;
    for (const QString &argument : arguments)
        if (!argument.startsWith(QLatin1Char('-')))
            paths << argument;
    if (paths.size() < 2)
        return QString();
    paths.removeLast(); // the destination
    QString text;
    for (const QString &source : paths) {
        const QString clean = QDir::cleanPath(source);
        if (clean != volume && !clean.startsWith(volume + QLatin1Char('/')))
            continue;
        // The system refuses to list the source folder: rsync 2.6.9 reads a
        // source with a trailing slash as "<folder>/.", openrsync's walk calls
        // the folder unreadable.
        if (macos >= kCurrentMacos)
            text += QStringLiteral("rsync: warning: %1: unreadable directory: Operation not permitted\n").arg(source);
        else
            text += QStringLiteral("rsync: opendir \"%1\" failed: Operation not permitted (1)\n")
                        .arg(source.endsWith(QLatin1Char('/')) ? source + QLatin1Char('.') : source);
    }
    if (text.isEmpty() || macos >= kCurrentMacos)
        return text;
    return text + QStringLiteral("rsync error: some files could not be transferred (code 23) at "
                                 "/AppleInternal/Library/BuildRoots/rsync/rsync-55/rsync/main.c(992) "
                                 "[sender=2.6.9]\n");
}

int runRsync(const QStringList &arguments)
{
    const QString refused = refusedRsyncOption(arguments);
    if (!refused.isEmpty()) {
        printErr(QStringLiteral("rsync: %1: unknown option (not accepted by the Mac's rsync)\n").arg(refused));
        return 1;
    }
    // A volume this app may not read (privacy settings): the copy from it
    // fails at once, as a Mac's rsync does, with nothing copied.
    const QString denied = deniedVolume();
    if (!denied.isEmpty()) {
        Machine machine;
        machine.root = qEnvironmentVariable("TAVIK_SIM_ROOT");
        QString error;
        const QString text = deniedReadError(arguments, denied, machine.load(&error) ? machine.macos : kCurrentMacos);
        if (!text.isEmpty()) {
            printErr(text);
            return 23;
        }
    }
    // A slow disk: every copy starts late.
    const int delay = machineKnob("rsync-delay");
    if (delay > 0)
        ::sleep(unsigned(delay));
    // A copy that ends with an error (11, 23, 24) after it has copied what it could.
    const int fault = machineKnob("rsync-fault");
    std::vector<QByteArray> storage;
    storage.push_back(QByteArrayLiteral("rsync"));
    // A slow disk that copies at this many KiB a second.
    const int pace = machineKnob("rsync-kib-per-second");
    if (pace > 0)
        storage.push_back(QByteArrayLiteral("--bwlimit=") + QByteArray::number(pace));
    for (const QString &argument : hostRsyncArguments(arguments))
        storage.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    if (fault > 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv("/usr/bin/rsync", argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        printErr(QStringLiteral("rsync error: simulated fault (code %1)\n").arg(fault));
        return fault;
    }
    ::execv("/usr/bin/rsync", argv.data());
    printErr(QStringLiteral("rsync: cannot run /usr/bin/rsync\n"));
    return 127;
}

} // namespace macsim
