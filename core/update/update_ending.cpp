// How an update ends once its installer has run: the data is put back and
// verified, and the outcome is told as it is (updated only when the release
// is installed and the data is on the drive).

#include "core/update/update_session.h"
#include "core/update/update_ending.h"

#include "core/custody/data_custody.h"
#include "core/image/release_versions.h"
#include "core/base/tavik_log.h"
#include "core/install/installer_codes.h"

namespace update_ending {

QString interruptedRunText(const InterruptedRun &run)
{
    using data_custody::Phase;
    const Phase phase = Phase(run.phase);
    QString text = QStringLiteral("An earlier update was interrupted before it had ended (run %1, drive %2).")
                       .arg(run.run, run.drive.isEmpty() ? QStringLiteral("not recorded") : run.drive);
    // How far it got.
    bool mayBePartlyWritten = false;
    switch (phase) {
    case Phase::BackingUp:
    case Phase::BackedUp:
        text += QStringLiteral(" It stopped before the installer started: the drive was not erased.");
        break;
    case Phase::InstallerStarted:
        text += QStringLiteral(" It stopped while the installer was rewriting the drive, so the drive may be partly "
                               "rewritten.");
        mayBePartlyWritten = true;
        break;
    case Phase::InstallerEnded:
        if (run.installerCode == 0 && !run.installerCrashed) {
            text += QStringLiteral(" The installer had finished without an error.");
        } else {
            text += QStringLiteral(" The installer had failed: ")
                    + installer::failure(run.installerCode, run.installerCrashed).cause;
            mayBePartlyWritten = true;
        }
        break;
    case Phase::Restored:
        text += QStringLiteral(" The installer had finished and the data was back on the drive.");
        break;
    }
    // What the drive carries now.
    const bool releaseKnown = !run.releaseNow.isEmpty() && run.releaseNow != QLatin1String(release_versions::kUnknown);
    if (!run.driveConnected)
        text += QStringLiteral("\n\nThe drive is not connected now, so the release on it cannot be read.");
    else if (releaseKnown)
        text += QStringLiteral("\n\nThe drive carries the release %1 now (read back from the drive).").arg(run.releaseNow);
    else
        text += QStringLiteral("\n\nThe release on the drive cannot be read back: the drive may be partly rewritten.");
    const bool notTheImagesRelease = phase >= Phase::InstallerStarted && !run.imageRelease.isEmpty()
                                     && releaseKnown && run.releaseNow != run.imageRelease;
    if (run.driveConnected && (!releaseKnown || notTheImagesRelease))
        mayBePartlyWritten = mayBePartlyWritten || phase >= Phase::InstallerStarted;
    // Where the data is.
    const QString where = run.putBack ? QStringLiteral("was put back onto the drive")
                                      : QStringLiteral("is on the drive");
    if (run.dataOnDrive && !run.backupKept)
        text += QStringLiteral("\n\nThe data of an interrupted update (run %1) %2 %3, verified file by file; the "
                               "backup was removed.")
                    .arg(run.run, where, run.drive);
    else if (run.dataOnDrive)
        text += QStringLiteral("\n\nThe data of an interrupted update (run %1) %2 %3; %4 files the release replaced "
                               "are kept in:\n%5")
                    .arg(run.run, where, run.drive)
                    .arg(run.replacedCount)
                    .arg(run.backupFolder);
    else
        text += QStringLiteral("\n\nThe data of an interrupted update (run %1, drive %2) is not back on the drive%3. "
                               "It is kept in:\n%4")
                    .arg(run.run, run.drive,
                         run.why.isEmpty() ? QString() : QStringLiteral(" (") + run.why + QLatin1Char(')'),
                         run.backupFolder);
    // What to do next.
    QString next;
    if (!run.dataOnDrive && !run.driveConnected)
        next = QStringLiteral("connect the drive and start the updater again: it puts the data back first. ")
               + data_custody::restoreAdvice(run.backupFolder);
    else if (!run.dataOnDrive)
        next = QStringLiteral("keep the backup folder named above. ") + data_custody::restoreAdvice(run.backupFolder);
    else if (mayBePartlyWritten)
        next = QStringLiteral("start the update again with this drive before it goes back into the field (its data "
                              "is backed up again first).");
    else if (phase < Phase::InstallerStarted)
        next = QStringLiteral("nothing: the drive is as it was. Start the update again when you are ready.");
    else
        next = QStringLiteral("nothing: the drive is ready. Eject it before you unplug it.");
    return text + QStringLiteral("\n\nWhat to do next: ") + next;
}

} // namespace update_ending

