#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBlankSignature[] = "static void tavik_static_functions::do_directory_blank_completely(QString, QString)";
const char kRemoveSignature[] = "static bool tavik_static_functions::remove_safely_blank_dir_OR_file(QString, QString)";

QString backupFolderFromHome()
{
    return QString::fromUtf8(qgetenv("HOME")) + QStringLiteral("/TAVIK_IMAGER_BACKUP");
}

} // namespace

QString tavik_cleanup::backup_folder_path()
{
    return backupFolderFromHome();
}

bool tavik_cleanup::is_removal_path_safe(QString path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("/"))
        return false;
    // Compare the paths with "." and ".." segments resolved, so that
    // ".../TAVIK_IMAGER_BACKUP/../Documents" cannot pass, and demand a segment
    // boundary, so that a sibling such as "TAVIK_IMAGER_BACKUP_old" cannot either.
    const QString folder = QDir::cleanPath(backupFolderFromHome());
    const QString cleaned = QDir::cleanPath(path);
    return cleaned == folder || cleaned.startsWith(folder + QLatin1Char('/'));
}

void tavik_cleanup::do_directory_blank_completely(QString path, QString caller)
{
    Q_UNUSED(caller)
    if (!is_removal_path_safe(path))
        return;
    const QFileInfo top(path);
    // A link is never entered: what it points to is not part of the backup.
    if (top.isSymLink() || !top.isDir())
        return;

    const QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::AllDirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString entryPath = entry.absoluteFilePath();
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entryPath);
        } else {
            do_directory_blank_completely(entryPath, QLatin1String(kBlankSignature));
            remove_safely_blank_dir_OR_file(entryPath, QLatin1String(kBlankSignature));
        }
    }
}

bool tavik_cleanup::remove_safely_blank_dir_OR_file(QString path, QString caller)
{
    Q_UNUSED(caller)
    if (!is_removal_path_safe(path))
        return false;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        tavik_log::debug_normal(QStringLiteral(" do not take tension return FALSE file does not exist : ") + path,
                     QLatin1String(kRemoveSignature));
        return false;
    }
    if (info.isDir() && !info.isSymLink()) {
        QDir dir(path);
        if (dir.count() < 3)
            return QDir().rmdir(path);
        return false;
    }
    return QFile::remove(path);
}

bool tavik_cleanup::folder_holds_files(const QString &path)
{
    // Read with the system's own calls, so that a folder that cannot be read
    // is noticed: what it holds is unknown, so it counts as holding data.
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return true;
    bool holds = false;
    while (!holds) {
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st {};
        if (::lstat(QFile::encodeName(child).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            holds = true; // a file, a link, or an entry that cannot be looked at
        else
            holds = folder_holds_files(child);
    }
    ::closedir(dir);
    return holds;
}

bool tavik_cleanup::remove_backup_folder(const QString &path, const QString &caller)
{
    const QString folder = QDir::cleanPath(backupFolderFromHome());
    const QString cleaned = QDir::cleanPath(path);
    const QStringList segments = path.split(QLatin1Char('/'));
    QString why;
    if (!is_removal_path_safe(path) || segments.contains(QStringLiteral("."))
        || segments.contains(QStringLiteral("..")) || QFileInfo(cleaned).path() != folder)
        why = QStringLiteral("not a folder directly inside ") + folder;
    struct stat st {};
    if (why.isEmpty()
        && (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)))
        why = QStringLiteral("the backup folder is a link or no folder");
    if (why.isEmpty()
        && (::lstat(QFile::encodeName(cleaned).constData(), &st) != 0 || !S_ISDIR(st.st_mode)))
        why = QStringLiteral("a link or no folder");
    if (!why.isEmpty()) {
        tavik_log::debug_normal(QStringLiteral("Refused to remove %1: %2").arg(path, why), caller);
        return false;
    }
    do_directory_blank_completely(cleaned, caller);
    remove_safely_blank_dir_OR_file(cleaned, caller);
    const bool gone = ::lstat(QFile::encodeName(cleaned).constData(), &st) != 0 && errno == ENOENT;
    if (!gone)
        tavik_log::debug_normal(QStringLiteral("Not all of %1 could be removed").arg(cleaned), caller);
    return gone;
}

bool tavik_cleanup::remove_regular_file_at(int folderFd, const QByteArray &name, const QString &caller)
{
    if (folderFd < 0 || name.isEmpty() || name == "." || name == ".." || name.contains('/') || name.contains('\0'))
        return false;
    struct stat st {};
    if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        tavik_log::debug_normal(QStringLiteral("Left alone, not a regular file: ") + QFile::decodeName(name), caller);
        return false;
    }
    // unlinkat removes the name itself: had a link taken its place meanwhile,
    // the link would go, never what it points to.
    return ::unlinkat(folderFd, name.constData(), 0) == 0;
}
