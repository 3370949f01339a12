// How an update ends once its installer has run: the data is put back and
// verified, and the outcome is told as it is (updated only when the release
// is installed and the data is on the drive).

#include "core/update/update_session.h"

#include "core/image/release_versions.h"
#include "core/base/tavik_static_functions.h"

update_flow::Result UpdateSession::settleAfterInstaller(const QString &mountPath)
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
    const bool driveThere = isConfirmedDriveConnected(QStringLiteral("after the installer"), true, &changed);
    if (driveThere) {
        confirmDrive(fieldDrive.drive);
        if (custody) {
            custody->driveAfterInstaller = fieldDrive.drive.identity;
            if (!recordCustodyPhase(data_custody::Phase::InstallerEnded))
                tavik_static_functions::debug_normal(QStringLiteral("The drive's new identity could not be recorded"),
                                                     signature);
        }
    }
    // What the drive carries now, as its field application says; read while
    // the drive is known to be the confirmed one (putting the data back
    // leaves the release's own files as they are).
    const QString releaseNow = driveThere ? release_versions::releaseOnDrive(fieldDrive.drive.mainVolume)
                                          : QString::fromLatin1(release_versions::kUnknown);
    const QString releaseLine = release_versions::driveReleaseLine(releaseNow);
    // An installer that says it succeeded has installed only what the drive
    // now carries: the release the image brings, read back from the drive.
    QString notInstalled;
    if (lastInstaller.succeeded()) {
        if (!driveThere)
            notInstalled = QStringLiteral("The installer ended without an error, but the drive you confirmed is not "
                                          "connected now, so the release on it cannot be read back: %1")
                               .arg(changed);
        else if (expectedRelease.isEmpty() || expectedRelease == QLatin1String(release_versions::kUnknown))
            notInstalled = QStringLiteral("The installer ended without an error, but the image does not say which "
                                          "release it brings, so the release on the drive (%1) cannot be checked.")
                               .arg(releaseNow);
        else if (releaseNow != expectedRelease)
            notInstalled = QStringLiteral("The installer ended without an error, but the drive carries the release "
                                          "%1, not %2 from the image: the update was not installed.")
                               .arg(releaseNow, expectedRelease);
        if (!notInstalled.isEmpty())
            tavik_static_functions::debug_normal(notInstalled, signature);
    }
    const bool installed = lastInstaller.succeeded() && notInstalled.isEmpty();
    const bool dataOnDrive = custody ? restoreVoqData() : true;
    deleteTempDirectory();
    const QString backupFolder = custody ? custody->backupFolder : QString();
    const bool backupKept = custody && lastSettlement.backupKept;
    const QString logLine = QStringLiteral("The log of this run is:\n%1").arg(tavik_static_functions::log_file_description());

    update_flow::Result result;
    if (installed && dataOnDrive) {
        result.kind = update_flow::Result::Kind::Updated;
        result.notice = update_flow::Result::Notice::Information;
        result.text = data_custody::restoredText(backupFolder, lastSettlement.replaced.size()) + QStringLiteral("\n\n")
                      + releaseLine + QStringLiteral("\n\n")
                      + QStringLiteral("The drive is ready: eject it, then unplug it.") + QStringLiteral("\n\n")
                      + logLine;
        result.summary = QStringLiteral("the release is installed and the data is on the drive");
        tavik_static_functions::debug_normal(QStringLiteral(" - end"), signature);
        return result;
    }
    const QString why = lastSettlement.why.isEmpty() ? QStringLiteral("see the log") : lastSettlement.why;
    const QString what = !lastInstaller.succeeded() ? lastInstaller.message
                         : !notInstalled.isEmpty()
                             ? (dataOnDrive ? notInstalled
                                            : notInstalled + QStringLiteral(" Your data could not be put back: ") + why)
                             : QStringLiteral("The release was installed, but your data could not be put back: %1").arg(why);
    result.kind = dataOnDrive ? update_flow::Result::Kind::FailedDataOnDrive
                              : update_flow::Result::Kind::FailedDataInBackup;
    result.notice = update_flow::Result::Notice::Critical;
    const QString next = dataOnDrive  ? QStringLiteral("What to do next: start the update again with this drive.")
                         : backupKept ? QStringLiteral("What to do next: keep the backup folder named above; copy "
                                                       "your data from it onto the drive, or start the update again "
                                                       "with this drive (the backup is kept aside, never overwritten).")
                                      : QStringLiteral("What to do next: leave the drive as it is and read the log "
                                                       "of this run before anything else.");
    result.text = data_custody::failedUpdateText(what, dataOnDrive, backupFolder, backupKept) + QStringLiteral("\n\n")
                  + releaseLine + QStringLiteral("\n\n") + next + QStringLiteral("\n\n") + logLine;
    result.summary = QStringLiteral("The update failed: %1; data on the drive: %2; backup: %3")
                         .arg(QString(what).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                              dataOnDrive ? QStringLiteral("yes") : QStringLiteral("no"),
                              backupKept ? backupFolder : QStringLiteral("none kept"));
    tavik_static_functions::debug_normal(result.summary, signature);
    return result;
}
