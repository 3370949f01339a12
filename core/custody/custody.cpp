#include "core/custody/custody.h"

#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "core/custody/access_denied.h"
#include "core/custody/data_backup.h"
#include "core/custody/data_copy.h"
#include "core/custody/interrupted_run.h"
#include "core/custody/startup_cleanup.h"
#include "core/disk/drive_tracking.h"
#include "core/image/release_versions.h"
#include "core/image/temp_folders.h"
#include "platform/hostpaths.h"

#include <QCoreApplication>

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
// The volume icon inside the application bundle, from the executable's folder.
const char kVolumeIconFile[] = "../Resources/TAVIK.icns";

void log(const QString &message)
{
    tavik_log::debug_normal(message, QLatin1String(kCustodySignature));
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


Custody::Custody(DriveTracking &drives)
    : drives(drives)
{
}

bool Custody::recordInstallerEnd(bool ended, int exitCode, bool crashed)
{
    if (!custody)
        return false;
    custody->installerCode = ended ? exitCode : -1;
    custody->installerCrashed = crashed;
    return recordPhase(data_custody::Phase::InstallerEnded);
}

bool Custody::recordDriveAfterInstaller(const drive_gate::DriveIdentity &identity)
{
    if (!custody)
        return false;
    custody->driveAfterInstaller = identity;
    return recordPhase(data_custody::Phase::InstallerEnded);
}

void Custody::takeOver(const data_custody::Record &record)
{
    custody = record;
}

bool Custody::prepareBackupFolder(const QString &backupFolder, const drive_gate::FieldDrive &drive, QString *why)
{
    // A home folder on the field drive itself would be erased with it:
    // nothing is created there.
    const QString home = QFileInfo(QFileInfo(backupFolder).path()).canonicalFilePath();
    QStringList driveVolumes = drive.volumes;
    driveVolumes << drive.mainVolume;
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
    QString unknown;
    const QStringList homeDisks = drives.physicalDisksOfPath(home.isEmpty() ? QFileInfo(backupFolder).path() : home, &unknown);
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

bool Custody::moveEarlierBackupAside(const QString &dataFolder, QString *why)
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
            tavik_cleanup::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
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
    if (!tavik_cleanup::folder_holds_files(dataFolder) && !hasRecord) {
        tavik_cleanup::remove_backup_folder(dataFolder, QLatin1String(kCustodySignature));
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
        tavik_cleanup::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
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

bool Custody::placeKeptBackupAside(QString *why)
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
    tavik_cleanup::remove_safely_blank_dir_OR_file(data_custody::recordPathOf(folder),
                                                            QLatin1String(kCustodySignature));
    custody->backupFolder = target;
    log(QStringLiteral("The kept backup has a folder of its own, with its record: %1 -> %2").arg(folder, target));
    return true;
}

bool Custody::recordPhase(data_custody::Phase phase)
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

// What a settlement saw of the record's backup and drive.
struct Custody::Observation
{
    data_custody::Observed observed;
    QString mainVolume;
    bool comparable = false; // the backup is there, the drive is the recorded one, its main volume mounted
    QString why;             // why the drive is not one to compare with
    data_custody::RestoreCheck check;
    data_custody::TreeScan backupScan; // both trees as read once, for the check after the restore
    data_custody::TreeScan driveScan;
    qint64 gateMs = 0;
    qint64 firstCheckMs = 0;
};

Custody::Observation Custody::observe(const data_custody::Record &record)
{
    Observation seen;
    seen.observed.backupPresent = data_custody::isRealFolder(record.backupFolder);
    QElapsedTimer clock;
    clock.start();
    // The backup is read while the gate asks the disk tools about the drive.
    std::future<data_custody::TreeScan> backupReading =
        std::async(std::launch::async, [&record, present = seen.observed.backupPresent] {
            return present ? data_custody::scanWithoutAttributes(record.backupFolder) : data_custody::TreeScan();
        });
    const drive_gate::Verdict verdict = drives.look();
    seen.gateMs = clock.restart();
    // Only this run can vouch that its drive never left since it was confirmed.
    QString unwatched;
    const bool ours = custody && custody->run == record.run;
    const bool watched = ours && record.drive.serial.isEmpty() && verdict.isDrive()
                         && drives.watchedWithoutBreak(&unwatched);
    const drive_gate::SameDrive same = data_custody::sameDriveAs(record, verdict, watched, unwatched);
    seen.observed.driveFound = verdict.isDrive();
    seen.observed.sameDrive = same.same;
    seen.mainVolume = verdict.drive.mainVolume;
    seen.observed.mainVolumeMounted = verdict.isDrive() && !seen.mainVolume.trimmed().isEmpty();
    seen.comparable = seen.observed.backupPresent && seen.observed.sameDrive && seen.observed.mainVolumeMounted;
    if (seen.comparable) {
        // Whether anything is missing decides; contents are compared after the restore.
        seen.backupScan = backupReading.get();
        seen.check = data_custody::checkBeforeRestore(record.backupFolder, seen.mainVolume, &seen.backupScan,
                                                      &seen.driveScan, true);
        seen.observed.content = seen.check.content;
    }
    seen.firstCheckMs = clock.restart();
    if (!same.same)
        seen.why = same.reason;
    else if (!seen.observed.mainVolumeMounted)
        seen.why = QStringLiteral("the drive's main volume is not mounted");
    return seen;
}

bool Custody::putBackMissing(data_custody::Record &record, Observation &seen)
{
    using data_custody::Content;
    QElapsedTimer clock;
    clock.start();
    statusLine(QStringLiteral("Putting the data back onto the field drive..."));
    // The first comparison found the files missing on the drive: their sizes
    // are what rsync copies.
    data_copy::Report report(copyObserver, update_flow::Phase::Restore,
                             QStringLiteral("Putting the data back from %1 onto %2").arg(record.backupFolder, seen.mainVolume),
                             seen.check.missingBytes);
    // The release's own files win; only what is missing comes back.
    const CommandResult copy = data_copy::runRsync(data_copy::keepingOptions() << QStringLiteral("--ignore-existing")
                                                                               << record.backupFolder + QLatin1Char('/')
                                                                               << seen.mainVolume,
                                                   report);
    log(QStringLiteral("Restore: rsync copied %1 of %2 bytes").arg(report.copied()).arg(report.total()));
    if (!copy.succeeded())
        log(QStringLiteral("Restore: ") + data_custody::rsyncFailureText(copy));
    const qint64 copyMs = clock.restart();
    report.checking(QStringLiteral("Checking the data on the drive..."));
    seen.check = data_custody::checkRestored(record.backupFolder, seen.mainVolume, std::move(seen.backupScan),
                                             seen.driveScan);
    seen.observed.content = seen.check.content;
    report.end(seen.check.content != Content::Lacking);
    const qint64 checkMs = clock.restart();
    // A release that brings our icon has set it already.
    if (!seen.driveScan.entries.contains(QStringLiteral(".VolumeIcon.icns"))
        || !data_custody::sameContent(seen.mainVolume + QStringLiteral("/.VolumeIcon.icns"), volumeIconFile()))
        setVolumeIcon(seen.mainVolume, volumeIconFile());
    log(QStringLiteral("Restore took: drive check %1 ms, first comparison %2 ms, rsync %3 ms, "
                       "check of what was put back %4 ms, icon %5 ms")
            .arg(seen.gateMs)
            .arg(seen.firstCheckMs)
            .arg(copyMs)
            .arg(checkMs)
            .arg(clock.elapsed()));
    if (seen.check.content == Content::Lacking)
        return false;
    record.phase = data_custody::Phase::Restored;
    record.replaced = seen.check.replaced;
    QString error;
    if (!data_custody::writeRecord(data_custody::recordPathOf(record.backupFolder), record, &error))
        log(QStringLiteral("The custody record could not be written: ") + error);
    return true;
}

namespace {

// Why the data is not all on the drive, from the check after the restore.
QString lackingReason(const data_custody::RestoreCheck &check)
{
    if (check.missing.isEmpty() && !check.notKept.isEmpty())
        return QStringLiteral("%1 of its files did not keep everything on the drive: %2")
            .arg(check.notKept.size())
            .arg(check.notKept.mid(0, 3).join(QStringLiteral("; ")));
    return QStringLiteral("%1 of its files are not on the drive").arg(check.missing.size());
}

} // namespace

bool Custody::carryOut(data_custody::Action action, const data_custody::Record &record)
{
    const QString recordPath = data_custody::recordPathOf(record.backupFolder);
    switch (action) {
    case data_custody::Action::RemoveBackup:
        // Every file was just found on the drive with the same content.
        if (tavik_cleanup::remove_backup_folder(record.backupFolder, QLatin1String(kCustodySignature))) {
            tavik_cleanup::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
            log(QStringLiteral("Removed the backup, verified on the drive: ") + record.backupFolder);
            return false;
        }
        // The record stays: the next start finds it verified and tries again.
        log(QStringLiteral("The backup is verified on the drive but could not be removed; it is kept with its "
                           "record: ")
            + record.backupFolder);
        return true;
    case data_custody::Action::ForgetRecord:
        tavik_cleanup::remove_safely_blank_dir_OR_file(recordPath, QLatin1String(kCustodySignature));
        log(QStringLiteral("The backup %1 no longer exists; its record was removed").arg(record.backupFolder));
        return false;
    case data_custody::Action::Restore:
    case data_custody::Action::Keep:
    case data_custody::Action::KeepAndTell:
        return true;
    }
    return true;
}

data_custody::Settlement Custody::settleCustody(data_custody::Record &record)
{
    using data_custody::Action;
    using data_custody::Content;
    data_custody::Settlement result;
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

    Observation seen = observe(record);
    result.why = seen.why;
    Action action = data_custody::nextAction(record, seen.observed);
    log(QStringLiteral("Custody of run %1 (%2), backup %3: %4")
            .arg(record.run, data_custody::phaseName(record.phase), record.backupFolder,
                 data_custody::actionName(action)));
    if (action == Action::Restore) {
        result.putBack = putBackMissing(record, seen);
        action = data_custody::nextAction(record, seen.observed);
        log(QStringLiteral("Custody of run %1 after the restore: %2").arg(record.run, data_custody::actionName(action)));
    }

    // A copy onto the drive killed half way leaves its temporary there: once
    // the installer may have run, the copy tool's temporaries of the backup's
    // files go (the drive is the recorded one, its main volume mounted).
    if (seen.comparable && record.phase >= data_custody::Phase::InstallerStarted)
        for (const QString &left : data_custody::removeCopyTemporaries(record.backupFolder, seen.mainVolume))
            log(QStringLiteral("Removed a temporary file a copy left on the drive: %1/%2").arg(seen.mainVolume, left));

    const data_custody::RestoreCheck &check = seen.check;
    const bool lacking = seen.comparable && seen.observed.content == Content::Lacking;
    result.dataOnDrive = seen.comparable && !lacking;
    result.driveConnected = seen.observed.sameDrive && seen.observed.mainVolumeMounted;
    if (result.driveConnected)
        result.releaseNow = release_versions::releaseOnDrive(seen.mainVolume);
    result.replaced = check.replaced;
    for (const QString &file : check.replaced)
        log(QStringLiteral("Replaced by the release, kept in the backup: ") + file);
    for (const QString &file : check.missing.mid(0, 50))
        log(QStringLiteral("Not on the drive, kept in the backup: ") + file);
    for (const QString &file : check.notKept.mid(0, 50))
        log(QStringLiteral("Not kept on the drive, whole in the backup: ") + file);
    if (lacking && result.why.isEmpty())
        result.why = lackingReason(check);

    result.backupKept = carryOut(action, record);
    result.tell = action == Action::Restore || action == Action::KeepAndTell;
    result.action = action;
    return result;
}

namespace {

// What is told of a record that cannot be read; beside: the backup folder
// beside it, when there is one.
QString unreadableRecordText(const QString &path, const QString &error, const QString &beside)
{
    QString text = QStringLiteral("A backup whose record cannot be read is kept beside %1.").arg(path);
    text += QStringLiteral(" The record cannot be read (%1), so nothing was put back onto a drive and nothing was "
                           "removed.")
                .arg(error);
    if (beside.isEmpty())
        return text + QStringLiteral("\n\nWhat to do next: look at the record and the folders beside it before you "
                                     "remove anything.");
    return text + QStringLiteral(" The data is in:\n%1\n\nWhat to do next: copy what you need from that folder onto "
                                 "the drive. The next update moves it aside under a dated name, with the record kept "
                                 "as it is beside it.\n\n%2")
                      .arg(beside, data_custody::restoreAdvice(beside));
}

// A killed run as its record and its settlement at the start tell it.
interrupted_run::Run interruptedRun(const data_custody::Record &record, data_custody::Phase reached,
                                    const data_custody::Settlement &settled)
{
    interrupted_run::Run run;
    run.run = record.run;
    run.drive = record.driveDescription;
    run.phase = int(reached);
    run.installerCode = record.installerCode;
    run.installerCrashed = record.installerCrashed;
    run.imageRelease = record.imageVersion;
    run.driveConnected = settled.driveConnected;
    run.releaseNow = settled.releaseNow;
    run.dataOnDrive = settled.dataOnDrive;
    run.putBack = settled.putBack;
    run.backupKept = settled.backupKept;
    run.backupFolder = record.backupFolder;
    run.why = settled.why;
    run.replacedCount = settled.replaced.size();
    return run;
}

} // namespace

QString Custody::resumeEarlierRuns()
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
            if (besideIsBackup)
                held << beside;
            told << unreadableRecordText(path, error, besideIsBackup ? beside : QString());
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
        const data_custody::Settlement settled = settleCustody(*record);
        if (settled.action == data_custody::Action::ForgetRecord)
            continue; // its backup is gone: nothing is held, nothing to tell
        if (settled.refused) {
            told << QStringLiteral("The data of an interrupted update (run %1, drive %2) is not back on the drive (%3). "
                                   "It is kept in:\n%4")
                        .arg(record->run, record->driveDescription, settled.why, record->backupFolder);
            continue;
        }
        const QString text = interrupted_run::text(interruptedRun(*record, reached, settled));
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

bool Custody::isVoqDataPresent()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::isVoqDataPresent()");
    const QString mainVolume = drives.queries().getMountPathOfTavikVoq();
    if (mainVolume.trimmed().isEmpty()) {
        tavik_log::debug_normal(
            QStringLiteral("The field drive's main volume was not found, so its data could not be looked for on it"),
            signature);
        return false;
    }
    return QFileInfo::exists(mainVolume + QStringLiteral("/TAVIK_VOQ.app"))
           && QFileInfo::exists(mainVolume + QStringLiteral("/TAVIK_VOQ_Configurations"));
}

QString Custody::volumeIconFile()
{
    return QLatin1String(kVolumeIconFile);
}

bool Custody::restoreVoqData()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::restoreVoqData()");
    // Only this run's backup goes back, and only onto the drive it came from:
    // the custody record names both (settleCustody compares the identity).
    if (!custody) {
        tavik_log::debug_normal(QStringLiteral("Nothing restored: this run made no backup"), signature);
        return false;
    }
    settled = settleCustody(*custody);
    // A station's next drive would move the kept backup out of "VOQ" after
    // this run's texts named it there: it gets its own folder now.
    QString why;
    if (keptBackupGoesAside && settled.backupKept && !placeKeptBackupAside(&why))
        tavik_log::debug_normal(
            QStringLiteral("The kept backup could not be given a folder of its own: ") + why, signature);
    statusLine(QString());
    return settled.dataOnDrive;
}

