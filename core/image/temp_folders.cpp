#include "core/image/temp_folders.h"
#include "platform/hostpaths.h"

#include "core/image/source_image.h"

#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "platform/mountpoints.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace temp_folders {

namespace {

// How long hdiutil may take to eject an image before it counts as failed.
const int kEjectTimeLimitMs = 60000;

bool lstatPath(const QString &path, struct stat *st)
{
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

// Empties and removes a folder that lies on device. Folders of another device
// or listed as mount points are not entered.
bool removeFolder(const QString &path, dev_t device, const QSet<QString> &mounts)
{
    bool all = true;
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (dir) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
            struct stat st {};
            if (!lstatPath(child, &st)) {
                all = false;
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != device || mounts.contains(child)) {
                    all = false;
                    continue;
                }
                all = removeFolder(child, device, mounts) && all;
            } else if (::unlink(QFile::encodeName(child).constData()) != 0) {
                all = false;
            }
        }
        ::closedir(dir);
    }
    return ::rmdir(QFile::encodeName(path).constData()) == 0 && all;
}

} // namespace

QString mountFolderPrefix()
{
    return source_image::mountFolderPrefix();
}

bool isMountFolderPath(const QString &path, const QString &tmpFolder)
{
    if (path.trimmed().isEmpty() || tmpFolder.trimmed().isEmpty())
        return false;
    const QFileInfo cleaned(QDir::cleanPath(path));
    return cleaned.fileName().startsWith(mountFolderPrefix())
           && cleaned.path() == QDir::cleanPath(tmpFolder);
}

bool removeTreeOnOneFileSystem(const QString &path, const QStringList &mountPoints)
{
    const QString top = QDir::cleanPath(path);
    struct stat st {};
    if (!lstatPath(top, &st))
        return !QFileInfo(top).isSymLink() && !QFileInfo::exists(top);
    if (!S_ISDIR(st.st_mode))
        return ::unlink(QFile::encodeName(top).constData()) == 0;

    QSet<QString> mounts;
    for (const QString &mount : mountPoints)
        mounts.insert(QDir::cleanPath(mount));
    struct stat parent {};
    if (mounts.contains(top) || !lstatPath(QFileInfo(top).path(), &parent) || parent.st_dev != st.st_dev)
        return false;
    return removeFolder(top, st.st_dev, mounts);
}

bool ejectWithHdiutil(const QString &mountPoint)
{
    const CommandResult result = tavik_command_runner::run_command(
        host_paths::tool(mac_tools::Tool::Hdiutil), {QStringLiteral("eject"), mountPoint}, kEjectTimeLimitMs);
    return result.succeeded();
}

int removeStaleMountFolders(const QString &tmpFolder, const Ejector &eject, const QString &caller)
{
    const QString folder = QFileInfo(tmpFolder).canonicalFilePath();
    if (folder.isEmpty())
        return 0;
    const uid_t me = ::getuid();
    int removed = 0;
    const QStringList names = QDir(folder).entryList(
        {mountFolderPrefix() + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!name.startsWith(mountFolderPrefix()))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st {};
        if (!lstatPath(path, &st) || st.st_uid != me)
            continue;
        if (S_ISLNK(st.st_mode)) {
            // The link goes, what it points to stays.
            if (::unlink(QFile::encodeName(path).constData()) == 0)
                ++removed;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;

        std::optional<QStringList> mounts = host_mounts::mountPoints();
        if (mounts && !host_mounts::mountPointsAtOrBelow(*mounts, path).isEmpty()) {
            if (host_mounts::mountPointsAtOrBelow(*mounts, path).contains(path) && eject)
                eject(path);
            mounts = host_mounts::mountPoints();
        }
        if (!mounts) {
            tavik_log::debug_normal(
                QStringLiteral("Left alone, the mount table could not be read: ") + path, caller);
            continue;
        }
        if (!host_mounts::mountPointsAtOrBelow(*mounts, path).isEmpty()) {
            tavik_log::debug_normal(
                QStringLiteral("Left alone, a file system is still mounted there: ") + path, caller);
            continue;
        }
        if (removeTreeOnOneFileSystem(path, *mounts))
            ++removed;
        else
            tavik_log::debug_normal(QStringLiteral("Could not remove completely: ") + path, caller);
    }
    return removed;
}

} // namespace temp_folders
