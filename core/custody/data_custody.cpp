#include "core/custody/data_custody.h"

#include "core/base/regular_file.h"
#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_command_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace data_custody {

namespace {

// The most of rsync's error output that goes into one log line.
const int kLoggedErrorChars = 4000;
const char kRecordSuffix[] = ".custody.json";

QJsonObject identityToJson(const drive_gate::DriveIdentity &identity)
{
    return QJsonObject{{"mediaName", identity.mediaName},   {"protocol", identity.protocol},
                       {"diskBytes", double(identity.diskBytes)}, {"diskUuid", identity.diskUuid},
                       {"volumeUuid", identity.volumeUuid}, {"partitionUuid", identity.partitionUuid},
                       {"serial", identity.serial},         {"location", identity.location}};
}

drive_gate::DriveIdentity identityFromJson(const QJsonObject &object)
{
    drive_gate::DriveIdentity identity;
    identity.mediaName = object.value("mediaName").toString();
    identity.protocol = object.value("protocol").toString();
    identity.diskBytes = qint64(object.value("diskBytes").toDouble(-1));
    identity.diskUuid = object.value("diskUuid").toString();
    identity.volumeUuid = object.value("volumeUuid").toString();
    identity.partitionUuid = object.value("partitionUuid").toString();
    identity.serial = object.value("serial").toString();
    identity.location = object.value("location").toString();
    return identity;
}

bool writeAll(int fd, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

QString dataFolderName()
{
    return QStringLiteral("VOQ");
}

QString usableBackupFolder()
{
    const QString home = QString::fromUtf8(qgetenv("HOME"));
    if (!home.startsWith(QLatin1Char('/')) || QDir::cleanPath(home) == QLatin1String("/"))
        return QString();
    return tavik_cleanup::backup_folder_path();
}

QString usableDataFolder()
{
    const QString folder = usableBackupFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + dataFolderName();
}

QString recordPathOf(const QString &dataFolder)
{
    return QDir::cleanPath(dataFolder) + QLatin1String(kRecordSuffix);
}

QString datedFolderName(const QDateTime &when)
{
    return dataFolderName() + QLatin1Char('-') + when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

bool isSystemEntry(const QString &relativePath)
{
    static const QStringList names{".fseventsd", ".Spotlight-V100", ".Trashes", ".TemporaryItems",
                                   ".DocumentRevisions-V100", ".VolumeIcon.icns"};
    const QString top = relativePath.section(QLatin1Char('/'), 0, 0);
    return names.contains(top);
}

bool isRealFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

bool isCustodyFolderName(const QString &name)
{
    static const QRegularExpression dated(QStringLiteral("\\AVOQ-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\z"));
    return name == dataFolderName() || dated.match(name).hasMatch();
}

QString backupFolderRefusal(const QString &recordPath, const QString &backupFolder)
{
    const QString holder = QDir::cleanPath(QFileInfo(recordPath).path());
    const QString cleaned = QDir::cleanPath(backupFolder);
    const QString name = QFileInfo(cleaned).fileName();
    // A "." or ".." would be resolved through whatever links lie on the way.
    const QStringList segments = backupFolder.split(QLatin1Char('/'));
    if (!backupFolder.startsWith(QLatin1Char('/')) || segments.contains(QStringLiteral("."))
        || segments.contains(QStringLiteral("..")))
        return QStringLiteral("the backup folder %1 is not written as a plain path").arg(backupFolder);
    if (QFileInfo(cleaned).path() != holder)
        return QStringLiteral("the backup folder %1 is not in %2, the folder of the record").arg(backupFolder, holder);
    if (!isCustodyFolderName(name))
        return QStringLiteral("the backup folder %1 is not named %2 or %2-<date>-<time>")
            .arg(backupFolder, dataFolderName());
    if (QFileInfo(recordPath).fileName() != name + QLatin1String(kRecordSuffix))
        return QStringLiteral("the record is not the one of %1 (%2%3)").arg(backupFolder, name, QLatin1String(kRecordSuffix));
    struct stat st {};
    if (::lstat(QFile::encodeName(cleaned).constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("the backup folder %1 is a link").arg(backupFolder);
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("the backup folder %1 is not a folder").arg(backupFolder);
    } else if (errno != ENOENT) {
        return QStringLiteral("the backup folder %1 cannot be looked at").arg(backupFolder);
    }
    return QString();
}

QString unusableRecordPathOf(const QString &dataFolder, bool unreadable)
{
    return recordPathOf(dataFolder) + (unreadable ? QStringLiteral(".unreadable") : QStringLiteral(".refused"));
}

QString phaseName(Phase phase)
{
    switch (phase) {
    case Phase::BackingUp: return QStringLiteral("backing-up");
    case Phase::BackedUp: return QStringLiteral("backed-up-and-verified");
    case Phase::InstallerStarted: return QStringLiteral("installer-started");
    case Phase::InstallerEnded: return QStringLiteral("installer-ended");
    case Phase::Restored: return QStringLiteral("restored-and-verified");
    }
    return QString();
}

std::optional<Phase> phaseOfName(const QString &name)
{
    for (Phase phase : {Phase::BackingUp, Phase::BackedUp, Phase::InstallerStarted, Phase::InstallerEnded,
                        Phase::Restored})
        if (phaseName(phase) == name)
            return phase;
    return std::nullopt;
}

QByteArray recordToJson(const Record &record)
{
    QJsonObject object{{"run", record.run},
                       {"phase", phaseName(record.phase)},
                       {"drive", identityToJson(record.drive)},
                       {"driveDescription", record.driveDescription},
                       {"image", record.image},
                       {"imageVersion", record.imageVersion},
                       {"backupFolder", record.backupFolder}};
    if (record.phase >= Phase::InstallerEnded) {
        object.insert("installerCode", record.installerCode);
        object.insert("installerCrashed", record.installerCrashed);
        object.insert("driveAfterInstaller", identityToJson(record.driveAfterInstaller));
    }
    if (!record.replaced.isEmpty())
        object.insert("replaced", QJsonArray::fromStringList(record.replaced));
    return QJsonDocument(object).toJson();
}

std::optional<Record> recordFromJson(const QByteArray &json, QString *error)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    QString why;
    Record record;
    if (!document.isObject()) {
        why = QStringLiteral("not a JSON object: ") + parseError.errorString();
    } else {
        const QJsonObject object = document.object();
        const std::optional<Phase> phase = phaseOfName(object.value("phase").toString());
        record.run = object.value("run").toString();
        record.backupFolder = object.value("backupFolder").toString();
        if (!phase)
            why = QStringLiteral("no known phase");
        else if (record.run.isEmpty())
            why = QStringLiteral("no run");
        else if (!record.backupFolder.startsWith(QLatin1Char('/')))
            why = QStringLiteral("no backup folder");
        if (why.isEmpty()) {
            record.phase = *phase;
            record.drive = identityFromJson(object.value("drive").toObject());
            record.driveDescription = object.value("driveDescription").toString();
            record.driveAfterInstaller = identityFromJson(object.value("driveAfterInstaller").toObject());
            record.image = object.value("image").toString();
            record.imageVersion = object.value("imageVersion").toString();
            record.installerCode = object.value("installerCode").toInt(-1);
            record.installerCrashed = object.value("installerCrashed").toBool();
            for (const QJsonValue &value : object.value("replaced").toArray())
                record.replaced << value.toString();
        }
    }
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    return record;
}

bool writeRecord(const QString &path, const Record &record, QString *error)
{
    const QString fresh = path + QStringLiteral(".new");
    const QByteArray name = QFile::encodeName(fresh);
    ::unlink(name.constData());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    QString why;
    if (fd < 0) {
        why = QStringLiteral("cannot create ") + fresh;
    } else {
        const bool written = writeAll(fd, recordToJson(record)) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written)
            why = QStringLiteral("cannot write ") + fresh;
        else if (::rename(name.constData(), QFile::encodeName(path).constData()) != 0)
            why = QStringLiteral("cannot rename ") + fresh;
        if (!why.isEmpty())
            ::unlink(name.constData());
    }
    if (why.isEmpty()) {
        // The rename itself lasts once the folder is on the disk.
        const int dir = ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }
    if (error)
        *error = why;
    return false;
}

std::optional<Record> readRecord(const QString &path, QString *error)
{
    // A record is small, and only ever a regular file of its own.
    QString why;
    const std::optional<QByteArray> content = regular_file::read(path, regular_file::kSideFileLimit, &why);
    if (!content) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    return recordFromJson(*content, error);
}

QStringList recordPaths(const QString &backupFolder)
{
    QStringList paths;
    const QDir dir(backupFolder);
    for (const QString &name :
         dir.entryList({QStringLiteral("*") + QLatin1String(kRecordSuffix)}, QDir::Files | QDir::Hidden, QDir::Name))
        paths << dir.filePath(name);
    return paths;
}

QString runName(const QDateTime &when, qint64 pid)
{
    return when.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QLatin1Char('-') + QString::number(pid);
}

QString actionName(Action action)
{
    switch (action) {
    case Action::ForgetRecord: return QStringLiteral("forget the record");
    case Action::RemoveBackup: return QStringLiteral("remove the backup");
    case Action::Restore: return QStringLiteral("put the data back");
    case Action::Keep: return QStringLiteral("keep the backup");
    case Action::KeepAndTell: return QStringLiteral("keep the backup and tell");
    }
    return QString();
}

Action nextAction(const Record &record, const Observed &observed)
{
    if (!observed.backupPresent)
        return Action::ForgetRecord;
    const bool onTheDrive = observed.driveFound && observed.sameDrive && observed.mainVolumeMounted;
    if (onTheDrive && observed.content == Content::Complete)
        return Action::RemoveBackup;
    if (record.phase == Phase::Restored)
        return Action::Keep;
    // Before the installer started the drive is as the operator left it:
    // nothing is put back onto it.
    // Files the release replaced count as put back once the installer ran
    // (the restore lets the release's files win): restoring settles it, and
    // the replaced files stay in the kept backup.
    if (onTheDrive && record.phase >= Phase::InstallerStarted
        && (observed.content == Content::Lacking || observed.content == Content::Replaced))
        return Action::Restore;
    return Action::KeepAndTell;
}

drive_gate::SameDrive sameDriveAs(const Record &record, const drive_gate::Verdict &now, bool watched,
                                  const QString &unwatched)
{
    drive_gate::SameDrive result;
    if (!now.isDrive()) {
        result.reason = QStringLiteral("The drive of the backup (%1) is not connected: %2")
                            .arg(record.driveDescription, now.reason);
        return result;
    }
    const bool physicalOnly = record.phase >= Phase::InstallerStarted;
    const QStringList differences = drive_gate::identityDifferences(record.drive, now.drive.identity, physicalOnly);
    if (!differences.isEmpty()) {
        result.reason = QStringLiteral("The drive connected now (%1) is not the drive of the backup (%2): its %3 "
                                       "differ.")
                            .arg(now.drive.describe(), record.driveDescription, differences.join(QStringLiteral(", ")));
        return result;
    }
    if (physicalOnly && record.drive.serial.isEmpty() && !watched) {
        drive_gate::FieldDrive recorded;
        recorded.identity = record.drive;
        result.reason = QStringLiteral("The drive of the backup (%1) prints no serial number, and it was not watched "
                                       "without a break since the installer started (%2), so the drive connected "
                                       "now (%3) may be another drive of the same model.")
                            .arg(record.driveDescription,
                                 unwatched.isEmpty() ? QStringLiteral("the update that made the backup has ended")
                                                     : unwatched,
                                 now.drive.describe());
        return result;
    }
    result.same = true;
    return result;
}

QString rsyncFailureText(const CommandResult &result)
{
    QString what;
    if (!result.started)
        what = QStringLiteral("rsync could not be started");
    else if (result.timedOut || !result.finished)
        what = QStringLiteral("rsync did not finish");
    else if (result.exitStatus == QProcess::CrashExit)
        what = QStringLiteral("rsync crashed");
    else
        what = QStringLiteral("rsync exited with code %1").arg(result.exitCode);
    QString errors = result.errorOutput;
    if (errors.size() > kLoggedErrorChars)
        errors = errors.left(kLoggedErrorChars) + QStringLiteral(" [...]");
    return errors.isEmpty() ? what : what + QStringLiteral(": ") + errors;
}

QStringList earlierBackups(const QString &backupFolder)
{
    QStringList found;
    if (backupFolder.isEmpty())
        return found;
    const QDir dir(backupFolder);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        // Any spelling: a home folder may not tell case.
        if (!name.startsWith(dataFolderName(), Qt::CaseInsensitive))
            continue;
        const QString path = dir.filePath(name);
        if (isRealFolder(path) && tavik_cleanup::folder_holds_files(path))
            found << path;
    }
    return found;
}

QString earlierBackupSentence(const QStringList &earlierFolders)
{
    if (earlierFolders.isEmpty())
        return QString();
    if (earlierFolders.size() == 1)
        return QStringLiteral("A backup from an earlier update is kept in %1; this update does not change it.")
            .arg(earlierFolders.first());
    return QStringLiteral("%1 backups from earlier updates are kept in %2; this update does not change them.")
        .arg(earlierFolders.size())
        .arg(QFileInfo(earlierFolders.first()).path());
}

QString keptBackupFolder(const QString &folder, const QString &backupRoot, QString *why)
{
    if (backupRoot.isEmpty()) {
        *why = QStringLiteral("HOME is not set to a folder of the operator's");
        return QString();
    }
    const QFileInfo info(folder);
    const QString path = QDir::cleanPath(info.absoluteFilePath());
    const QString name = info.fileName();
    if (QFileInfo(path).path() != QDir::cleanPath(backupRoot) || !isCustodyFolderName(name)) {
        *why = QStringLiteral("%1 is not a backup the updater kept").arg(folder);
        return QString();
    }
    if (!isRealFolder(path)) {
        *why = QStringLiteral("%1 is not a folder (or is a link)").arg(folder);
        return QString();
    }
    return path;
}

QString restoreCommand(const QString &backupFolder, const QString &disk)
{
    return QStringLiteral("tavik-update --restore \"%1\" --drive %2")
        .arg(backupFolder, disk.isEmpty() ? QStringLiteral("diskN") : disk);
}

QString keptBackupWarning(const QString &backupFolder, const QString &why)
{
    return QStringLiteral("The data of the field drive is not back on the drive%1.\n\n"
                          "Your backup is kept in this folder:\n%2\n\n"
                          "Copy what you need from it before you remove it.\n\n%3")
        .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why, backupFolder, restoreAdvice(backupFolder));
}