void Custody::setVolumeIcon(QString volume, QString iconFile)
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::setVolumeIcon(QString, QString)");
    // Only a volume of the drive the gate found is written to.
    const drive_gate::Verdict &fieldDrive = drives.queries().fieldDrive;
    const bool driveVolume = fieldDrive.isDrive() && !volume.trimmed().isEmpty()
                             && (volume == fieldDrive.drive.mainVolume || fieldDrive.drive.volumes.contains(volume));
    if (!driveVolume) {
        tavik_log::debug_normal(QStringLiteral("No icon set, not a volume of the field drive: ") + volume,
                                             signature);
        return;
    }
    // The icon is copied beside its place and renamed into it: a volume never
    // shows half an icon. (A file copy: no rsync started for one file.)
    const QString icon = volume + QStringLiteral("/.VolumeIcon.icns");
    const QString partial = icon + QStringLiteral(".partial");
    QFile::remove(partial);
    if (!QFile::copy(iconFile, partial)
        || ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(icon).constData()) != 0) {
        QFile::remove(partial);
        tavik_log::debug_normal(QStringLiteral("The volume icon could not be copied to ") + icon,
                                             signature);
    }
    tavik_command_runner::run_command_with_arguments(host_paths::tool(mac_tools::Tool::SetFile),
                                                       {QStringLiteral("-a"), QStringLiteral("C"), volume});
}

