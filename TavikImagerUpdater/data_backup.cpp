#include "TavikImagerUpdater/data_backup.h"

#include "TavikImagerUpdater/tavikimagerupdater.h"
#include "TavikStaticFunctions/tavik_static_functions.h"
#include "ui/maindialog.h"
#include "ui_maindialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace data_backup {

namespace {

// The most of rsync's error output that goes into one log line.
const int kLoggedErrorChars = 4000;

qint64 roundUp(qint64 bytes, qint64 blockSize)
{
    return (bytes + blockSize - 1) / blockSize * blockSize;
}

qint64 spaceOfFolder(const QByteArray &path, qint64 blockSize)
{
    qint64 total = blockSize;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return total;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray child = path + '/' + name;
        struct stat st {};
        if (::lstat(child.constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            total += spaceOfFolder(child, blockSize);
        else if (S_ISREG(st.st_mode))
            total += roundUp(qint64(st.st_size), blockSize);
        else
            total += blockSize;
    }
    ::closedir(dir);
    return total;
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
    return tavik_static_functions::backup_folder_path();
}

QString usableDataFolder()
{
    const QString folder = usableBackupFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + dataFolderName();
}

bool isRealFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

bool fitsWithMargin(qint64 needed, qint64 available)
{
    const qint64 margin = (needed + 19) / 20;
    return needed + margin <= available;
}

qint64 spaceToCopy(const QString &folder, qint64 blockSize)
{
    if (blockSize <= 0)
        blockSize = 1;
    return spaceOfFolder(QFile::encodeName(QDir::cleanPath(folder)), blockSize);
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

QString keptBackupWarning(const QString &backupFolder)
{
    return QStringLiteral("The data of the field drive could not be put back onto the drive.\n\n"
                          "Your backup is kept in this folder:\n%1\n\n"
                          "Copy what you need from it before you start another update.")
        .arg(backupFolder);
}

} // namespace data_backup

bool TavikImagerUpdater::backUpVoqData()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::backUpVoqData()");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), signature);

    const QString backupFolder = data_backup::usableBackupFolder();
    if (backupFolder.isEmpty()) {
        tavik_static_functions::debug_normal(
            QStringLiteral("No backup: HOME is not set to a folder of the operator's"), signature);
        return false;
    }
    const QString dataFolder = data_backup::usableDataFolder();
    // Whatever else has these names (a file, or a link that would let the copy
    // land somewhere else) is left alone, and there is no backup.
    for (const QString &folder : {backupFolder, dataFolder}) {
        const QFileInfo info(folder);
        if ((info.exists() || info.isSymLink()) && !data_backup::isRealFolder(folder)) {
            tavik_static_functions::debug_normal(QStringLiteral("No backup, not a folder: ") + folder, signature);
            return false;
        }
    }
    if (!QDir().mkpath(backupFolder + QLatin1Char('/'))) {
        tavik_static_functions::debug_normal(QStringLiteral("No backup, cannot create ") + backupFolder, signature);
        return false;
    }
    QDir().mkpath(dataFolder);

    const QString mainVolume = getVoqDriveMountPath(mountedVolumePaths);
    if (mainVolume.trimmed().isEmpty()) {
        tavik_static_functions::debug_normal(
            QStringLiteral("Nothing to back up: the field drive's main volume is not mounted"), signature);
        tavik_static_functions::debug_normal(QStringLiteral("End"), signature);
        return true;
    }

    const std::optional<data_backup::FreeSpace> free = data_backup::freeSpaceAt(backupFolder);
    if (!free) {
        tavik_static_functions::debug_normal(QStringLiteral("No backup, the free space of the home folder's "
                                                            "volume is unknown"),
                                             signature);
        return false;
    }
    const qint64 needed = data_backup::spaceToCopy(mainVolume, free->blockSize);
    tavik_static_functions::debug_normal(
        QStringLiteral("Backup of %1 needs %2 bytes, %3 bytes free for it").arg(mainVolume).arg(needed).arg(free->available),
        signature);
    if (!data_backup::fitsWithMargin(needed, free->available)) {
        tavik_static_functions::debug_normal(
            QStringLiteral("No backup: %1 bytes needed (and a margin of 5 per cent), %2 bytes free on the home "
                           "folder's volume")
                .arg(needed)
                .arg(free->available),
            signature);
        return false;
    }

    QLabel *status = chooser()->form()->label_progress_bar;
    const QString statusBefore = status->text();
    chooser()->setStatusText(QStringLiteral("Backing up the data of the field drive..."));
    const CommandResult copy = tavik_static_functions::run_command_keeping_errors(
        QStringLiteral("rsync"), {QStringLiteral("-a"), mainVolume + QLatin1Char('/'), dataFolder});
    chooser()->setStatusText(statusBefore);
    if (!copy.succeeded()) {
        tavik_static_functions::debug_normal(QStringLiteral("No backup: ") + data_backup::rsyncFailureText(copy),
                                             signature);
        return false;
    }
    tavik_static_functions::debug_normal(QStringLiteral("End"), signature);
    return true;
}
