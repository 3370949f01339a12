// The update itself: find the drive, obtain and check the image, back up the
// drive's data, run the image's installer against the drive, and end.

#include "core/update/update_engine.h"

#include "core/base/progress_text.h"
#include "core/base/regular_file.h"

#include "core/base/progress_text.h"
#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "core/custody/access_denied.h"
#include "core/disk/drive_search.h"
#include "core/download/download_item.h"
#include "core/download/manifest_signature.h"
#include "core/download/manifest_validator.h"
#include "core/download/release_download.h"
#include "core/image/mounted_image.h"
#include "core/image/release_versions.h"
#include "core/image/temp_folders.h"
#include "core/update/update_texts.h"
#include "platform/hostpaths.h"
#include "platform/mountpoints.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace update_flow {

namespace {

const char kSignature[] = "void TavikImagerUpdater::mainWorkerRoutine(int)";

void log(const QString &message)
{
    tavik_log::debug_normal(message, QLatin1String(kSignature));
}

} // namespace

QString Message::text() const
{
    QStringList parts;
    for (const QString *part : {&what, &next, &details})
        if (!part->isEmpty())
            parts << *part;
    return parts.join(QStringLiteral("\n\n"));
}

Message Message::after(const QString &first) const
{
    Message message = *this;
    message.what = what.isEmpty() ? first : first + QStringLiteral("\n\n") + what;
    return message;
}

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

Engine::Engine(FrontEnd &frontEnd)
    : front(frontEnd)
    , custodian(tracking)
    , state(std::make_unique<RunState>())
{
}

Engine::~Engine() = default;