void Custody::deleteTempDirectory()
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::deleteTempDirectory()");
    // A backup goes only through its custody (settleCustody), once its data is
    // verified on the drive; here the backup folder goes only when it is empty.
    const QString backupFolder = data_custody::usableBackupFolder();
    if (backupFolder.isEmpty())
        tavik_log::debug_normal(QStringLiteral("No backup folder: HOME is not set to a folder"),
                                             signature);
    else
        startup_cleanup::removeEmptyBackupFolder(backupFolder, signature, startup_cleanup::Holder::ThisRunToo);
    temp_folders::removeStaleMountFolders(host_paths::privateTmpFolder(), temp_folders::ejectWithHdiutil, signature);
}

void Custody::statusLine(const QString &text)
{
    if (copyObserver)
        copyObserver->copyStatusLine(text);
}

data_custody::Record Custody::newRecord(const QString &run, const drive_gate::FieldDrive &drive, const QString &image,
                                        const QString &dataFolder)
{
    data_custody::Record record;
    record.run = run.isEmpty() ? data_custody::runName(QDateTime::currentDateTime(), QCoreApplication::applicationPid())
                               : run;
    record.phase = data_custody::Phase::BackingUp;
    record.drive = drive.identity;
    record.driveDescription = drive.describe();
    record.image = image;
    record.imageVersion = data_custody::versionOfImage(image);
    record.backupFolder = dataFolder;
    return record;
}

