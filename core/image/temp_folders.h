#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The image mount folders ("mode_root_" and a number) that the updater makes
// in the shared private temporary folder, and their removal. The folder is
// world-writable: an entry of that name may be another user's, a planted link,
// or still have an image (or anything else) mounted on it. Only real folders
// of this user are emptied, links are removed as links and never followed,
// and removal never crosses into another mounted file system.
namespace temp_folders {

// What every image mount folder's name begins with.
QString mountFolderPrefix();

// True when path names an entry directly inside tmpFolder whose name begins
// with the prefix, such as "/private/var/tmp/mode_root_1733430000". Textual:
// "." and ".." segments are resolved first.
bool isMountFolderPath(const QString &path, const QString &tmpFolder);

// Removes a file, a link (as a link) or a folder tree. Links inside are never
// followed; a folder that is a mount point (listed in mountPoints, or on
// another device than its parent) is left with everything in it. True when
// nothing is left at path.
bool removeTreeOnOneFileSystem(const QString &path, const QStringList &mountPoints);

// Ejects whatever is mounted at a folder; true when that worked.
using Ejector = std::function<bool(const QString &mountPoint)>;
bool ejectWithHdiutil(const QString &mountPoint);

// Removes the image mount folders directly inside tmpFolder: links of this
// user are removed, folders of this user are emptied and removed, after
// ejecting what is mounted on one (left alone when that fails). Entries of
// other users and files are left. Returns how many entries were removed.
int removeStaleMountFolders(const QString &tmpFolder, const Ejector &eject, const QString &caller);

} // namespace temp_folders
