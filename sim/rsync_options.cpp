#include "sim/rsync_options.h"

#include "sim/tools.h"

#include <QFile>

#include <unistd.h>

#include <vector>

namespace macsim {

QString refusedRsyncOption(const QStringList &arguments)
{
    static const QStringList longOptions{"--archive", "--checksum", "--dry-run",  "--verbose",
                                         "--recursive", "--ignore-existing", "--progress"};
    static const QString shortFlags = QStringLiteral("acnvrlptgoD");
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

int runRsync(const QStringList &arguments)
{
    const QString refused = refusedRsyncOption(arguments);
    if (!refused.isEmpty()) {
        printErr(QStringLiteral("rsync: %1: unknown option (not accepted by the Mac's rsync)\n").arg(refused));
        return 1;
    }
    std::vector<QByteArray> storage;
    storage.push_back(QByteArrayLiteral("rsync"));
    for (const QString &argument : arguments)
        storage.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    ::execv("/usr/bin/rsync", argv.data());
    printErr(QStringLiteral("rsync: cannot run /usr/bin/rsync\n"));
    return 127;
}

} // namespace macsim
