// How an update ends: once its installer has run, the data is put back and
// verified, and the outcome is told as it is (updated only when the release
// is installed and the data is on the drive); a run that cannot go on is
// settled; the drive is ejected; earlier runs are finished at the start.

#include "core/update/update_engine.h"

#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "core/custody/data_custody.h"
#include "core/custody/startup_cleanup.h"
#include "core/image/release_versions.h"
#include "core/image/temp_folders.h"
#include "core/install/installer_codes.h"
#include "platform/hostpaths.h"
#include "platform/mountpoints.h"

#include <QCoreApplication>
#include <QDebug>

namespace update_flow {

namespace {

const char kExitSignature[] = "void TavikImagerUpdater::doExitWorkAndQuit(QString)";

} // namespace

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("update", text);
}

// Why an installer that ended without an error did not install the release
// the image brings, read back from the drive; empty when it did.
QString notInstalledReason(bool driveThere, const QString &changed, const QString &expected, const QString &releaseNow)
{
    if (!driveThere)
        return tr("The installer ended without an error, but the drive you confirmed is not connected now, so the "
                  "release on it cannot be read back: %1")
            .arg(changed);
    if (expected.isEmpty() || expected == QLatin1String(release_versions::kUnknown))
        return tr("The installer ended without an error, but the image does not say which release it brings, so the "
                  "release on the drive (%1) cannot be checked.")
            .arg(releaseNow);
    if (releaseNow != expected)
        return tr("The installer ended without an error, but the drive carries the release %1, not %2 from the image: "
                  "the update was not installed.")
            .arg(releaseNow, expected);
    return QString();
}

// What a run that went wrong after its installer knows.
struct FailedEnd
{
    installer::Result installer;
    QString notInstalled;  // see notInstalledReason
    bool dataOnDrive = false;
    bool backupKept = false;
    QString backupFolder;
    QString why;           // why the data is not on the drive
    QString releaseBefore;
    QString releaseNow;
    QString logLine;
};

// The failed update told once, in plain words: the installer's cause (or why
// the release is not there, or why the data is not back), what can be said
// of the drive, the next step for that cause; its own words follow for support.
Result failedResult(const FailedEnd &end)
{
    const installer::Result &ran = end.installer;
    const installer::Failure failure = installer::failure(ran.ending.exitCode, ran.ending.crashed);
    const bool installerFailed = !ran.succeeded();
    const bool installerEnded = installerFailed && ran.ending.ended;
    const QString why = end.why.isEmpty() ? tr("see the log") : end.why;
    const QString installerWhat =
        !ran.ending.ended ? ran.message
                          : failure.cause + QStringLiteral("\n\n")
                                + installer::driveAfterFailure(end.releaseBefore, end.releaseNow, ran.stepsStarted);
    const QString what = installerFailed ? installerWhat
                         : !end.notInstalled.isEmpty()
                             ? (end.dataOnDrive ? end.notInstalled
                                                : end.notInstalled + QLatin1Char(' ')
                                                      + tr("Your data could not be put back: %1").arg(why))
                             : tr("The release was installed, but your data could not be put back: %1").arg(why);
    // The cause's own next step, in the sentence "What to do next: ...".
    QString installerNext = installerEnded ? failure.next : QString();
    if (!installerNext.isEmpty())
        installerNext[0] = installerNext.at(0).toLower();
    const QString again = installerNext.isEmpty() ? tr("start the update again with this drive.") : installerNext;
    Result result;
    result.kind = end.dataOnDrive ? Result::Kind::FailedDataOnDrive : Result::Kind::FailedDataInBackup;
    result.notice = Result::Notice::Critical;
    result.message.what = data_custody::failedUpdateText(what, end.dataOnDrive, end.backupFolder, end.backupKept);
    // After a failed installer the drive's state is said in its words above;
    // a bare release line would read as if the update had half happened.
    if (!installerEnded)
        result.message.what += QStringLiteral("\n\n") + release_versions::driveReleaseLine(end.releaseNow);
    result.message.next = end.dataOnDrive ? tr("What to do next: ") + again
                          : end.backupKept
                              ? tr("What to do next: keep the backup folder named above; copy your data from it onto "
                                   "the drive, or ")
                                    + again + QLatin1Char(' ') + tr("The backup is kept aside, never overwritten.")
                              : tr("What to do next: leave the drive as it is and read the log of this run before "
                                   "anything else.");
    result.message.details = installerEnded && !failure.detail.isEmpty()
                                 ? tr("For support: the installer said: ")
                                       + QString(failure.detail).replace(QStringLiteral("\n\n"), QStringLiteral(" "))
                                       + QStringLiteral("\n\n") + end.logLine
                                 : end.logLine;
    result.summary = QStringLiteral("The update failed: %1; data on the drive: %2; backup: %3")
                         .arg(QString(installerEnded ? failure.detail + QStringLiteral(": ") + installerWhat : what)
                                  .replace(QStringLiteral("\n\n"), QStringLiteral(" "))
                                  .replace(QLatin1Char('\n'), QLatin1Char(' ')),
                              end.dataOnDrive ? QStringLiteral("yes") : QStringLiteral("no"),
                              end.backupKept ? end.backupFolder : QStringLiteral("none kept"));
    return result;
}

} // namespace

