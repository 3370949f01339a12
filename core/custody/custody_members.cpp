// The controller's side of data custody: the safe backup folder, the record of
// this run, and settling a record (put back, verify, remove or keep) by the
// decision of data_custody::nextAction.

#include "core/custody/data_copy.h"
#include "core/custody/data_custody.h"
#include "core/custody/startup_cleanup.h"
#include "core/update/update_session.h"
#include "core/update/update_ending.h"
#include "core/image/release_versions.h"
#include "core/base/tavik_static_functions.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <utility>

namespace {

const char kCustodySignature[] = "TavikImagerUpdater data custody";

void log(const QString &message)
{
    tavik_static_functions::debug_normal(message, QLatin1String(kCustodySignature));
}

// True when path is folder or lies inside it.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// A free dated name beside dataFolder: "VOQ-20261212-223000", "...-2".
QString datedPlaceFor(const QString &dataFolder)
{
    const QFileInfo info(dataFolder);
    const QString parent = info.path();
    const QDateTime when = info.lastModified();
    QString target = parent + QLatin1Char('/') + data_custody::datedFolderName(when);
    const auto taken = [](const QString &path) {
        for (const QString &name : {path, data_custody::recordPathOf(path), data_custody::unusableRecordPathOf(path, true),
                                    data_custody::unusableRecordPathOf(path, false)})
            if (QFileInfo::exists(name) || QFileInfo(name).isSymLink())
                return true;
        return false;
    };
    for (int n = 2; taken(target); ++n)
        target = parent + QLatin1Char('/') + data_custody::datedFolderName(when) + QStringLiteral("-%1").arg(n);
    return target;
}

} // namespace

bool UpdateSession::prepareBackupFolder(const QString &backupFolder, QString *why)
{
    // A home folder on the field drive itself would be erased with it:
    // nothing is created there.
    const QString home = QFileInfo(QFileInfo(backupFolder).path()).canonicalFilePath();
    QStringList driveVolumes = fieldDrive.drive.volumes;
    driveVolumes << fieldDrive.drive.mainVolume;
    for (const QString &volume : driveVolumes) {
        const QString canonical = QFileInfo(volume).canonicalFilePath();
        if (!volume.trimmed().isEmpty() && !canonical.isEmpty() && isAtOrBelow(home, canonical)) {
            *why = QStringLiteral("the home folder is on the field drive itself (%1), which the update erases")
                       .arg(volume);
            return false;
        }
    }
    // Nor on any other volume or partition of the drive's physical disk (or
    // of an APFS container stored on it): the installer erases the whole disk.
    const drive_gate::FieldDrive &drive = hasConfirmedDrive() ? confirmedDrive() : fieldDrive.drive;
    QString unknown;
    const QStringList homeDisks = physicalDisksOfPath(home.isEmpty() ? QFileInfo(backupFolder).path() : home, &unknown);
    if (homeDisks.isEmpty()) {
        *why = QStringLiteral("which disk holds the home folder cannot be told (%1), and the update erases the whole "
                              "field drive")
                   .arg(unknown);
        return false;
    }
    if (!drive.diskName().isEmpty() && homeDisks.contains(drive.diskName())) {
        *why = QStringLiteral("the home folder is on the field drive's disk (%1), which the update erases whole: move "
                              "the home folder to this Mac's own disk")
                   .arg(drive.diskName());
        return false;
    }
    const QByteArray name = QFile::encodeName(backupFolder);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        if (::mkdir(name.constData(), 0700) != 0 || ::lstat(name.constData(), &st) != 0) {
            *why = QStringLiteral("cannot create ") + backupFolder;
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("not a folder: ") + backupFolder;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("%1 belongs to another user (user id %2)").arg(backupFolder).arg(st.st_uid);
        return false;
    }
    // Open to the operator alone: the crew list is nobody else's business.
    if ((st.st_mode & 07777) != 0700 && ::chmod(name.constData(), 0700) != 0) {
        *why = QStringLiteral("cannot make %1 private to its owner").arg(backupFolder);
        return false;
    }
    return true;
}

