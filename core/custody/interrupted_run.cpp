#include "core/custody/interrupted_run.h"

#include "core/custody/data_custody.h"
#include "core/image/release_versions.h"
#include "core/install/installer_codes.h"

namespace interrupted_run {

QString text(const Run &run)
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

} // namespace interrupted_run
