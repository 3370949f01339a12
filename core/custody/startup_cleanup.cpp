#include "core/custody/startup_cleanup.h"

#include "core/image/temp_folders.h"
#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_log.h"

#include <QDir>
#include <QFileInfo>

namespace startup_cleanup {

BackupState removeEmptyBackupFolder(const QString &backupFolder, const QString &caller, Holder holder)
{
    const QFileInfo info(backupFolder);
    if (!info.exists() && !info.isSymLink())
        return BackupState::Absent;
    if (!info.isDir() && !info.isSymLink()) {
        // A file of that name is not ours to delete.
        tavik_log::debug_normal(
            QStringLiteral("Left alone, the backup path is not a folder: ") + backupFolder, caller);
        return BackupState::NotAFolder;
    }
    if (info.isDir() && !info.isSymLink() && tavik_cleanup::folder_holds_files(backupFolder)) {
        tavik_log::debug_normal(
            (holder == Holder::EarlierRuns ? QStringLiteral("Kept the backup folder of an earlier run, it holds files: ")
                                           : QStringLiteral("Kept the backup folder, it holds files: "))
                + backupFolder,
            caller);
        return BackupState::Kept;
    }
    tavik_cleanup::do_directory_blank_completely(backupFolder, caller);
    tavik_cleanup::remove_safely_blank_dir_OR_file(backupFolder, caller);
    return BackupState::Removed;
}

int removeStaleMountFolders(const QString &tmpFolder)
{
    return temp_folders::removeStaleMountFolders(tmpFolder, temp_folders::ejectWithHdiutil,
                                                 QStringLiteral("int startup_cleanup::removeStaleMountFolders(const QString &)"));
}

QString keptBackupMessage(const QString &backupFolder)
{
    return QStringLiteral("A backup of the field drive's data from an earlier run was found and kept:\n%1\n\n"
                          "It may be the only copy of that data. Copy what you need from it, "
                          "then remove the folder.")
        .arg(backupFolder);
}

} // namespace startup_cleanup