bool UpdateSession::moveEarlierBackupAside(const QString &dataFolder, QString *why)
{
    const QFileInfo info(dataFolder);
    const QString recordPath = data_custody::recordPathOf(dataFolder);
    const QFileInfo recordInfo(recordPath);
    const bool hasRecord = recordInfo.exists() || recordInfo.isSymLink();
    // The record beside the folder, when it can be used; otherwise why not.
    std::optional<data_custody::Record> earlier;
    QString recordTrouble;
    bool unreadable = false;
    if (hasRecord) {
        earlier = data_custody::readRecord(recordPath, &recordTrouble);
        unreadable = !earlier;
        if (earlier) {
            recordTrouble = data_custody::backupFolderRefusal(recordPath, earlier->backupFolder);
            if (!recordTrouble.isEmpty())
                earlier.reset();
        }
    }
    if (!info.exists() && !info.isSymLink()) {
        if (hasRecord && recordTrouble.isEmpty()) {
            // The record of a backup that is gone holds nothing.
            log(QStringLiteral("Removed the record of a backup that no longer exists: ") + recordPath);
            tavik_static_functions::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
        } else if (hasRecord) {
            *why = QStringLiteral("the custody record %1 cannot be used (%2) and no backup folder is beside it; it is "
                                  "left as it is. Move it out of %3, then start the update again")
                       .arg(recordPath, recordTrouble, info.path());
            return false;
        }
        return true;
    }
    if (!data_custody::isRealFolder(dataFolder)) {
        *why = QStringLiteral("not a folder: ") + dataFolder;
        return false;
    }
    if (!tavik_static_functions::folder_holds_files(dataFolder) && !hasRecord) {
        tavik_static_functions::remove_backup_folder(dataFolder, QLatin1String(kCustodySignature));
        return true;
    }
    // An earlier backup keeps its data: it moves aside under a dated name.
    const QString target = datedPlaceFor(dataFolder);
    if (::rename(QFile::encodeName(dataFolder).constData(), QFile::encodeName(target).constData()) != 0) {
        *why = QStringLiteral("the earlier backup %1 could not be moved aside").arg(dataFolder);
        return false;
    }
    log(QStringLiteral("Moved the earlier backup aside, kept: %1 -> %2").arg(dataFolder, target));
    if (earlier) {
        earlier->backupFolder = target;
        QString error;
        if (!data_custody::writeRecord(data_custody::recordPathOf(target), *earlier, &error)) {
            *why = QStringLiteral("the record of the earlier backup could not be moved: ") + error;
            return false;
        }
        tavik_static_functions::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
    } else if (hasRecord) {
        // A record that cannot be used stays as it is, next to its data.
        const QString kept = data_custody::unusableRecordPathOf(target, unreadable);
        if (::rename(QFile::encodeName(recordPath).constData(), QFile::encodeName(kept).constData()) != 0) {
            *why = QStringLiteral("the record of the earlier backup (%1) could not be moved beside it").arg(recordPath);
            return false;
        }
        log(QStringLiteral("The record of the earlier backup cannot be used (%1); kept as it is beside it: %2")
                .arg(recordTrouble, kept));
    }
    return true;
}

bool UpdateSession::placeKeptBackupAside(QString *why)
{
    if (!custody || QFileInfo(QDir::cleanPath(custody->backupFolder)).fileName() != data_custody::dataFolderName())
        return true;
    const QString folder = custody->backupFolder;
    if (!data_custody::isRealFolder(folder)) {
        *why = QStringLiteral("not a folder: ") + folder;
        return false;
    }
    const QString target = datedPlaceFor(folder);
    if (::rename(QFile::encodeName(folder).constData(), QFile::encodeName(target).constData()) != 0) {
        *why = QStringLiteral("%1 could not be moved to %2").arg(folder, target);
        return false;
    }
    data_custody::Record moved = *custody;
    moved.backupFolder = target;
    QString error;
    if (!data_custody::writeRecord(data_custody::recordPathOf(target), moved, &error)) {
        // Back where its record says it is.
        ::rename(QFile::encodeName(target).constData(), QFile::encodeName(folder).constData());
        *why = QStringLiteral("its record could not be written beside %1: %2").arg(target, error);
        return false;
    }
    tavik_static_functions::remove_safely_blank_dir_OR_file(data_custody::recordPathOf(folder),
                                                            QLatin1String(kCustodySignature));
    custody->backupFolder = target;
    log(QStringLiteral("The kept backup has a folder of its own, with its record: %1 -> %2").arg(folder, target));
    return true;
}

bool UpdateSession::recordCustodyPhase(data_custody::Phase phase)
{
    if (!custody)
        return false;
    custody->phase = phase;
    QString error;
    if (!data_custody::writeRecord(data_custody::recordPathOf(custody->backupFolder), *custody, &error)) {
        log(QStringLiteral("The custody record could not be written: ") + error);
        return false;
    }
    log(QStringLiteral("Custody of run %1: %2").arg(custody->run, data_custody::phaseName(phase)));
    return true;
}

