#include "TavikImagerUpdater/data_backup.h"
#include "TavikImagerUpdater/tavikimagerupdater.h"
#include "TavikImagerUpdater/temp_folders.h"
#include "TavikStaticFunctions/tavik_static_functions.h"
#include "platform/hostpaths.h"
#include "ui/maindialog.h"
#include "ui_maindialog.h"

#include <QFileInfo>

namespace {

// The volume icon inside the application bundle, from the executable's folder.
const char kVolumeIconFile[] = "../Resources/TAVIK.icns";

} // namespace

bool TavikImagerUpdater::isVoqDataPresent()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::isVoqDataPresent()");
    const QString mainVolume = getMountPathOfTavikVoq();
    if (mainVolume.trimmed().isEmpty()) {
        tavik_static_functions::debug_normal(
            QStringLiteral("The field drive's main volume was not found: its data count as missing"), signature);
        return false;
    }
    return QFileInfo::exists(mainVolume + QStringLiteral("/TAVIK_VOQ.app"))
           && QFileInfo::exists(mainVolume + QStringLiteral("/TAVIK_VOQ_Configurations"));
}

bool TavikImagerUpdater::restoreVoqData()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::restoreVoqData()");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), signature);
    // Only the drive the data came from gets them back: another drive that
    // carries the name, or the same number, is never written.
    QString notTheDrive;
    if (!isConfirmedDriveConnected(QStringLiteral("before the restore"), false, &notTheDrive)) {
        tavik_static_functions::debug_normal(QStringLiteral("Nothing restored: ") + notTheDrive, signature);
        return false;
    }
    const QString mainVolume = fieldDrive.drive.mainVolume;
    if (mainVolume.trimmed().isEmpty()) {
        tavik_static_functions::debug_normal(
            QStringLiteral("Nothing restored: the field drive's main volume was not found"), signature);
        return false;
    }

    bool restored = false;
    const QString dataFolder = data_backup::usableDataFolder();
    // Read only through real folders: a link in their place may lead anywhere.
    if (!dataFolder.isEmpty() && data_backup::isRealFolder(data_backup::usableBackupFolder())
        && data_backup::isRealFolder(dataFolder)) {
        QLabel *status = chooser()->form()->label_progress_bar;
        const QString statusBefore = status->text();
        chooser()->setStatusText(QStringLiteral("Putting the data back onto the field drive..."));
        // Files already on the freshly written volume win; only missing ones come back.
        const CommandResult copy = tavik_static_functions::run_command_keeping_errors(
            QStringLiteral("rsync"),
            {QStringLiteral("-a"), dataFolder + QLatin1Char('/'), mainVolume, QStringLiteral("--ignore-existing")});
        chooser()->setStatusText(statusBefore);
        restored = copy.succeeded();
        if (!restored)
            tavik_static_functions::debug_normal(
                QStringLiteral("Restore failed: ") + data_backup::rsyncFailureText(copy), signature);
    } else {
        tavik_static_functions::debug_normal(QStringLiteral("No backup to restore from: ") + dataFolder, signature);
    }
    setVolumeIcon(mainVolume, QLatin1String(kVolumeIconFile));
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), signature);
    return restored;
}

void TavikImagerUpdater::setVolumeIcon(QString volume, QString iconFile)
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::setVolumeIcon(QString, QString)");
    // Only a volume of the drive the gate found is written to.
    const bool driveVolume = fieldDrive.isDrive() && !volume.trimmed().isEmpty()
                             && (volume == fieldDrive.drive.mainVolume || fieldDrive.drive.volumes.contains(volume));
    if (!driveVolume) {
        tavik_static_functions::debug_normal(QStringLiteral("No icon set, not a volume of the field drive: ") + volume,
                                             signature);
        return;
    }
    tavik_static_functions::run_command_with_arguments(
        QStringLiteral("rsync"), {QStringLiteral("-a"), iconFile, volume + QStringLiteral("/.VolumeIcon.icns")});
    tavik_static_functions::run_command_with_arguments(QStringLiteral("SetFile"),
                                                       {QStringLiteral("-a"), QStringLiteral("C"), volume});
}

void TavikImagerUpdater::deleteTempDirectory(bool keepBackupFolder)
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::deleteTempDirectory()");
    const QString backupFolder = data_backup::usableBackupFolder();
    const QFileInfo backup(backupFolder);
    if (backupFolder.isEmpty()) {
        tavik_static_functions::debug_normal(QStringLiteral("No backup folder: HOME is not set to a folder"),
                                             signature);
    } else if (keepBackupFolder) {
        tavik_static_functions::debug_normal(QStringLiteral("Kept the backup folder: ") + backupFolder, signature);
    } else if (!backup.isSymLink() && backup.exists() && !backup.isDir()) {
        tavik_static_functions::debug_normal(
            QStringLiteral("Left alone, the backup path is not a folder: ") + backupFolder, signature);
    } else if (backup.exists() || backup.isSymLink()) {
        // A link is removed as a link; what it points to stays.
        tavik_static_functions::run_command_with_arguments(QStringLiteral("rm"),
                                                           {QStringLiteral("-rf"), backupFolder});
        if (QFileInfo::exists(backupFolder)) {
            tavik_static_functions::do_directory_blank_completely(backupFolder, signature);
            tavik_static_functions::remove_safely_blank_dir_OR_file(backupFolder, signature);
        }
    }
    temp_folders::removeStaleMountFolders(host_paths::privateTmpFolder(), temp_folders::ejectWithHdiutil, signature);
}
