#include "sim/rsync_options.h"

#include "sim/tools.h"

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

} // namespace

int runRsync(const QStringList &arguments)
{
    const QString refused = refusedRsyncOption(arguments);
    if (!refused.isEmpty()) {
        printErr(QStringLiteral("rsync: %1: unknown option (not accepted by the Mac's rsync)\n").arg(refused));
        return 1;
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