QString keptCopyOfUntouchedDriveText(const QString &backupFolder, const QString &why)
{
    return QStringLiteral("The drive was not changed: its data is still on it. The copy of it made before the update "
                          "stopped is kept in this folder%1:\n%2\n\nOnce you have checked that the drive holds your "
                          "data, you may remove that folder.")
        .arg(why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'), backupFolder);
}

QString restoreAdvice(const QString &backupFolder)
{
    return QStringLiteral("To put it back onto the drive, connect the drive and run the updater's command-line tool: "
                          "%1 (diskN is the drive's disk name). It checks the drive, asks you to confirm, copies "
                          "the data back, verifies it and only then removes the backup.")
        .arg(restoreCommand(backupFolder));
}

QString restoredText(const QString &backupFolder, int replacedCount)
{
    if (backupFolder.isEmpty())
        return QStringLiteral("The update is installed.");
    if (replacedCount == 0)
        return QStringLiteral("The update is installed and your data is back on the drive.");
    return QStringLiteral("The update is installed and your data is back on the drive.\n\n"
                          "The new release replaced %1 of your files with its own; your versions are kept in:\n%2\n"
                          "(the log lists them).")
        .arg(replacedCount)
        .arg(backupFolder);
}

QString failedUpdateText(const QString &installerMessage, bool dataOnDrive, const QString &backupFolder,
                         bool backupKept)
{
    QString text = QStringLiteral("The update failed.\n\n%1\n\n").arg(installerMessage);
    text += dataOnDrive ? QStringLiteral("Your data is back on the drive.")
                        : QStringLiteral("Your data is NOT on the drive.");
    if (backupKept)
        text += QStringLiteral(" Your backup is kept in:\n%1\n\n%2").arg(backupFolder, restoreAdvice(backupFolder));
    return text;
}

} // namespace data_custody
