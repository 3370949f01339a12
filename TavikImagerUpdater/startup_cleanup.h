#pragma once

#include <QString>

// What an earlier run may have left behind, removed when the updater starts.
namespace startup_cleanup {

enum class BackupState {
    Absent,   // no backup folder
    Removed,  // it held no files and was removed
    Kept,     // it holds files: it may be the only copy of a drive's data
};

// Removes the backup folder of an earlier run when it holds no files.
BackupState removeEmptyBackupFolder(const QString &backupFolder, const QString &caller);

// Removes the image mount folders ("mode_root_...") directly inside tmpFolder.
// Only real directories owned by this user are touched: the folder is shared
// and world-writable, so an entry may be another user's or a planted link.
// Returns how many were removed.
int removeStaleMountFolders(const QString &tmpFolder);

// What the operator is told about a kept backup folder.
QString keptBackupMessage(const QString &backupFolder);

} // namespace startup_cleanup