UpdateSession::Settlement UpdateSession::settleCustody(data_custody::Record &record)
{
    using data_custody::Action;
    using data_custody::Content;
    Settlement result;
    const QString recordPath = data_custody::recordPathOf(record.backupFolder);
    // Only a backup of ours is followed: "VOQ" or a dated folder directly in
    // the backup folder, beside this record, and no link.
    const QString backupFolder = data_custody::usableBackupFolder();
    const QString refusal =
        backupFolder.isEmpty()
            ? QStringLiteral("HOME is not set to a folder of the operator's")
            : data_custody::backupFolderRefusal(
                  QDir(backupFolder).filePath(QFileInfo(recordPath).fileName()), record.backupFolder);
    if (!refusal.isEmpty()) {
        log(QStringLiteral("Custody of run %1 not followed: %2; the record and that folder are left as they are")
                .arg(record.run, refusal));
        result.action = Action::Keep;
        result.refused = true;
        result.tell = true;
        result.why = refusal;
        return result;
    }

    data_custody::Observed observed;
    observed.backupPresent = data_custody::isRealFolder(record.backupFolder);
    QElapsedTimer clock;
    clock.start();
    // The backup is read while the gate asks the disk tools about the drive.
    std::future<data_custody::TreeScan> backupReading =
        std::async(std::launch::async, [&record, present = observed.backupPresent] {
            return present ? data_custody::scanWithoutAttributes(record.backupFolder) : data_custody::TreeScan();
        });
    const drive_gate::Verdict verdict = checkFieldDrive();
    const qint64 gateMs = clock.restart();
    // Only this run can vouch that its drive never left since it was confirmed.
    QString unwatched;
    const bool ours = custody && custody->run == record.run;
    const bool watched = ours && record.drive.serial.isEmpty() && verdict.isDrive()
                         && confirmedDriveWatchedWithoutBreak(&unwatched);
    const drive_gate::SameDrive same = data_custody::sameDriveAs(record, verdict, watched, unwatched);
    observed.driveFound = verdict.isDrive();
    observed.sameDrive = same.same;
    const QString mainVolume = verdict.drive.mainVolume;
    observed.mainVolumeMounted = verdict.isDrive() && !mainVolume.trimmed().isEmpty();
    data_custody::RestoreCheck check;
    data_custody::TreeScan backupScan; // both trees as read once, for the check after the restore
    data_custody::TreeScan driveScan;
    const bool comparable = observed.backupPresent && observed.sameDrive && observed.mainVolumeMounted;
    if (comparable) {
        // Whether anything is missing decides; contents are compared after the restore.
        backupScan = backupReading.get();
        check = data_custody::checkBeforeRestore(record.backupFolder, mainVolume, &backupScan, &driveScan, true);
        observed.content = check.content;
    }
    const qint64 firstCheckMs = clock.restart();
    if (!same.same)
        result.why = same.reason;
    else if (!observed.mainVolumeMounted)
        result.why = QStringLiteral("the drive's main volume is not mounted");

    Action action = data_custody::nextAction(record, observed);
    log(QStringLiteral("Custody of run %1 (%2), backup %3: %4")
            .arg(record.run, data_custody::phaseName(record.phase), record.backupFolder,
                 data_custody::actionName(action)));

    if (action == Action::Restore) {
        statusLine(QStringLiteral("Putting the data back onto the field drive..."));
        // The first comparison found the files missing on the drive: their
        // sizes are what rsync copies.
        data_copy::Report report(copyObserver, update_flow::Phase::Restore,
                                 QStringLiteral("Putting the data back from %1 onto %2").arg(record.backupFolder, mainVolume),
                                 check.missingBytes);
        // The release's own files win; only what is missing comes back.
        const CommandResult copy = data_copy::runRsync(data_copy::keepingOptions() << QStringLiteral("--ignore-existing")
                                                                                   << record.backupFolder + QLatin1Char('/')
                                                                                   << mainVolume,
                                                       report);
        log(QStringLiteral("Restore: rsync copied %1 of %2 bytes").arg(report.copied()).arg(report.total()));
        if (!copy.succeeded())
            log(QStringLiteral("Restore: ") + data_custody::rsyncFailureText(copy));
        const qint64 copyMs = clock.restart();
        report.checking(QStringLiteral("Checking the data on the drive..."));
        check = data_custody::checkRestored(record.backupFolder, mainVolume, std::move(backupScan), driveScan);
        observed.content = check.content;
        report.end(check.content != Content::Lacking);
        const qint64 checkMs = clock.restart();
        // A release that brings our icon has set it already.
        if (!driveScan.entries.contains(QStringLiteral(".VolumeIcon.icns"))
            || !data_custody::sameContent(mainVolume + QStringLiteral("/.VolumeIcon.icns"), volumeIconFile()))
            setVolumeIcon(mainVolume, volumeIconFile());
        log(QStringLiteral("Restore took: drive check %1 ms, first comparison %2 ms, rsync %3 ms, "
                           "check of what was put back %4 ms, icon %5 ms")
                .arg(gateMs)
                .arg(firstCheckMs)
                .arg(copyMs)
                .arg(checkMs)
                .arg(clock.elapsed()));
        if (check.content != Content::Lacking) {
            result.putBack = true;
            record.phase = data_custody::Phase::Restored;
            record.replaced = check.replaced;
            QString error;
            if (!data_custody::writeRecord(recordPath, record, &error))
                log(QStringLiteral("The custody record could not be written: ") + error);
        }
        action = data_custody::nextAction(record, observed);
        log(QStringLiteral("Custody of run %1 after the restore: %2")
                .arg(record.run, data_custody::actionName(action)));
    }

    // A copy onto the drive killed half way leaves its temporary there: once
    // the installer may have run, the copy tool's temporaries of the backup's
    // files go (the drive is the recorded one, its main volume mounted).
    if (comparable && record.phase >= data_custody::Phase::InstallerStarted)
        for (const QString &left : data_custody::removeCopyTemporaries(record.backupFolder, mainVolume))
            log(QStringLiteral("Removed a temporary file a copy left on the drive: %1/%2").arg(mainVolume, left));

    result.dataOnDrive = comparable && observed.content != Content::Lacking;
    result.driveConnected = observed.sameDrive && observed.mainVolumeMounted;
    if (result.driveConnected)
        result.releaseNow = release_versions::releaseOnDrive(mainVolume);
    result.replaced = check.replaced;
    for (const QString &file : check.replaced)
        log(QStringLiteral("Replaced by the release, kept in the backup: ") + file);
    for (const QString &file : check.missing.mid(0, 50))
        log(QStringLiteral("Not on the drive, kept in the backup: ") + file);
    for (const QString &file : check.notKept.mid(0, 50))
        log(QStringLiteral("Not kept on the drive, whole in the backup: ") + file);
    if (comparable && observed.content == Content::Lacking && result.why.isEmpty() && check.missing.isEmpty()
        && !check.notKept.isEmpty())
        result.why = QStringLiteral("%1 of its files did not keep everything on the drive: %2")
                         .arg(check.notKept.size())
                         .arg(check.notKept.mid(0, 3).join(QStringLiteral("; ")));
    if (comparable && observed.content == Content::Lacking && result.why.isEmpty())
        result.why = QStringLiteral("%1 of its files are not on the drive").arg(check.missing.size());

    switch (action) {
    case Action::RemoveBackup:
        // Every file was just found on the drive with the same content.
        if (tavik_static_functions::remove_backup_folder(record.backupFolder, QLatin1String(kCustodySignature))) {
            tavik_static_functions::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
            log(QStringLiteral("Removed the backup, verified on the drive: ") + record.backupFolder);
        } else {
            // The record stays: the next start finds it verified and tries again.
            log(QStringLiteral("The backup is verified on the drive but could not be removed; it is kept with its "
                               "record: ")
                + record.backupFolder);
            result.backupKept = true;
        }
        break;
    case Action::ForgetRecord:
        tavik_static_functions::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
        log(QStringLiteral("The backup %1 no longer exists; its record was removed").arg(record.backupFolder));
        break;
    case Action::Restore:
    case Action::Keep:
    case Action::KeepAndTell:
        result.backupKept = true;
        result.tell = action != Action::Keep;
        break;
    }
    result.action = action;
    return result;
}

