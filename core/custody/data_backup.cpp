#include "core/custody/data_backup.h"

#include "core/custody/access_denied.h"
#include "core/custody/data_copy.h"
#include "core/custody/data_custody.h"

#include "core/update/update_session.h"
#include "core/base/tavik_static_functions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>

namespace data_backup {

namespace {

qint64 roundUp(qint64 bytes, qint64 blockSize)
{
    return (bytes + blockSize - 1) / blockSize * blockSize;
}

void measureFolder(const QByteArray &path, qint64 blockSize, CopySize *size)
{
    size->space += blockSize;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return access_denied::noteUnopenedFolder(path, &size->deniedFolder);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray child = path + '/' + name;
        struct stat st {};
        if (::lstat(child.constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            measureFolder(child, blockSize, size);
        } else if (S_ISREG(st.st_mode)) {
            size->space += roundUp(qint64(st.st_size), blockSize);
            size->bytes += qint64(st.st_size);
        } else {
            size->space += blockSize;
        }
    }
    ::closedir(dir);
}

} // namespace

bool fitsWithMargin(qint64 needed, qint64 available)
{
    const qint64 margin = (needed + 19) / 20;
    return needed + margin <= available;
}

CopySize sizeToCopy(const QString &folder, qint64 blockSize)
{
    if (blockSize <= 0)
        blockSize = 1;
    CopySize size;
    measureFolder(QFile::encodeName(QDir::cleanPath(folder)), blockSize, &size);
    return size;
}

CopySize sizeToCopy(const QHash<QString, data_custody::Entry> &entries, qint64 blockSize)
{
    if (blockSize <= 0)
        blockSize = 1;
    CopySize size;
    size.space = blockSize; // the folder itself
    for (const data_custody::Entry &entry : entries) {
        if (entry.kind == data_custody::EntryKind::File) {
            size.space += roundUp(entry.size, blockSize);
            size.bytes += entry.size;
        } else {
            size.space += blockSize;
        }
    }
    return size;
}

std::optional<FreeSpace> freeSpaceAt(const QString &path)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return std::nullopt;
    FreeSpace space;
    space.blockSize = fs.f_frsize > 0 ? qint64(fs.f_frsize) : qint64(fs.f_bsize);
    space.available = qint64(fs.f_bavail) * space.blockSize;
    return space;
}

int systemPathLimit()
{
    return PATH_MAX;
}

QString pathPastTheLimit(const QString &source, const QString &copy, const QList<QString> &relativePaths, int limit,
                         int *bytes)
{
    // The longer folder, a slash, the path and the final NUL.
    const int folderBytes = int(std::max(QFile::encodeName(source).size(), QFile::encodeName(copy).size()));
    QString first;
    int firstBytes = 0;
    for (const QString &relative : relativePaths) {
        const int length = folderBytes + 1 + int(QFile::encodeName(relative).size()) + 1;
        if (length > limit && (first.isNull() || relative < first)) {
            first = relative;
            firstBytes = length;
        }
    }
    if (bytes)
        *bytes = firstBytes;
    return first;
}

QString pathPastTheLimitText(const QString &path, int bytes, int limit)
{
    return QStringLiteral("the drive holds a path too long to copy (%1 bytes in the backup, the system takes at most "
                          "%2): %3. Move that folder higher up on the drive or give its folders shorter names, then "
                          "start the update again")
        .arg(bytes)
        .arg(limit)
        .arg(path);
}

} // namespace data_backup


