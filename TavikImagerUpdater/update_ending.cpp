// How an update ends once its installer has run: the data is put back and
// verified, and the outcome is told as it is (status 0 only when the release
// is installed and the data is on the drive).

#include "TavikImagerUpdater/tavikimagerupdater.h"

#include "TavikStaticFunctions/tavik_static_functions.h"

#include <cstdlib>

void TavikImagerUpdater::finishUpdate(const QString &mountPath)
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::mainWorkerRoutine(int)");
    if (custody && !lastInstaller.ended) {
        custody->installerCode = -1;
        if (!recordCustodyPhase(data_custody::Phase::InstallerEnded))
            tavik_static_functions::debug_normal(QStringLiteral("The end of the installer could not be recorded"),
                                                 signature);
    }
    ejectMountedImage(mountPath);
    // The installer gave the drive new volumes: the physical disk must still
    // be the confirmed one, and its new identity is the one recorded.
    QString changed;
    if (isConfirmedDriveConnected(QStringLiteral("after the installer"), true, &changed)) {
        confirmDrive(fieldDrive.drive);
        if (custody) {
            custody->driveAfterInstaller = fieldDrive.drive.identity;
            if (!recordCustodyPhase(data_custody::Phase::InstallerEnded))
                tavik_static_functions::debug_normal(QStringLiteral("The drive's new identity could not be recorded"),
                                                     signature);
        }
    }
    const bool dataOnDrive = custody ? restoreVoqData() : true;
    deleteTempDirectory();
    const QString backupFolder = custody ? custody->backupFolder : QString();
    const bool backupKept = custody && lastSettlement.backupKept;

    if (lastInstaller.succeeded() && dataOnDrive) {
        tavik_static_functions::show_information_message(
            this,
            data_custody::restoredText(backupFolder, lastSettlement.replaced.size())
                + QStringLiteral("\n\nThe log of this run is:\n%1").arg(tavik_static_functions::log_file_description()),
            4);
        tavik_static_functions::debug_normal(QStringLiteral(" - end"), signature);
        std::exit(0);
    }
    const QString what = lastInstaller.succeeded()
                             ? QStringLiteral("The release was installed, but your data could not be put back: %1")
                                   .arg(lastSettlement.why.isEmpty() ? QStringLiteral("see the log")
                                                                     : lastSettlement.why)
                             : lastInstaller.message;
    tavik_static_functions::show_critical_message(
        this, data_custody::failedUpdateText(what, dataOnDrive, backupFolder, backupKept), 4);
    tavik_static_functions::debug_normal(
        QStringLiteral("The update failed: %1; data on the drive: %2; backup: %3")
            .arg(QString(what).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                 dataOnDrive ? QStringLiteral("yes") : QStringLiteral("no"),
                 backupKept ? backupFolder : QStringLiteral("none kept")),
        signature);
    std::exit(32);
}