ConfirmedDrive Engine::confirmDrive(const drive_gate::FieldDrive &drive)
{
    const ConfirmedDrive confirmed = tracking.confirm(drive);
    // A drive confirmed once is the run's for good: a new confirmation
    // outside a run starts a run's knowledge of its own.
    if (!state->setConfirmed(confirmed)) {
        state = std::make_unique<RunState>(state->tag());
        state->setConfirmed(confirmed);
    }
    return confirmed;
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
    const std::optional<data_custody::Record> &custody = custodian.record();
    const bool driveWritten = custody && custody->phase >= data_custody::Phase::InstallerStarted;
    settleStoppedRun(image ? image->release() : QString());
    Result result;
    result.kind = kind;
    result.summary = summary;
    if (custody && custodian.lastSettlement().backupKept) {
        result.notice = Result::Notice::Warning;
        if (driveWritten) {
            result.kind = Result::Kind::FailedDataInBackup;
            result.message.what = data_custody::keptBackupWarning(custody->backupFolder, custodian.lastSettlement().why);
        } else {
            result.message.what = data_custody::keptCopyOfUntouchedDriveText(custody->backupFolder,
                                                                     custodian.lastSettlement().why);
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
    result.message = result.message.after(text);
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
        const QStringList volumes = tracking.queries().getMountedVolumePaths();
        const bool listed = !volumes.isEmpty();
        const drive_gate::Verdict verdict = listed ? tracking.look() : drive_gate::Verdict();
        const drive_search::Finding finding = drive_search::classify(listed, verdict);
        if (finding == drive_search::Finding::Usable) {
            *found = verdict;
            state->setMountedVolumes(volumes);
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

void Engine::signedReleaseOfDownload(bool testingBuild, ObtainedImage *image)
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
    image->signedRelease = entry->version;
    image->releaseNotes = entry->notes;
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
    // One run's knowledge from nothing; its name tags every line it logs.
    const QString tag = data_custody::runName(QDateTime::currentDateTime(), QCoreApplication::applicationPid());
    state = std::make_unique<RunState>(tag);
    const tavik_log::RunTag tagged(tag);
    // The copies of the drive's data are shown by this engine's front end,
    // for this run only; the private copy of an image goes when it ends,
    // however it ends, after the image was ejected.
    struct Ending
    {
        Engine &engine;
        ~Ending()
        {
            engine.custodian.setObserver(nullptr);
            QString problem;
            if (!engine.imageCopy.remove(&problem))
                tavik_log::debug_normal(problem, QStringLiteral("void UpdateSession::dropImageCopy()"));
        }
    } ending{*this};
    custodian.setObserver(front.copyObserver());
    const Result result = work();
    log(QStringLiteral("Result: %1: %2").arg(QLatin1String(kindName(result.kind)), result.summary));
    return result;
}

Result Engine::restoreSteps(const QString &folder, const QString &disk)
{
    log(QStringLiteral(" - restore of the kept backup ") + folder);
    auto refused = [](const QString &text, const QString &summary) {
        log(QStringLiteral("Restore refused: ") + summary);
        Result result;
        result.kind = Result::Kind::Refused;
        result.notice = Result::Notice::Warning;
        result.message.what = text;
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
                           .arg(why, tavik_cleanup::backup_folder_path()),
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
    if (!front.ask(Question::ConfirmUpdate, update_texts::restoreQuestion(backup, verdict.drive, kept ? &*kept : nullptr),
                   &verdict.drive)) {
        log(QStringLiteral("The operator did not confirm; nothing was written"));
        Result result;
        result.kind = Result::Kind::Declined;
        result.summary = QStringLiteral("not confirmed; nothing was written");
        return result;
    }
    // From here on the drive is the one the operator saw, and the backup is
    // held as this run's.
    state->setFound(verdict);
    state->setConfirmed(tracking.confirm(verdict.drive));
    data_custody::Record record = kept ? *kept : data_custody::Record();
    if (!kept)
        record.run = data_custody::runName(QDateTime::currentDateTime(), QCoreApplication::applicationPid());
    record.phase = data_custody::Phase::InstallerEnded;
    record.drive = verdict.drive.identity;
    record.driveDescription = verdict.drive.describe();
    record.backupFolder = backup;
    custodian.takeOver(record);
    QString changed;
    if (!confirmedDriveThere(QStringLiteral("before the restore"), false, &changed))
        return refused(update_texts::driveChangedText(changed, false), QStringLiteral("the drive changed: ") + changed);

    front.status(Phase::Restore, QStringLiteral("Putting the drive's data back..."));
    const bool onDrive = putDataBack();
    removeTemporaries();
    return keptBackupRestored(backup, onDrive, custodian.lastSettlement());
}

Result Engine::keptBackupRestored(const QString &backup, bool onDrive, const data_custody::Settlement &settled)
{
    Result result;
    if (onDrive) {
        result.kind = Result::Kind::Updated;
        result.notice = Result::Notice::Information;
        result.message.what = settled.backupKept
                                  ? QStringLiteral("The data is back on the drive. %1 files the drive holds in another "
                                                   "version are kept in:\n%2")
                                        .arg(settled.replaced.size())
                                        .arg(backup)
                                  : QStringLiteral("The data is back on the drive and verified; the backup %1 was "
                                                   "removed.")
                                        .arg(backup);
        result.summary = QStringLiteral("the kept backup is back on the drive");
        return result;
    }
    result.kind = Result::Kind::FailedDataInBackup;
    result.notice = Result::Notice::Critical;
    result.message.what = data_custody::keptBackupWarning(backup, settled.why);
    result.summary = QStringLiteral("the kept backup could not be put back: ") + settled.why;
    return result;
}

Result Engine::steps(const Request &request)
{
    log(QStringLiteral(" - start"));
    log(QStringLiteral("Update type: %1%2")
            .arg(request.offline ? QStringLiteral("from a file") : QStringLiteral("online"),
                 request.testingBuild ? QStringLiteral(", testing build") : QString()));
    drive_gate::Verdict verdict;
    Result ended;
    if (!findDrive(&verdict, &ended))
        return ended;
    state->setFound(verdict);
    const drive_gate::DriveIdentity &identity = verdict.drive.identity;
    log(QStringLiteral("Drive %1: %2, main volume \"%3\"; %4 bytes, volume UUID %5, partition UUID %6, disk UUID %7")
            .arg(verdict.drive.node, verdict.drive.describe(), verdict.drive.mainVolume)
            .arg(identity.diskBytes)
            .arg(identity.volumeUuid, identity.partitionUuid, identity.diskUuid));
    QCoreApplication::processEvents();
    if (front.stopRequested())
        return stopped(nullptr);

    if (!obtainImage(request, &ended))
        return ended;
    // The file attached: the private copy of an image picked by the operator,
    // or the downloaded image in the private cache.
    const QString attachPath = state->image()->attachPath;
    source.ejectAttachedCopiesOfImage(attachPath);
    // From here on the image goes on every path that does not hand it on.
    MountedImage image(source, source.mountDmgImage(attachPath), [this] { removeTemporaries(); });
    const QString &mountPath = image.path();
    qInfo() << "Source DMG mount path pre processing: " << mountPath;

    const ImageSource::Verdict checked = ImageSource::checkSourceImage(mountPath);
    if (!checked.accepted) {
        for (const QString &text : checked.told)
            front.tell(Result::Notice::Warning, text);
        return backToStart(&image, QStringLiteral("the image was refused; nothing was written"));
    }
    if (request.offline && mountPath.isEmpty()) {
        Result result;
        result.notice = Result::Notice::Warning;
        result.message.what = QStringLiteral("Warning") + QStringLiteral(": Error - MT.") + QString::number(50001);
        result.summary = QStringLiteral("the image could not be mounted; nothing was written");
        return result;
    }
    if (front.stopRequested())
        return stopped(&image);

    drive_gate::FieldDrive seen;
    if (!confirmUpdate(verdict.drive, image, &ended) || !backUp(image, &seen, &ended))
        return ended;
    return startInstaller(image, seen);
}

bool Engine::obtainImage(const Request &request, Result *ended)
{
    ObtainedImage obtained;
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
        obtained.imagePath = fetched.path;
        const QString unsafe = ImageSource::sealDownloadedImage(obtained.imagePath);
        if (!unsafe.isEmpty()) {
            front.tell(Result::Notice::Warning, unsafe + QStringLiteral("\n\nNothing was written to the drive."));
            *ended = backToStart(nullptr, QStringLiteral("the downloaded image is not safe to use; nothing was written"));
            return false;
        }
        obtained.attachPath = obtained.imagePath;
        obtained.verified = true;
        signedReleaseOfDownload(request.testingBuild, &obtained);
    } else {
        obtained.imagePath = request.imagePath.isEmpty() ? front.pickImage() : request.imagePath;
        if (obtained.imagePath.isEmpty()) {
            *ended = backToStart(nullptr, QStringLiteral("no image was chosen; nothing was written"));
            return false;
        }
        log(QStringLiteral("Update from the file ") + obtained.imagePath);
        const Origin origin = confirmImageOrigin(obtained.imagePath, request.testingBuild);
        if (!origin.accepted && front.stopRequested()) {
            *ended = stopped(nullptr);
            return false;
        }
        if (!origin.accepted) {
            *ended = backToStart(nullptr, origin.copied
                                              ? QStringLiteral("the image of unknown origin was not accepted; nothing was written")
                                              : QStringLiteral("the image could not be copied and checked; nothing was written"));
            return false;
        }
        obtained.attachPath = origin.attach;
        obtained.verified = origin.verified;
        obtained.signedRelease = origin.signedRelease;
        obtained.releaseNotes = origin.releaseNotes;
    }
    state->setImage(obtained);
    if (front.stopRequested()) {
        *ended = stopped(nullptr);
        return false;
    }
    return true;
}

bool Engine::confirmUpdate(const drive_gate::FieldDrive &found, MountedImage &image, Result *ended)
{
    const ObtainedImage &obtained = *state->image();
    const QString &imagePath = obtained.imagePath;
    // The download can take long: the operator confirms the drive connected
    // now, and that drive must be the one found at the start.
    const drive_gate::Verdict current = tracking.look();
    const drive_gate::SameDrive stillThere =
        drive_gate::compareDrives(found, current, false, QStringLiteral("the drive found when the update started"));
    if (!stillThere.same) {
        log(QStringLiteral("Identity check before the confirmation: ") + stillThere.reason);
        front.tell(Result::Notice::Warning, update_texts::driveChangedText(stillThere.reason, false));
        *ended = backToStart(&image, QStringLiteral("the drive changed: ") + stillThere.reason);
        return false;
    }

    // The operator sees which drive will be erased, and with what, before
    // anything is written.
    const QString releaseNow = release_versions::releaseOnDrive(current.drive.mainVolume);
    const QString releaseNext = release_versions::releaseInImage(image.path(), imagePath);
    log(QStringLiteral("Release on the drive: %1; release in the image: %2").arg(releaseNow, releaseNext));
    if (!obtained.signedRelease.isEmpty() && obtained.signedRelease != releaseNext)
        log(QStringLiteral("The signed release list names this image as release %1").arg(obtained.signedRelease));
    // An older release never goes on silently: it is a question of its own,
    // and a no goes back to the start with nothing written.
    const std::optional<int> order = release_versions::compareReleases(releaseNext, releaseNow);
    if (order && *order < 0) {
        log(QStringLiteral("The image brings an older release (%1) than the drive carries (%2)").arg(releaseNext, releaseNow));
        const bool older = front.ask(Question::OlderRelease, update_texts::olderReleaseText(releaseNext, releaseNow), &current.drive);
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
                   update_texts::confirmationText(current.drive, imagePath, releaseNow, releaseNext,
                                                  obtained.releaseNotes),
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
    state->setReleases({releaseNow, releaseNext});
    if (front.stopRequested()) {
        *ended = stopped(&image);
        return false;
    }

    // From here on the drive is the one the operator saw: a Mac gives the
    // next drive plugged in the same number and mount path, so each use of
    // the drive compares its identity first.
    state->setConfirmed(tracking.confirm(current.drive));
    return true;
}

bool Engine::backUp(MountedImage &image, drive_gate::FieldDrive *seen, Result *ended)
{
    const ConfirmedDrive &confirmed = *state->confirmed();
    const DriveTracking::Presence before =
        tracking.stillThere(confirmed, QStringLiteral("before the backup"), false);
    if (!before.same) {
        front.tell(Result::Notice::Warning, update_texts::driveChangedText(before.reason, false));
        *ended = backToStart(&image, QStringLiteral("the drive changed: ") + before.reason);
        return false;
    }

    front.status(Phase::Backup, QStringLiteral("Backing up the drive's data..."));
    const bool backedUp = custodian.backUp(confirmed, before.now.mainVolume, state->image()->imagePath, state->tag());
    if (!backedUp) {
        // A copy that does not match the drive may be a copy of another drive
        // plugged in under the same name while it ran: that is said as such.
        QString gone;
        if (!confirmedDriveThere(QStringLiteral("after the backup"), false, &gone)) {
            *ended = stopAfterBackup(image, update_texts::driveChangedText(gone, false),
                                     QStringLiteral("the drive changed during the backup: ") + gone);
            return false;
        }
        // When macOS did not let the copy read the drive, the cause and where
        // to allow it stand beside the copy's error.
        const QString &refusal = custodian.refusal();
        const QString denied = access_denied::refusalDeniedPlace(refusal);
        const QString why =
            denied.isEmpty() ? refusal : refusal + QStringLiteral("\n\n") + access_denied::deniedText(denied);
        if (!denied.isEmpty())
            log(QStringLiteral("macOS did not let the backup read ") + denied);
        const QString text =
            QStringLiteral("The drive's data could not be backed up into %1, so the drive was not changed.\n\n"
                           "Why: %2\n\n%3\n\nWhat to do next: put right what is named above, then start the "
                           "update again.\n\nDetails are in the log: %4")
                .arg(tavik_cleanup::backup_folder_path(), why,
                     release_versions::driveReleaseLine(release_versions::releaseOnDrive(before.now.mainVolume)),
                     tavik_log::log_file_description());
        *ended = stopAfterBackup(image, text, QStringLiteral("the backup failed: ") + refusal);
        return false;
    }
    if (front.stopRequested()) {
        *ended = stoppedAfterBackup(image);
        return false;
    }

    // The backup can take long: the installer only runs on the drive whose
    // data were backed up.
    QString changed;
    if (!confirmedDriveThere(QStringLiteral("after the backup"), false, &changed, seen)) {
        *ended = stopAfterBackup(image, update_texts::driveChangedText(changed, true),
                                 QStringLiteral("the drive changed: ") + changed);
        return false;
    }
    return true;
}

Result Engine::startInstaller(MountedImage &image, const drive_gate::FieldDrive &seen)
{
    front.status(Phase::Installer, QStringLiteral("Installing Update to Destination Media..."));
    const ConfirmedDrive confirmed = *state->confirmed();
    // The confirmed drive may have come back under another number: the
    // installer gets the number it had at the last identity check, and the
    // last check, right before the process starts, refuses when it has
    // changed since; the record says the drive may be erased before it is.
    const QString diskName = update_texts::destinationDiskName(seen.node);
    const installer::LastCheck lastCheck = [this, &confirmed, &diskName](QString *reason) {
        if (front.stopRequested()) {
            *reason = QStringLiteral("The update was stopped on request before the installer started.");
            return false;
        }
        if (!isConfirmedDriveNow(confirmed, diskName, reason))
            return false;
        if (custodian.record() && !custodian.recordPhase(data_custody::Phase::InstallerStarted)) {
            *reason = QStringLiteral("The backup could not be recorded, so the drive was not changed.");
            return false;
        }
        return true;
    };
    const installer::Result installed = runInstaller(
        installer::scriptJob(host_paths::tool(mac_tools::Tool::Shell), image.path(), QStringLiteral("launcher100.sh"),
                             diskName),
        lastCheck);
    state->setInstaller(installed);
    if (!installed.started)
        return stopAfterBackup(image, update_texts::driveChangedText(installed.refusal, true),
                               QStringLiteral("the installer was not started: ") + installed.refusal);
    front.status(Phase::Restore, QStringLiteral("Putting the drive's data back..."));
    return settleAfterInstaller(image.release(), installed);
}

bool Engine::confirmedDriveThere(const QString &when, bool physicalOnly, QString *reason, drive_gate::FieldDrive *now)
{
    const DriveTracking::Presence presence =
        tracking.stillThere(state->confirmed().known() ? *state->confirmed() : ConfirmedDrive(), when, physicalOnly);
    if (!presence.same)
        *reason = presence.reason;
    else if (now)
        *now = presence.now;
    return presence.same;
}

bool Engine::isConfirmedDriveNow(const ConfirmedDrive &drive, const QString &disk, QString *reason)
{
    const DriveTracking::Presence presence =
        tracking.stillThere(drive, QStringLiteral("before the installer starts"), false);
    if (!presence.same) {
        *reason = presence.reason;
        return false;
    }
    const QString now = update_texts::destinationDiskName(presence.now.node);
    if (now != disk) {
        *reason = QStringLiteral("The drive you confirmed (%1) was plugged in again and is now %2, not %3.")
                      .arg(drive.describe(), now, disk);
        return false;
    }
    return true;
}

installer::Result Engine::runInstaller(const installer::Job &job, const installer::LastCheck &lastCheck)
{
    static const QString kRestoreSignature =
        QStringLiteral("void TavikImagerUpdater::doImageRestore(QString, QString, QString)");
    return installer::run(
        job, lastCheck, front.installerObserver(),
        [](const QString &line) { tavik_log::debug_normal(line, kRestoreSignature); },
        [this](const installer::Result &result) {
            // Recorded before anything else happens: a run killed from here
            // on is finished at the next start.
            if (custodian.record()
                && !custodian.recordInstallerEnd(result.ending.ended, result.ending.exitCode, result.ending.crashed))
                tavik_log::debug_normal(QStringLiteral("The end of the installer could not be recorded"),
                                        kRestoreSignature);
        });
}

Engine::Origin Engine::confirmImageOrigin(const QString &imagePath, bool testingChannel)
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::confirmImageOrigin(const QString &)");
    Origin origin;
    front.status(Phase::Image, QStringLiteral("Checking where the image comes from..."));
    // Read once: the digest is that of the private copy, which is what is attached.
    imageCopy = source.copyImage(
        imagePath,
        [this](qint64 done, qint64 total) {
            front.imageRead(done, total);
            front.statusLine(QStringLiteral("Reading the image into a private copy: %1 of %2")
                                 .arg(progress_text::bytes(done), progress_text::bytes(total)));
        },
        [this] { return front.stopRequested(); });
    front.statusLine(QString());
    if (!imageCopy.made()) {
        tavik_log::debug_normal(QStringLiteral("No private copy of the image: ") + imageCopy.error(), signature);
        if (!front.stopRequested())
            front.tell(Result::Notice::Warning,
                       QStringLiteral("The image %1 cannot be used.\n\n%2\n\nNothing was written to the drive.")
                           .arg(imagePath, imageCopy.error()));
        return origin;
    }
    origin.copied = true;
    tavik_log::debug_normal(QStringLiteral("Image %1 has the SHA-256 digest %2; it was read once into the private copy "
                                           "%3, which is the image attached")
                                .arg(imagePath, imageCopy.digest(), imageCopy.path()),
                            signature);
    const release_origin::Verdict verdict = ImageSource::checkImageOrigin(imagePath, imageCopy.digest(), testingChannel);
    if (verdict.verified) {
        tavik_log::debug_normal(QStringLiteral("Image origin verified: ") + verdict.reason, signature);
        origin.accepted = true;
        origin.verified = true;
        origin.attach = imageCopy.path();
        origin.signedRelease = verdict.version;
        origin.releaseNotes = verdict.notes;
        return origin;
    }
    tavik_log::debug_normal(QStringLiteral("The image's origin cannot be checked: ") + verdict.reason, signature);
    origin.accepted =
        front.ask(Question::UnverifiedImage, ImageSource::unverifiedImageText(imagePath, verdict.reason), nullptr);
    tavik_log::debug_normal(origin.accepted ? QStringLiteral("The operator confirmed the unverified image")
                                            : QStringLiteral("The operator declined the unverified image"),
                            signature);
    if (origin.accepted)
        origin.attach = imageCopy.path();
    return origin;
}

} // namespace update_flow
