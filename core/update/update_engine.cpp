// The update itself: find the drive, obtain and check the image, back up the
// drive's data, run the image's installer against the drive, and end.

#include "core/update/update_engine.h"

#include "core/base/progress_text.h"
#include "core/base/regular_file.h"

#include "core/custody/access_denied.h"
#include "core/disk/drive_search.h"
#include "core/image/mounted_image.h"
#include "core/image/release_versions.h"
#include "core/update/update_session.h"
#include "core/base/tavik_static_functions.h"
#include "core/download/download_item.h"
#include "core/download/release_download.h"
#include "core/download/manifest_signature.h"
#include "core/download/manifest_validator.h"
#include "platform/hostpaths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>

namespace update_flow {

namespace {

const char kSignature[] = "void TavikImagerUpdater::mainWorkerRoutine(int)";

void log(const QString &message)
{
    tavik_static_functions::debug_normal(message, QLatin1String(kSignature));
}

} // namespace

const char *kindName(Result::Kind kind)
{
    switch (kind) {
    case Result::Kind::Updated: return "updated";
    case Result::Kind::Declined: return "declined";
    case Result::Kind::Refused: return "refused";
    case Result::Kind::FailedDataOnDrive: return "failed-data-on-drive";
    case Result::Kind::FailedDataInBackup: return "failed-data-in-backup";
    }
    return "refused";
}

Engine::Engine(UpdateSession &session, FrontEnd &frontEnd)
    : session(session)
    , front(frontEnd)
{
}

Result Engine::backToStart(MountedImage *image, const QString &summary)
{
    // The chooser comes back only once the image is gone: a Cancel pressed
    // at once must not leave it attached.
    if (image)
        image->eject();
    front.idle();
    Result result;
    result.kind = Result::Kind::Refused;
    result.backToStart = true;
    result.summary = summary;
    return result;
}

Result Engine::stop(MountedImage *image, Result::Kind kind, const QString &summary)
{
    front.status(Phase::Ending, QLatin1String(progress_text::kPleaseWait));
    // Before the installer started the drive was never written: whatever
    // happens to a copy made so far, its data is where it was.
    const bool driveWritten =
        session.custody && session.custody->phase >= data_custody::Phase::InstallerStarted;
    session.settleStoppedRun(image ? image->release() : QString());
    Result result;
    result.kind = kind;
    result.summary = summary;
    if (session.custody && session.lastSettlement.backupKept) {
        result.notice = Result::Notice::Warning;
        if (driveWritten) {
            result.kind = Result::Kind::FailedDataInBackup;
            result.text = data_custody::keptBackupWarning(session.custody->backupFolder, session.lastSettlement.why);
        } else {
            result.text = data_custody::keptCopyOfUntouchedDriveText(session.custody->backupFolder,
                                                                     session.lastSettlement.why);
        }
    }
    return result;
}

Result Engine::stopped(MountedImage *image)
{
    log(QStringLiteral("Stopped on request before the installer started; nothing was written"));
    return backToStart(image, QStringLiteral("stopped on request; nothing was written"));
}

Result Engine::stopTelling(const QString &text, MountedImage *image, Result::Kind kind, const QString &summary)
{
    Result result = stop(image, kind, summary);
    result.text = result.text.isEmpty() ? text : text + QStringLiteral("\n\n") + result.text;
    if (result.notice == Result::Notice::None)
        result.notice = Result::Notice::Warning;
    return result;
}

Result Engine::stopAfterBackup(MountedImage &image, const QString &text, const QString &summary)
{
    // The image goes before the data is settled.
    image.eject();
    return stopTelling(text, nullptr, Result::Kind::Refused, summary);
}

Result Engine::stoppedAfterBackup(MountedImage &image)
{
    image.eject();
    log(QStringLiteral("Stopped on request before the installer started; nothing was written"));
    return stop(nullptr, Result::Kind::Refused, QStringLiteral("stopped on request; nothing was written"));
}

bool Engine::findDrive(drive_gate::Verdict *found, Result *ended)
{
    for (int look = 1;; ++look) {
        if (look > 1) {
            front.status(Phase::Drive, QStringLiteral("Looking for the TAVIK drive again..."));
            log(QStringLiteral("Looking for the drive again (look %1)").arg(look));
        }
        // Each look reads the disks anew: the drive gate decides on what is
        // connected now.
        session.mountedVolumePaths = session.getMountedVolumePaths();
        const bool listed = !session.mountedVolumePaths.isEmpty();
        const drive_gate::Verdict verdict = listed ? session.checkFieldDrive() : drive_gate::Verdict();
        session.voqDriveNode = verdict.drive.node;
        const drive_search::Finding finding = drive_search::classify(listed, verdict);
        if (finding == drive_search::Finding::Usable) {
            *found = verdict;
            return true;
        }
        const drive_search::Message message = drive_search::message(finding, verdict.reason, front.canLookAgain());
        if (finding != drive_search::Finding::NoVolumes)
            log(QStringLiteral("No usable drive: ") + verdict.reason);
        log(QStringLiteral("Disks the updater saw: ")
            + (verdict.seen.isEmpty() ? QStringLiteral("none") : verdict.seen.join(QStringLiteral("; "))));
        if (front.lookAgain(message.titleKey, message.warning, message.text))
            continue;
        *ended = stop(nullptr, Result::Kind::Refused, message.summary);
        return false;
    }
}

DownloadOutcome downloadRelease(bool testingBuild, FrontEnd &front)
{
    // The one download, whoever shows it: the front end only watches.
    release_download download(testingBuild);
    download.setObserver(front.downloadObserver());
    return download.run();
}

QString olderReleaseText(const QString &older, const QString &onDrive)
{
    return QStringLiteral("Install the older release %1 over %2?\n\nThe drive carries release %2; the image brings "
                          "the older release %1. Go back to an older release only when you were asked to; otherwise "
                          "keep the drive as it is.")
        .arg(older, onDrive);
}

void Engine::takeSignedRelease(bool testingBuild)
{
    // The release list the download used was admitted and kept in the
    // download cache: its entry gives the release and its notes.
    // Read as every release list is: a regular file only, within its limit.
    const std::optional<QByteArray> list =
        regular_file::read(host_paths::downloadCacheFolder() + QLatin1String(download_item::kManifestName),
                           manifest_signature::kManifestLimit, nullptr);
    if (!list)
        return;
    const manifest_validator::Checked checked = manifest_validator::validate(*list);
    const manifest_validator::Entry *entry = checked.manifest
        ? checked.manifest->entry(testingBuild ? manifest_validator::Channel::Testing : manifest_validator::Channel::Stable)
        : nullptr;
    if (!entry)
        return;
    session.signedRelease = entry->version;
    session.releaseNotes = entry->notes;
}

Result Engine::run(const Request &request)
{
    return inRun([this, &request] { return steps(request); });
}

Result Engine::restoreKeptBackup(const QString &folder, const QString &disk)
{
    return inRun([this, &folder, &disk] { return restoreSteps(folder, disk); });
}

Result Engine::inRun(const std::function<Result()> &work)
{
    // The session asks and tells through this engine's front end, which also
    // shows the backup's and the restore's copies, for this run only.
    struct Lending
    {
        UpdateSession &session;
        FrontEnd *before;
        ~Lending()
        {
            session.copyObserver = nullptr;
            session.frontEnd = before;
        }
    } lending{session, session.frontEnd};
    session.frontEnd = &front;
    session.copyObserver = front.copyObserver();
    const Result result = work();
    log(QStringLiteral("Result: %1: %2").arg(QLatin1String(kindName(result.kind)), result.summary));
    return result;
}

Result Engine::restoreSteps(const QString &folder, const QString &disk)
{
    log(QStringLiteral(" - restore of the kept backup ") + folder);
    auto refused = [this](const QString &text, const QString &summary) {
        log(QStringLiteral("Restore refused: ") + summary);
        Result result;
        result.kind = Result::Kind::Refused;
        result.notice = Result::Notice::Warning;
        result.text = text;
        result.summary = summary;
        return result;
    };
    // Only a backup of the updater's own goes back, and it is let go only
    // once it is verified on the drive.
    QString why;
    const QString backup = data_custody::keptBackupFolder(folder, data_custody::usableBackupFolder(), &why);
    if (backup.isEmpty())
        return refused(QStringLiteral("%1\n\nNothing was written. Name a backup folder the updater kept: "
                                      "%2/VOQ or a dated VOQ-... folder beside it.")
                           .arg(why, tavik_static_functions::backup_folder_path()),
                       QStringLiteral("not a kept backup: ") + why);

    drive_gate::Verdict verdict;
    {
        Result ended;
        if (!findDrive(&verdict, &ended))
            return ended;
    }
    if (verdict.drive.diskName() != disk)
        return refused(QStringLiteral("The drive found is %1 (%2), not %3. Nothing was written.")
                           .arg(verdict.drive.diskName(), verdict.drive.describe(), disk),
                       QStringLiteral("--drive %1 does not name the drive found (%2); nothing was written")
                           .arg(disk, verdict.drive.diskName()));

    QString recordError;
    const std::optional<data_custody::Record> kept =
        data_custody::readRecord(data_custody::recordPathOf(backup), &recordError);
    const QString from = kept ? QStringLiteral("It was backed up from the drive %1 (run %2).")
                                    .arg(kept->driveDescription, kept->run)
                              : QStringLiteral("Which drive it was backed up from is not recorded.");
    if (!front.ask(Question::ConfirmUpdate,
                   QStringLiteral("The data kept in\n%1\nwill be copied back onto the TAVIK drive %2.\n\n%3\n\n%4\n\n"
                                  "Files the drive has already stay as they are. The backup is removed only once every "
                                  "file of it is verified on the drive.\n\nGo on?")
                       .arg(backup, verdict.drive.describe(), from,
                            release_versions::driveReleaseLine(release_versions::releaseOnDrive(verdict.drive.mainVolume))),
                   &verdict.drive)) {
        log(QStringLiteral("The operator did not confirm; nothing was written"));
        Result result;
        result.kind = Result::Kind::Declined;
        result.summary = QStringLiteral("not confirmed; nothing was written");
        return result;
    }
    // From here on the drive is the one the operator saw, and the backup is
    // held as this run's.
    session.confirmDrive(verdict.drive);
    data_custody::Record record = kept ? *kept : data_custody::Record();
    if (!kept)
        record.run = data_custody::runName(QDateTime::currentDateTime(), QCoreApplication::applicationPid());
    record.phase = data_custody::Phase::InstallerEnded;
    record.drive = verdict.drive.identity;
    record.driveDescription = verdict.drive.describe();
    record.backupFolder = backup;
    session.custody = record;
    QString changed;
    if (!session.isConfirmedDriveConnected(QStringLiteral("before the restore"), false, &changed))
        return refused(UpdateSession::driveChangedText(changed, false), QStringLiteral("the drive changed: ") + changed);

    front.status(Phase::Restore, QStringLiteral("Putting the drive's data back..."));
    const bool onDrive = session.restoreVoqData();
    session.deleteTempDirectory();
    Result result;
    if (onDrive) {
        result.kind = Result::Kind::Updated;
        result.notice = Result::Notice::Information;
        result.text = session.lastSettlement.backupKept
                          ? QStringLiteral("The data is back on the drive. %1 files the drive holds in another "
                                           "version are kept in:\n%2")
                                .arg(session.lastSettlement.replaced.size())
                                .arg(backup)
                          : QStringLiteral("The data is back on the drive and verified; the backup %1 was removed.")
                                .arg(backup);
        result.summary = QStringLiteral("the kept backup is back on the drive");
        return result;
    }
    result.kind = Result::Kind::FailedDataInBackup;
    result.notice = Result::Notice::Critical;
    result.text = data_custody::keptBackupWarning(backup, session.lastSettlement.why);
    result.summary = QStringLiteral("the kept backup could not be put back: ") + session.lastSettlement.why;
    return result;
}

Result Engine::steps(const Request &request)
{
    log(QStringLiteral(" - start"));
    log(QStringLiteral("Update type: %1%2")
            .arg(request.offline ? QStringLiteral("from a file") : QStringLiteral("online"),
                 request.testingBuild ? QStringLiteral(", testing build") : QString()));
    session.testingChannel = request.testingBuild;
    session.signedRelease.clear();
    session.releaseNotes.clear();
    drive_gate::Verdict verdict;
    Result ended;
    if (!findDrive(&verdict, &ended))
        return ended;
    const drive_gate::DriveIdentity &identity = verdict.drive.identity;
    log(QStringLiteral("Drive %1: %2, main volume \"%3\"; %4 bytes, volume UUID %5, partition UUID %6, disk UUID %7")
            .arg(session.voqDriveNode, verdict.drive.describe(), verdict.drive.mainVolume)
            .arg(identity.diskBytes)
            .arg(identity.volumeUuid, identity.partitionUuid, identity.diskUuid));
    QCoreApplication::processEvents();
    if (front.stopRequested())
        return stopped(nullptr);

    QString imagePath;
    // The file attached: the private copy of an image picked by the operator,
    // or the downloaded image in the private cache.
    QString attachPath;
    // The private copy goes when the run ends, however it ends, after the
    // image was ejected.
    struct DropImageCopy
    {
        UpdateSession &session;
        ~DropImageCopy() { session.dropImageCopy(); }
    } dropImageCopy{session};
    if (!obtainImage(request, &imagePath, &attachPath, &ended))
        return ended;
    session.ejectAttachedCopiesOfImage(attachPath);
    // From here on the image goes on every path that does not hand it on.
    MountedImage image(session, session.mountDmgImage(attachPath));
    const QString &mountPath = image.path();
    qInfo() << "Source DMG mount path pre processing: " << mountPath;

    if (!session.checkSourceImage(mountPath))
        return backToStart(&image, QStringLiteral("the image was refused; nothing was written"));
    if (request.offline && mountPath.isEmpty()) {
        Result result;
        result.notice = Result::Notice::Warning;
        result.text = QStringLiteral("Warning") + QStringLiteral(": Error - MT.") + QString::number(50001);
        result.summary = QStringLiteral("the image could not be mounted; nothing was written");
        return result;
    }
    if (front.stopRequested())
        return stopped(&image);

    if (!confirmUpdate(verdict.drive, image, imagePath, &ended) || !backUp(image, &ended))
        return ended;
    return startInstaller(image);
}

bool Engine::obtainImage(const Request &request, QString *imagePath, QString *attachPath, Result *ended)
{
    if (!request.offline) {
        front.status(Phase::Download, QStringLiteral("Downloading files..."));
        const DownloadOutcome fetched = downloadRelease(request.testingBuild, front);
        if (!fetched.done) {
            *ended = backToStart(nullptr, fetched.cancelled ? QStringLiteral("the download was cancelled; nothing was written")
                                          : fetched.failure.isEmpty() ? QStringLiteral("the download failed")
                                                                      : fetched.failure);
            return false;
        }
        front.status(Phase::Image, QStringLiteral("Mounting downloaded dmg..."));
        *imagePath = fetched.path;
        const QString unsafe = session.sealDownloadedImage(*imagePath);
        if (!unsafe.isEmpty()) {
            front.tell(Result::Notice::Warning, unsafe + QStringLiteral("\n\nNothing was written to the drive."));
            *ended = backToStart(nullptr, QStringLiteral("the downloaded image is not safe to use; nothing was written"));
            return false;
        }
        *attachPath = *imagePath;
        takeSignedRelease(request.testingBuild);
    } else {
        *imagePath = request.imagePath.isEmpty() ? front.pickImage() : request.imagePath;
        if (imagePath->isEmpty()) {
            *ended = backToStart(nullptr, QStringLiteral("no image was chosen; nothing was written"));
            return false;
        }
        log(QStringLiteral("Update from the file ") + *imagePath);
        const bool accepted = session.confirmImageOrigin(*imagePath, attachPath);
        if (!accepted && front.stopRequested()) {
            *ended = stopped(nullptr);
            return false;
        }
        if (!accepted) {
            *ended = backToStart(nullptr, session.imageCopy.made()
                                              ? QStringLiteral("the image of unknown origin was not accepted; nothing was written")
                                              : QStringLiteral("the image could not be copied and checked; nothing was written"));
            return false;
        }
    }
    if (front.stopRequested()) {
        *ended = stopped(nullptr);
        return false;
    }
    return true;
}

bool Engine::confirmUpdate(const drive_gate::FieldDrive &found, MountedImage &image, const QString &imagePath,
                           Result *ended)
{
    // The download can take long: the operator confirms the drive connected
    // now, and that drive must be the one found at the start.
    const drive_gate::Verdict current = session.checkFieldDrive();
    const drive_gate::SameDrive stillThere =
        drive_gate::compareDrives(found, current, false, QStringLiteral("the drive found when the update started"));
    if (!stillThere.same) {
        log(QStringLiteral("Identity check before the confirmation: ") + stillThere.reason);
        front.tell(Result::Notice::Warning, UpdateSession::driveChangedText(stillThere.reason, false));
        *ended = backToStart(&image, QStringLiteral("the drive changed: ") + stillThere.reason);
        return false;
    }

    // The operator sees which drive will be erased, and with what, before
    // anything is written.
    const QString releaseNow = release_versions::releaseOnDrive(current.drive.mainVolume);
    const QString releaseNext = release_versions::releaseInImage(image.path(), imagePath);
    log(QStringLiteral("Release on the drive: %1; release in the image: %2").arg(releaseNow, releaseNext));
    if (!session.signedRelease.isEmpty() && session.signedRelease != releaseNext)
        log(QStringLiteral("The signed release list names this image as release %1").arg(session.signedRelease));
    // An older release never goes on silently: it is a question of its own,
    // and a no goes back to the start with nothing written.
    const std::optional<int> order = release_versions::compareReleases(releaseNext, releaseNow);
    if (order && *order < 0) {
        log(QStringLiteral("The image brings an older release (%1) than the drive carries (%2)").arg(releaseNext, releaseNow));
        const bool older = front.ask(Question::OlderRelease, olderReleaseText(releaseNext, releaseNow), &current.drive);
        log(older ? QStringLiteral("The operator chose to install the older release")
                  : QStringLiteral("The operator did not choose the older release; nothing was written"));
        if (!older) {
            *ended = backToStart(&image, QStringLiteral("the older release %1 was not installed over %2; nothing was "
                                                        "written")
                                             .arg(releaseNext, releaseNow));
            return false;
        }
    }
    if (!front.ask(Question::ConfirmUpdate,
                   UpdateSession::confirmationText(current.drive, imagePath, releaseNow, releaseNext,
                                                   session.releaseNotes),
                   &current.drive)) {
        log(QStringLiteral("The operator did not confirm; nothing was written"));
        image.eject();
        Result result;
        result.kind = Result::Kind::Declined;
        result.summary = QStringLiteral("not confirmed; nothing was written");
        *ended = result;
        return false;
    }
    log(QStringLiteral("The operator confirmed the update of ") + current.drive.describe());
    session.expectedRelease = releaseNext;
    session.releaseBefore = releaseNow;
    if (front.stopRequested()) {
        *ended = stopped(&image);
        return false;
    }

    session.custodyImagePath = imagePath;
    // From here on the drive is the one the operator saw: a Mac gives the
    // next drive plugged in the same number and mount path, so each use of
    // the drive compares its identity first.
    session.confirmDrive(current.drive);
    return true;
}

bool Engine::backUp(MountedImage &image, Result *ended)
{
    QString changed;
    if (!session.isConfirmedDriveConnected(QStringLiteral("before the backup"), false, &changed)) {
        front.tell(Result::Notice::Warning, UpdateSession::driveChangedText(changed, false));
        *ended = backToStart(&image, QStringLiteral("the drive changed: ") + changed);
        return false;
    }

    front.status(Phase::Backup, QStringLiteral("Backing up the drive's data..."));
    if (!session.backUpVoqData()) {
        // A copy that does not match the drive may be a copy of another drive
        // plugged in under the same name while it ran: that is said as such.
        QString gone;
        if (!session.isConfirmedDriveConnected(QStringLiteral("after the backup"), false, &gone)) {
            *ended = stopAfterBackup(image, UpdateSession::driveChangedText(gone, false),
                                     QStringLiteral("the drive changed during the backup: ") + gone);
            return false;
        }
        // When macOS did not let the copy read the drive, the cause and where
        // to allow it stand beside the copy's error.
        const QString denied = access_denied::refusalDeniedPlace(session.backupRefusal);
        const QString why = denied.isEmpty() ? session.backupRefusal
                                             : session.backupRefusal + QStringLiteral("\n\n")
                                                   + access_denied::deniedText(denied);
        if (!denied.isEmpty())
            log(QStringLiteral("macOS did not let the backup read ") + denied);
        const QString text =
            QStringLiteral("The drive's data could not be backed up into %1, so the drive was not changed.\n\n"
                           "Why: %2\n\n%3\n\nWhat to do next: put right what is named above, then start the "
                           "update again.\n\nDetails are in the log: %4")
                .arg(tavik_static_functions::backup_folder_path(), why,
                     release_versions::driveReleaseLine(
                         release_versions::releaseOnDrive(session.confirmedDrive().mainVolume)),
                     tavik_static_functions::log_file_description());
        *ended = stopAfterBackup(image, text, QStringLiteral("the backup failed: ") + session.backupRefusal);
        return false;
    }
    if (front.stopRequested()) {
        *ended = stoppedAfterBackup(image);
        return false;
    }

    // The backup can take long: the installer only runs on the drive whose
    // data were backed up.
    if (!session.isConfirmedDriveConnected(QStringLiteral("after the backup"), false, &changed)) {
        *ended = stopAfterBackup(image, UpdateSession::driveChangedText(changed, true),
                                 QStringLiteral("the drive changed: ") + changed);
        return false;
    }
    return true;
}

Result Engine::startInstaller(MountedImage &image)
{
    front.status(Phase::Installer, QStringLiteral("Installing Update to Destination Media..."));
    // The confirmed drive may have come back under another number: the
    // installer gets the number it has at the last look, taken right before
    // the process starts, and the record says the drive may be erased before
    // it is.
    QString diskName;
    const installer::LastCheck lastCheck = [this, &diskName](QString *reason) {
        if (front.stopRequested()) {
            *reason = QStringLiteral("The update was stopped on request before the installer started.");
            return false;
        }
        if (!session.isConfirmedDriveNow(diskName, reason))
            return false;
        if (session.custody && !session.recordCustodyPhase(data_custody::Phase::InstallerStarted)) {
            *reason = QStringLiteral("The backup could not be recorded, so the drive was not changed.");
            return false;
        }
        return true;
    };
    // The disk named in the installer's command is the one the identity
    // check saw last; the last check refuses when it has changed since.
    session.voqDriveNode = session.fieldDrive.drive.node;
    diskName = UpdateSession::destinationDiskName(session.voqDriveNode);
    const installer::Result installed =
        session.doImageRestore(image.path(), QStringLiteral("launcher100.sh"), diskName, lastCheck);
    if (!installed.started)
        return stopAfterBackup(image, UpdateSession::driveChangedText(installed.refusal, true),
                               QStringLiteral("the installer was not started: ") + installed.refusal);
    front.status(Phase::Restore, QStringLiteral("Putting the drive's data back..."));
    return session.settleAfterInstaller(image.release(), installed);
}

} // namespace update_flow
