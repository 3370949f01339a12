// macsim: a simulated Mac for the demo and the tests. Started as mount, df,
// diskutil, hdiutil, SetFile, system_profiler or rsync (links in
// $TAVIK_SIM_ROOT/bin) it behaves like that tool on the simulated machine;
// started as macsim it lays out machines and releases and changes a machine
// while the updater runs.

#include "sim/machine.h"
#include "sim/rsync_options.h"
#include "sim/scenarios.h"
#include "sim/tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

// The machine a tool works on: $TAVIK_SIM_ROOT, or the folder above the bin/
// folder that holds the link it was started through.
QString machineRoot(const QString &invokedAs)
{
    const QString fromEnvironment = qEnvironmentVariable("TAVIK_SIM_ROOT");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    QStringList candidates;
    if (invokedAs.contains(QLatin1Char('/'))) {
        candidates << QFileInfo(invokedAs).absolutePath();
    } else {
        for (const QString &folder : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
            if (QFileInfo(folder + QLatin1Char('/') + invokedAs).isSymLink())
                candidates << folder;
    }
    // The link sits in bin/ or in one of the Mac's tool folders (usr/sbin/).
    for (const QString &bin : candidates)
        for (const QString &up : {QStringLiteral("/.."), QStringLiteral("/../..")}) {
            const QString root = QDir::cleanPath(bin + up);
            if (QFileInfo::exists(root + QStringLiteral("/.macsim/state.json")))
                return root;
        }
    return QString();
}

using ToolFunction = int (*)(const QString &, const QStringList &);

// Runs a tool or command on the machine it was started for.
int onMachine(const QString &invokedAs, const QString &name, ToolFunction function, const QStringList &args)
{
    const QString root = machineRoot(invokedAs);
    if (root.isEmpty()) {
        macsim::printErr(QStringLiteral("%1: no simulated machine (set TAVIK_SIM_ROOT)\n").arg(name));
        return 1;
    }
    return function(root, args);
}

int usage()
{
    macsim::printErr(QStringLiteral(
        "usage: macsim scenario NAME ROOT [--macos 12|15|26]\n"
        "       macsim release OUTDIR [--version V] [--testing-version V] [--size BYTES]\n"
        "                             [--exit-code N] [--steps N] [--step-ms MS] [--no-rewrite] [--crash]\n"
        "                             [--base-url URL]\n"
        "       macsim manifest OUTDIR --base-url URL\n"
        "       macsim unplug [DISK] | plug | detach-volume NAME | add-volume DISK NAME\n"
        "       macsim attach-volume NAME [FS] [--internal | --startup-container] [--media NAME] [--size BYTES]\n"
        "                            [--operator-data SITE] [--serial SERIAL] [--location 0x01100000]\n"
        "       macsim diskutil-fault hang|apfs-error|none\n"
        "       macsim rewrite-drive DISK --version V\n"
        "Machine commands work on $TAVIK_SIM_ROOT.\n"));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QStringList args = application.arguments();
    const QString invokedAs = args.takeFirst();
    const QString tool = QFileInfo(invokedAs).fileName();

    const QList<QPair<QString, ToolFunction>> tools{{"mount", macsim::runMount},       {"df", macsim::runDf},
                                                   {"diskutil", macsim::runDiskutil}, {"hdiutil", macsim::runHdiutil},
                                                   {"SetFile", macsim::runSetFile},
                                                   {"system_profiler", macsim::runSystemProfiler}};
    if (tool == QLatin1String("rsync"))
        return macsim::runRsync(args);
    for (const auto &entry : tools)
        if (entry.first == tool)
            return onMachine(invokedAs, tool, entry.second, args);

    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    if (command == QLatin1String("scenario")) {
        int macos = macsim::kCurrentMacos;
        const int option = args.indexOf(QStringLiteral("--macos"));
        if (option >= 0) {
            bool ok = false;
            macos = args.value(option + 1).toInt(&ok);
            if (!ok)
                macos = 0; // refused below, with the values it takes
            args.erase(args.begin() + option, args.begin() + std::min(option + 2, int(args.size())));
        }
        if (args.size() == 2)
            return macsim::buildScenario(args.at(0), args.at(1), QCoreApplication::applicationFilePath(), macos);
    }
    if (command == QLatin1String("release"))
        return macsim::buildRelease(args);
    if (command == QLatin1String("manifest"))
        return macsim::setManifestBase(args);

    const QList<QPair<QString, ToolFunction>> machineCommands{
        {"unplug", macsim::runUnplug},
        {"plug", macsim::runPlug},
        {"attach-volume", macsim::runAttachVolume},
        {"detach-volume", macsim::runDetachVolume},
        {"add-volume", macsim::runAddVolume},
        {"rewrite-drive", macsim::runRewriteDrive},
        {"diskutil-fault", macsim::runDiskutilFault}};
    for (const auto &entry : machineCommands)
        if (entry.first == command)
            return onMachine(invokedAs, QStringLiteral("macsim"), entry.second, args);
    return usage();
}