QString UpdateSession::resumeEarlierRuns()
{
    const QString backupFolder = data_custody::usableBackupFolder();
    if (backupFolder.isEmpty() || !data_custody::isRealFolder(backupFolder))
        return QString();
    QStringList told;
    QStringList held;
    const QString suffix = data_custody::recordPathOf(QString()); // ".custody.json"
    for (const QString &path : data_custody::recordPaths(backupFolder)) {
        // The folder the record sits beside, by its name.
        const QString besideName = QFileInfo(path).fileName().chopped(suffix.size());
        const QString beside = QDir::cleanPath(QDir(backupFolder).filePath(besideName));
        const bool besideIsBackup = data_custody::isCustodyFolderName(besideName) && data_custody::isRealFolder(beside);
        QString error;
        std::optional<data_custody::Record> record = data_custody::readRecord(path, &error);
        if (!record) {
            log(QStringLiteral("Unreadable custody record %1 (%2); its backup is kept").arg(path, error));
            QString text = QStringLiteral("A backup whose record cannot be read is kept beside %1.").arg(path);
            text += QStringLiteral(" The record cannot be read (%1), so nothing was put back onto a drive and "
                                   "nothing was removed.")
                        .arg(error);
            if (besideIsBackup) {
                held << beside;
                text += QStringLiteral(" The data is in:\n%1\n\nWhat to do next: copy what you need from that folder "
                                       "onto the drive. The next update moves it aside under a dated name, with the "
                                       "record kept as it is beside it.\n\n%2")
                            .arg(beside, data_custody::restoreAdvice(beside));
            } else {
                text += QStringLiteral("\n\nWhat to do next: look at the record and the folders beside it before you "
                                       "remove anything.");
            }
            told << text;
            continue;
        }
        const QString refusal = data_custody::backupFolderRefusal(path, record->backupFolder);
        if (!refusal.isEmpty()) {
            log(QStringLiteral("Custody record %1 not followed: %2; the record and that folder are left as they are")
                    .arg(path, refusal));
            told << QStringLiteral("A custody record names a backup folder this updater does not take:\n%1\n\nWhy: "
                                   "%2. Nothing was put back onto a drive and nothing was removed; the record and the "
                                   "folder it names are left as they are.\n\nWhat to do next: look at the record and "
                                   "that folder; the backups of this updater are the %3 and %3-<date>-<time> folders "
                                   "in %4.")
                        .arg(path, refusal, data_custody::dataFolderName(), backupFolder);
            continue;
        }
        held << QDir::cleanPath(record->backupFolder);
        if (record->phase == data_custody::Phase::Restored)
            continue; // settled: its data is on the drive, the release's replacements are kept
        // Every run killed while it held the data is told once: how far it
        // got, what the drive carries now, where the data is, what to do.
        const data_custody::Phase reached = record->phase;
        const Settlement settled = settleCustody(*record);
        if (settled.action == data_custody::Action::ForgetRecord)
            continue; // its backup is gone: nothing is held, nothing to tell
        if (settled.refused) {
            told << QStringLiteral("The data of an interrupted update (run %1, drive %2) is not back on the drive (%3). "
                                   "It is kept in:\n%4")
                        .arg(record->run, record->driveDescription, settled.why, record->backupFolder);
            continue;
        }
        update_ending::InterruptedRun run;
        run.run = record->run;
        run.drive = record->driveDescription;
        run.phase = int(reached);
        run.installerCode = record->installerCode;
        run.installerCrashed = record->installerCrashed;
        run.imageRelease = record->imageVersion;
        run.driveConnected = settled.driveConnected;
        run.releaseNow = settled.releaseNow;
        run.dataOnDrive = settled.dataOnDrive;
        run.putBack = settled.putBack;
        run.backupKept = settled.backupKept;
        run.backupFolder = record->backupFolder;
        run.why = settled.why;
        run.replacedCount = settled.replaced.size();
        const QString text = update_ending::interruptedRunText(run);
        log(QStringLiteral("Told at the start: ") + QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        told << text;
    }
    // Backups without a record (from an older updater) are kept and named,
    // with the record that could not be used when one is kept beside them.
    for (const QString &folder : data_custody::earlierBackups(backupFolder)) {
        if (held.contains(QDir::cleanPath(folder)))
            continue;
        QString text = startup_cleanup::keptBackupMessage(folder);
        for (const bool unreadable : {true, false}) {
            const QString kept = data_custody::unusableRecordPathOf(folder, unreadable);
            if (QFileInfo::exists(kept))
                text += QStringLiteral("\n\nIts custody record %1 and is kept as it is beside it:\n%2")
                            .arg(unreadable ? QStringLiteral("could not be read")
                                            : QStringLiteral("named another folder"),
                                 kept);
        }
        told << text;
    }
    return told.join(QStringLiteral("\n\n"));
}