QString Custody::whyItDoesNotFit(const QString &mainVolume, const data_custody::TreeScan &volumeScan,
                                 const QString &backupFolder, const QString &dataFolder, qint64 *bytes)
{
    const std::optional<data_backup::FreeSpace> free = data_backup::freeSpaceAt(backupFolder);
    if (!free)
        return QStringLiteral("the free space of the home folder's volume is unknown");
    const data_backup::CopySize size = data_backup::sizeToCopy(volumeScan.entries, free->blockSize);
    if (!volumeScan.deniedFolder.isEmpty())
        return access_denied::walkRefusal(volumeScan.deniedFolder);
    // A path rsync cannot copy is refused before anything is copied.
    int pathBytes = 0;
    const QString tooLong = data_backup::pathPastTheLimit(mainVolume, dataFolder, volumeScan.entries.keys(),
                                                          data_backup::systemPathLimit(), &pathBytes);
    if (!tooLong.isNull())
        return data_backup::pathPastTheLimitText(mainVolume + QLatin1Char('/') + tooLong, pathBytes,
                                                 data_backup::systemPathLimit());
    const qint64 needed = size.space;
    tavik_log::debug_normal(
        QStringLiteral("Backup of %1 needs %2 bytes, %3 bytes free for it").arg(mainVolume).arg(needed).arg(free->available),
        QStringLiteral("bool TavikImagerUpdater::backUpVoqData()"));
    if (!data_backup::fitsWithMargin(needed, free->available))
        return QStringLiteral("%1 bytes needed (and a margin of 5 per cent), %2 bytes free on the home folder's volume")
            .arg(needed)
            .arg(free->available);
    *bytes = size.bytes;
    return QString();
}

