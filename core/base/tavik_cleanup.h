#pragma once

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
};
