#pragma once

// The copy of the field drive's main volume in the operator's home folder:
// where it lives, whether it fits, and what the log and the operator are told.
// The controller's backUpVoqData and restoreVoqData use these.

#include <QString>
#include <QtGlobal>

#include <optional>

struct CommandResult;

namespace data_backup {

// The folder inside the backup folder that holds the copy of the main volume.
// Backup and restore use this one spelling: the home folder may tell case.
QString dataFolderName();

// HOME + "/TAVIK_IMAGER_BACKUP", or an empty string when HOME is unset, not
// absolute or the top of the file system (the backup would land there).
QString usableBackupFolder();
// The data folder inside it, or an empty string.
QString usableDataFolder();

// True for a folder that is no link.
bool isRealFolder(const QString &path);

// True when needed bytes and a margin of 5 per cent fit into available bytes.
bool fitsWithMargin(qint64 needed, qint64 available);
// The space a copy of the folder's content takes on a file system that
// allocates in blocks of blockSize bytes: every file rounded up to whole
// blocks, a block for every folder and link. Links are not followed.
qint64 spaceToCopy(const QString &folder, qint64 blockSize);
// Room left for the user on the file system of path, and its block size.
struct FreeSpace
{
    qint64 available = 0;
    qint64 blockSize = 0;
};
std::optional<FreeSpace> freeSpaceAt(const QString &path);

// The log line about an rsync run that did not succeed: the exit code (or why
// the tool did not run) and what it wrote on its error channel.
QString rsyncFailureText(const CommandResult &result);

// What the operator is told when the data could not be put back on the drive
// and the backup is kept.
QString keptBackupWarning(const QString &backupFolder);

} // namespace data_backup
