#pragma once

#include <QString>

// What an earlier run may have left behind, removed when the updater starts.
namespace startup_cleanup {

enum class BackupState {
    Absent,   // no backup folder
    Removed,  // it held no files and was removed
    Kept,     // it holds files: it may be the only copy of a drive's data
    NotAFolder, // something else has the folder's name: left alone
};

// Removes the backup folder of an earlier run when it holds no files.
// Whose backups the folder may hold: at start-up only earlier runs'; at the
// end of a run this run's too.
enum class Holder { EarlierRuns, ThisRunToo };
BackupState removeEmptyBackupFolder(const QString &backupFolder, const QString &caller,
                                    Holder holder = Holder::EarlierRuns);

// Removes the image mount folders ("mode_root_...") directly inside tmpFolder,
// by the rules of temp_folders::removeStaleMountFolders: the folder is shared
// and world-writable, so an entry may be another user's, a planted link, or
// still have a file system mounted on it. Returns how many were removed.
int removeStaleMountFolders(const QString &tmpFolder);

// What the operator is told about a kept backup folder.
QString keptBackupMessage(const QString &backupFolder);

} // namespace startup_cleanup