update_flow::Result UpdateSession::settleAfterInstaller(const QString &mountPath, const installer::Result &lastInstaller)
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::mainWorkerRoutine(int)");
    if (custody && !lastInstaller.ending.ended) {
        custody->installerCode = -1;
        if (!recordCustodyPhase(data_custody::Phase::InstallerEnded))
            tavik_log::debug_normal(QStringLiteral("The end of the installer could not be recorded"),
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
                tavik_log::debug_normal(QStringLiteral("The drive's new identity could not be recorded"),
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
            tavik_log::debug_normal(notInstalled, signature);
    }
    const bool installed = lastInstaller.succeeded() && notInstalled.isEmpty();
    const bool dataOnDrive = custody ? restoreVoqData() : true;
    deleteTempDirectory();
    const QString backupFolder = custody ? custody->backupFolder : QString();
    const bool backupKept = custody && lastSettlement.backupKept;
    const QString logLine = QStringLiteral("The log of this run is:\n%1").arg(tavik_log::log_file_description());

    update_flow::Result result;
    if (installed && dataOnDrive) {
        result.kind = update_flow::Result::Kind::Updated;
        result.notice = update_flow::Result::Notice::Information;
        result.text = data_custody::restoredText(backupFolder, lastSettlement.replaced.size()) + QStringLiteral("\n\n")
                      + releaseLine + QStringLiteral("\n\n")
                      + QStringLiteral("The drive is ready: eject it, then unplug it.") + QStringLiteral("\n\n")
                      + logLine;
        result.summary = QStringLiteral("the release is installed and the data is on the drive");
        tavik_log::debug_normal(QStringLiteral(" - end"), signature);
        return result;
    }
    const QString why = lastSettlement.why.isEmpty() ? QStringLiteral("see the log") : lastSettlement.why;
    // A failed installer is told once, in plain words: its cause, what can be
    // said of the drive, and the next step for that cause; its own words
    // follow for support.
    const installer::Failure failure = installer::failure(lastInstaller.ending.exitCode, lastInstaller.ending.crashed);
    const bool installerFailed = !lastInstaller.succeeded();
    const QString installerWhat =
        !lastInstaller.ending.ended ? lastInstaller.message
                             : failure.cause + QStringLiteral("\n\n")
                                   + installer::driveAfterFailure(releaseBefore, releaseNow,
                                                                              lastInstaller.stepsStarted);
    const QString what = installerFailed ? installerWhat
                         : !notInstalled.isEmpty()
                             ? (dataOnDrive ? notInstalled
                                            : notInstalled + QStringLiteral(" Your data could not be put back: ") + why)
                             : QStringLiteral("The release was installed, but your data could not be put back: %1").arg(why);
    result.kind = dataOnDrive ? update_flow::Result::Kind::FailedDataOnDrive
                              : update_flow::Result::Kind::FailedDataInBackup;
    result.notice = update_flow::Result::Notice::Critical;
    // The cause's own next step, in the sentence "What to do next: ...".
    QString installerNext = installerFailed && lastInstaller.ending.ended ? failure.next : QString();
    if (!installerNext.isEmpty())
        installerNext[0] = installerNext.at(0).toLower();
    const QString next = dataOnDrive  ? QStringLiteral("What to do next: ")
                                           + (installerNext.isEmpty()
                                                  ? QStringLiteral("start the update again with this drive.")
                                                  : installerNext)
                         : backupKept ? QStringLiteral("What to do next: keep the backup folder named above; copy "
                                                       "your data from it onto the drive, or ")
                                           + (installerNext.isEmpty()
                                                  ? QStringLiteral("start the update again with this drive.")
                                                  : installerNext)
                                           + QStringLiteral(" The backup is kept aside, never overwritten.")
                                      : QStringLiteral("What to do next: leave the drive as it is and read the log "
                                                       "of this run before anything else.");
    // After a failed installer the drive's state is said in its words above;
    // a bare release line would read as if the update had half happened.
    const QString stateLine = installerFailed && lastInstaller.ending.ended ? QString() : releaseLine + QStringLiteral("\n\n");
    const QString details = installerFailed && lastInstaller.ending.ended && !failure.detail.isEmpty()
                                ? QStringLiteral("For support: the installer said: ") + QString(failure.detail).replace(QStringLiteral("\n\n"), QStringLiteral(" ")) + QStringLiteral("\n\n")
                                : QString();
    result.text = data_custody::failedUpdateText(what, dataOnDrive, backupFolder, backupKept) + QStringLiteral("\n\n")
                  + stateLine + next + QStringLiteral("\n\n") + details + logLine;
    result.summary = QStringLiteral("The update failed: %1; data on the drive: %2; backup: %3")
                         .arg(QString(installerFailed && lastInstaller.ending.ended
                                          ? failure.detail + QStringLiteral(": ") + installerWhat
                                          : what)
                                  .replace(QStringLiteral("\n\n"), QStringLiteral(" "))
                                  .replace(QLatin1Char('\n'), QLatin1Char(' ')),
                              dataOnDrive ? QStringLiteral("yes") : QStringLiteral("no"),
                              backupKept ? backupFolder : QStringLiteral("none kept"));
    tavik_log::debug_normal(result.summary, signature);
    return result;
}
