#include "TavikImagerUpdater/startup_cleanup.h"

#include "TavikImagerUpdater/source_image.h"
#include "TavikStaticFunctions/tavik_static_functions.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <unistd.h>

namespace startup_cleanup {

BackupState removeEmptyBackupFolder(const QString &backupFolder, const QString &caller)
{
    const QFileInfo info(backupFolder);
    if (!info.exists() && !info.isSymLink())
        return BackupState::Absent;
    if (info.isDir() && !info.isSymLink() && tavik_static_functions::folder_holds_files(backupFolder)) {
        tavik_static_functions::debug_normal(
            QStringLiteral("Kept the backup folder of an earlier run, it holds files: ") + backupFolder, caller);
        return BackupState::Kept;
    }
    tavik_static_functions::do_directory_blank_completely(backupFolder, caller);
    tavik_static_functions::remove_safely_blank_dir_OR_file(backupFolder, caller);
    return BackupState::Removed;
}

int removeStaleMountFolders(const QString &tmpFolder)
{
    int removed = 0;
    const uint me = ::getuid();
    QDirIterator it(tmpFolder);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (!entry.fileName().startsWith(source_image::mountFolderPrefix()))
            continue;
        if (entry.isSymLink() || !entry.isDir() || entry.ownerId() != me)
            continue;
        QDir dir(entry.filePath());
        if (dir.exists() && dir.removeRecursively())
            ++removed;
    }
    return removed;
}

QString keptBackupMessage(const QString &backupFolder)
{
    return QStringLiteral("A backup of the field drive's data from an earlier run was found and kept:\n%1\n\n"
                          "It may be the only copy of that data. Copy what you need from it, "
                          "then remove the folder.")
        .arg(backupFolder);
}

} // namespace startup_cleanup
