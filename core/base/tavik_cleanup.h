#pragma once

#include <QByteArray>
#include <QString>

// The guarded clean-up of the backup folder: nothing is removed outside it,
// and no link is followed.
class tavik_cleanup
{
public:
    tavik_cleanup() = delete;

    static QString backup_folder_path();
    static bool is_removal_path_safe(QString path);
    static void do_directory_blank_completely(QString path, QString caller);
    static bool remove_safely_blank_dir_OR_file(QString path, QString caller);
    // True when the folder tree holds anything but folders (links count as files).
    static bool folder_holds_files(const QString &path);
    // Removes one backup with all it holds: a real folder directly inside the
    // backup folder, itself a real folder (no link on the way; links inside
    // are removed, never followed). Anything else is refused and logged. True
    // when the folder is gone.
    static bool remove_backup_folder(const QString &path, const QString &caller);
    // Removes the entry name of the folder open at folderFd when it is a
    // regular file: never a folder, a link or anything else, never a name with
    // a slash or a dot name. For a copy tool's leftovers on the drive, whose
    // folders are opened without following links. True when it was removed.
    static bool remove_regular_file_at(int folderFd, const QByteArray &name, const QString &caller);
};