bool UpdateSession::backUpVoqData()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::backUpVoqData()");
    backupRefusal.clear();
    const auto refuse = [&](const QString &why) {
        backupRefusal = why;
        tavik_static_functions::debug_normal(QStringLiteral("No backup: ") + why, signature);
        return false;
    };

    const QString backupFolder = data_custody::usableBackupFolder();
    if (backupFolder.isEmpty())
        return refuse(QStringLiteral("HOME is not set to a folder of the operator's"));
    QString why;
    if (!prepareBackupFolder(backupFolder, &why))
        return refuse(why);
    const QString dataFolder = data_custody::usableDataFolder();
    if (!moveEarlierBackupAside(dataFolder, &why))
        return refuse(why);

    const QString mainVolume = getVoqDriveMountPath(mountedVolumePaths);
    if (mainVolume.trimmed().isEmpty()) {
        tavik_static_functions::debug_normal(
            QStringLiteral("Nothing to back up: the field drive's main volume is not mounted"), signature);
        return true;
    }

    const std::optional<data_backup::FreeSpace> free = data_backup::freeSpaceAt(backupFolder);
    if (!free)
        return refuse(QStringLiteral("the free space of the home folder's volume is unknown"));
    // The volume is walked once: for the space it needs here, and as the
    // original of the check after the copy.
    data_custody::TreeScan volumeScan = data_custody::scanWithoutAttributes(mainVolume);
    const data_backup::CopySize size = data_backup::sizeToCopy(volumeScan.entries, free->blockSize);
    if (!volumeScan.deniedFolder.isEmpty())
        return refuse(access_denied::walkRefusal(volumeScan.deniedFolder));
    // A path rsync cannot copy is refused before anything is copied.
    int pathBytes = 0;
    const QString tooLong = data_backup::pathPastTheLimit(mainVolume, dataFolder, volumeScan.entries.keys(),
                                                          data_backup::systemPathLimit(), &pathBytes);
    if (!tooLong.isNull())
        return refuse(data_backup::pathPastTheLimitText(mainVolume + QLatin1Char('/') + tooLong, pathBytes,
                                                        data_backup::systemPathLimit()));
    const qint64 needed = size.space;
    tavik_static_functions::debug_normal(
        QStringLiteral("Backup of %1 needs %2 bytes, %3 bytes free for it").arg(mainVolume).arg(needed).arg(free->available),
        signature);
    if (!data_backup::fitsWithMargin(needed, free->available))
        return refuse(QStringLiteral("%1 bytes needed (and a margin of 5 per cent), %2 bytes free on the home "
                                     "folder's volume")
                          .arg(needed)
                          .arg(free->available));

    // The record exists before the copy does: a run killed from here on is
    // finished at the next start.
    data_custody::Record record;
    record.run = data_custody::runName(QDateTime::currentDateTime(), QCoreApplication::applicationPid());
    record.phase = data_custody::Phase::BackingUp;
    const drive_gate::FieldDrive &drive = hasConfirmedDrive() ? confirmedDrive() : fieldDrive.drive;
    record.drive = drive.identity;
    record.driveDescription = drive.describe();
    record.image = custodyImagePath;
    record.imageVersion = data_custody::versionOfImage(custodyImagePath);
    record.backupFolder = dataFolder;
    custody = record;
    if (!recordCustodyPhase(data_custody::Phase::BackingUp))
        return refuse(QStringLiteral("the custody record could not be written beside ") + dataFolder);
    if (::mkdir(QFile::encodeName(dataFolder).constData(), 0700) != 0)
        return refuse(QStringLiteral("cannot create ") + dataFolder);

    statusLine(QStringLiteral("Backing up the data of the field drive..."));
    data_copy::Report report(copyObserver, update_flow::Phase::Backup,
                             QStringLiteral("Backing up the data of %1 into %2").arg(mainVolume, dataFolder), size.bytes);
    const CommandResult copy =
        data_copy::runRsync(data_copy::keepingOptions() << mainVolume + QLatin1Char('/') << dataFolder, report);
    tavik_static_functions::debug_normal(
        QStringLiteral("Backup: rsync copied %1 of %2 bytes").arg(report.copied()).arg(report.total()), signature);
    if (!copy.succeeded()) {
        statusLine(QString());
        return refuse(data_custody::rsyncFailureText(copy));
    }
    // A copy is of the confirmed drive only if that drive stayed: another one
    // plugged in under the same name while rsync ran may look alike file by file.
    QString changed;
    if (hasConfirmedDrive() && !isConfirmedDriveConnected(QStringLiteral("during the backup"), false, &changed)) {
        statusLine(QString());
        return refuse(QStringLiteral("the drive changed while it was copied: ") + changed);
    }
    statusLine(QStringLiteral("Checking the backup..."));
    report.checking(QStringLiteral("Checking the backup..."));
    const QStringList differences = data_custody::copyDifferences(mainVolume, std::move(volumeScan), dataFolder);
    statusLine(QString());
    if (!differences.isEmpty())
        return refuse(QStringLiteral("the copy does not match the drive: ") + differences.join(QStringLiteral("; ")));
    if (!recordCustodyPhase(data_custody::Phase::BackedUp))
        return refuse(QStringLiteral("the custody record could not be written beside ") + dataFolder);
    report.end(true);
    return true;
}