bool Custody::backUp(const ConfirmedDrive &drive, const QString &mainVolume, const QString &image, const QString &run)
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::backUpVoqData()");
    backupRefusal.clear();
    const auto refuse = [&](const QString &why) {
        backupRefusal = why;
        tavik_log::debug_normal(QStringLiteral("No backup: ") + why, signature);
        return false;
    };

    const QString backupFolder = data_custody::usableBackupFolder();
    if (backupFolder.isEmpty())
        return refuse(QStringLiteral("HOME is not set to a folder of the operator's"));
    QString why;
    if (!prepareBackupFolder(backupFolder, drive.isValid() ? drive.drive() : drives.queries().fieldDrive.drive, &why))
        return refuse(why);
    const QString dataFolder = data_custody::usableDataFolder();
    if (!moveEarlierBackupAside(dataFolder, &why))
        return refuse(why);

    if (mainVolume.trimmed().isEmpty()) {
        tavik_log::debug_normal(
            QStringLiteral("Nothing to back up: the field drive's main volume is not mounted"), signature);
        return true;
    }

    // The volume is walked once: for the space it needs here, and as the
    // original of the check after the copy.
    data_custody::TreeScan volumeScan = data_custody::scanWithoutAttributes(mainVolume);
    qint64 bytes = 0;
    const QString noRoom = whyItDoesNotFit(mainVolume, volumeScan, backupFolder, dataFolder, &bytes);
    if (!noRoom.isEmpty())
        return refuse(noRoom);

    // The record exists before the copy does: a run killed from here on is
    // finished at the next start.
    custody = newRecord(run, drive.isValid() ? drive.drive() : drives.queries().fieldDrive.drive, image, dataFolder);
    if (!recordPhase(data_custody::Phase::BackingUp))
        return refuse(QStringLiteral("the custody record could not be written beside ") + dataFolder);
    if (::mkdir(QFile::encodeName(dataFolder).constData(), 0700) != 0)
        return refuse(QStringLiteral("cannot create ") + dataFolder);

    statusLine(QStringLiteral("Backing up the data of the field drive..."));
    data_copy::Report report(copyObserver, update_flow::Phase::Backup,
                             QStringLiteral("Backing up the data of %1 into %2").arg(mainVolume, dataFolder), bytes);
    const CommandResult copy =
        data_copy::runRsync(data_copy::keepingOptions() << mainVolume + QLatin1Char('/') << dataFolder, report);
    tavik_log::debug_normal(
        QStringLiteral("Backup: rsync copied %1 of %2 bytes").arg(report.copied()).arg(report.total()), signature);
    if (!copy.succeeded()) {
        statusLine(QString());
        return refuse(data_custody::rsyncFailureText(copy));
    }
    // A copy is of the confirmed drive only if that drive stayed: another one
    // plugged in under the same name while rsync ran may look alike file by file.
    if (drive.isValid()) {
        const DriveTracking::Presence presence = drives.stillThere(drive, QStringLiteral("during the backup"), false);
        if (!presence.same) {
            statusLine(QString());
            return refuse(QStringLiteral("the drive changed while it was copied: ") + presence.reason);
        }
    }
    statusLine(QStringLiteral("Checking the backup..."));
    report.checking(QStringLiteral("Checking the backup..."));
    const QStringList differences = data_custody::copyDifferences(mainVolume, std::move(volumeScan), dataFolder);
    statusLine(QString());
    if (!differences.isEmpty())
        return refuse(QStringLiteral("the copy does not match the drive: ") + differences.join(QStringLiteral("; ")));
    if (!recordPhase(data_custody::Phase::BackedUp))
        return refuse(QStringLiteral("the custody record could not be written beside ") + dataFolder);
    report.end(true);
    return true;
}