Result Engine::settleAfterInstaller(const QString &mountPath, const installer::Result &lastInstaller)
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::mainWorkerRoutine(int)");
    source.ejectMountedImage(mountPath);
    // The installer gave the drive new volumes: the physical disk must still
    // be the confirmed one, and its new identity is the one recorded.
    const std::optional<data_custody::Record> &custody = custodian.record();
    QString changed;
    drive_gate::FieldDrive rewritten;
    const bool driveThere = confirmedDriveThere(QStringLiteral("after the installer"), true, &changed, &rewritten);
    if (driveThere) {
        state->setDriveAfterInstaller(tracking.confirm(rewritten));
        if (custody && !custodian.recordDriveAfterInstaller(rewritten.identity))
            tavik_log::debug_normal(QStringLiteral("The drive's new identity could not be recorded"), signature);
    }
    FailedEnd end;
    end.installer = lastInstaller;
    end.releaseBefore = state->releases().known() ? state->releases()->onDrive : QString();
    // What the drive carries now, as its field application says; read while
    // the drive is known to be the confirmed one (putting the data back
    // leaves the release's own files as they are).
    end.releaseNow = driveThere ? release_versions::releaseOnDrive(rewritten.mainVolume)
                                : QString::fromLatin1(release_versions::kUnknown);
    if (driveThere)
        state->setReleaseNow(end.releaseNow);
    // An installer that says it succeeded has installed only what the drive
    // now carries: the release the image brings, read back from the drive.
    if (lastInstaller.succeeded()) {
        end.notInstalled = notInstalledReason(driveThere, changed,
                                              state->releases().known() ? state->releases()->inImage : QString(),
                                              end.releaseNow);
        if (!end.notInstalled.isEmpty())
            tavik_log::debug_normal(end.notInstalled, signature);
    }
    end.dataOnDrive = custody ? putDataBack() : true;
    removeTemporaries();
    const data_custody::Settlement &settled = custodian.lastSettlement();
    end.backupFolder = custody ? custody->backupFolder : QString();
    end.backupKept = custody && settled.backupKept;
    end.why = settled.why;
    end.logLine = tr("The log of this run is:\n%1").arg(tavik_log::log_file_description());

    if (lastInstaller.succeeded() && end.notInstalled.isEmpty() && end.dataOnDrive) {
        Result result;
        result.kind = Result::Kind::Updated;
        result.notice = Result::Notice::Information;
        result.message.what = data_custody::restoredText(end.backupFolder, settled.replaced.size())
                              + QStringLiteral("\n\n") + release_versions::driveReleaseLine(end.releaseNow);
        result.message.next = tr("The drive is ready: eject it, then unplug it.");
        result.message.details = end.logLine;
        result.summary = QStringLiteral("the release is installed and the data is on the drive");
        tavik_log::debug_normal(QStringLiteral(" - end"), signature);
        return result;
    }
    const Result result = failedResult(end);
    tavik_log::debug_normal(result.summary, signature);
    return result;
}

bool Engine::putDataBack()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::restoreVoqData()");
    // Only this run's backup goes back, and only onto the drive it came from:
    // the custody record names both (the settlement compares the identity).
    if (!custodian.record()) {
        tavik_log::debug_normal(QStringLiteral("Nothing restored: this run made no backup"), signature);
        return false;
    }
    const bool onDrive = custodian.restoreVoqData();
    state->setSettlement(custodian.lastSettlement());
    return onDrive;
}

void Engine::removeTemporaries()
{
    custodian.deleteTempDirectory();
}

void Engine::settleStoppedRun(const QString &path)
{
    const QString signature = QLatin1String(kExitSignature);
    // Only a run that made a backup has data to put back; what happens to the
    // backup is decided by its custody alone.
    if (custodian.record())
        putDataBack();

    // Only the image mount folder this run made is ejected and removed: rm -rf
    // is never handed anything else.
    const bool pathAllowed = path.isEmpty() || temp_folders::isMountFolderPath(path, host_paths::privateTmpFolder());
    if (!pathAllowed)
        tavik_log::debug_normal(QStringLiteral("Refused to eject or remove, not an image mount folder: ") + path,
                                signature);

    qInfo().noquote() << QStringLiteral("Checing offline eject list: ") + path;
    // Through the command runner: what hdiutil prints goes to the log, not
    // to the terminal of a command-line run.
    if (pathAllowed && !path.isEmpty())
        source.ejectMountedImage(path);

    qInfo().noquote() << QStringLiteral("Checing offline mount path used for removal: ") + path;
    if (pathAllowed) {
        const std::optional<QStringList> mounts = host_mounts::mountPoints();
        if (!path.isEmpty() && (!mounts || !host_mounts::mountPointsAtOrBelow(*mounts, path).isEmpty()))
            tavik_log::debug_normal(QStringLiteral("Left alone, a file system may still be mounted there: ") + path,
                                    signature);
        else
            tavik_command_runner::run_command_with_arguments(host_paths::tool(mac_tools::Tool::Remove),
                                                             {QStringLiteral("-rf"), path});
    }

    removeTemporaries();
    if (custodian.record() && custodian.lastSettlement().backupKept)
        tavik_log::debug_normal(QStringLiteral("The backup is kept: ") + custodian.record()->backupFolder, signature);
}

drive_eject::Outcome Engine::ejectConfirmedDrive()
{
    const ConfirmedDrive *drive = state->latestDrive();
    if (!drive)
        return drive_eject::describe(QString(), QStringLiteral("No drive was confirmed for this update."), false,
                                     QString(), true);
    return tracking.eject(*drive);
}

QString Engine::resumeEarlierRuns()
{
    // Putting a large backup back takes a while: its copy is shown.
    custodian.setObserver(front.copyObserver());
    const QString told = custodian.resumeEarlierRuns();
    custodian.setObserver(nullptr);
    return told;
}

} // namespace update_flow
