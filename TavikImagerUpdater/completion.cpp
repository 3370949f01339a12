#include "TavikImagerUpdater/data_custody.h"
#include "TavikImagerUpdater/tavikimagerupdater.h"
#include "TavikImagerUpdater/temp_folders.h"
#include "TavikStaticFunctions/tavik_static_functions.h"
#include "platform/hostpaths.h"
#include "platform/mountpoints.h"
#include "ui/maindialog.h"

#include <QDebug>
#include <QProcess>

#include <cstdlib>

namespace {

const char kExitSignature[] = "void TavikImagerUpdater::doExitWorkAndQuit(QString)";

} // namespace

void TavikImagerUpdater::doExitWorkAndQuit(QString path)
{
    const QString signature = QLatin1String(kExitSignature);
    mainDialog->setStatusText(QStringLiteral("Please Wait..."));
    mainDialog->show();
    settleStoppedRun(path);
    if (custody && lastSettlement.backupKept)
        tavik_static_functions::show_warning_message(
            this, data_custody::keptBackupWarning(custody->backupFolder, lastSettlement.why), 4);
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), signature);
    exitProcess(32);
}

void TavikImagerUpdater::settleStoppedRun(const QString &path)
{
    const QString signature = QLatin1String(kExitSignature);
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), signature);
    // Whether to put data back is asked of the drive; what happens to the
    // backup is decided by its custody alone.
    if (!isVoqDataPresent() || custody)
        restoreVoqData();

    // Only the image mount folder this run made is ejected and removed: rm -rf
    // is never handed anything else.
    const bool pathAllowed = path.isEmpty() || temp_folders::isMountFolderPath(path, host_paths::privateTmpFolder());
    if (!pathAllowed)
        tavik_static_functions::debug_normal(
            QStringLiteral("Refused to eject or remove, not an image mount folder: ") + path, signature);

    qInfo().noquote() << QStringLiteral("Checing offline eject list: ") + path;
    if (pathAllowed)
        QProcess::execute(QStringLiteral("hdiutil"), {QStringLiteral("eject"), path});

    qInfo().noquote() << QStringLiteral("Checing offline mount path used for removal: ") + path;
    if (pathAllowed) {
        const std::optional<QStringList> mounts = host_mounts::mountPoints();
        if (!path.isEmpty() && (!mounts || !host_mounts::mountPointsAtOrBelow(*mounts, path).isEmpty()))
            tavik_static_functions::debug_normal(
                QStringLiteral("Left alone, a file system may still be mounted there: ") + path, signature);
        else
            tavik_static_functions::run_command_with_arguments(QStringLiteral("rm"), {QStringLiteral("-rf"), path});
    }

    deleteTempDirectory();
    if (custody && lastSettlement.backupKept)
        tavik_static_functions::debug_normal(QStringLiteral("The backup is kept: ") + custody->backupFolder, signature);
}
