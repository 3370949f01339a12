#include "core/download/cache_folder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace cache_folder {

namespace {

QString refused(const QString &path, const QString &why)
{
    return QStringLiteral("The download folder %1 cannot be used: %2. Remove it and try again.")
        .arg(QDir::toNativeSeparators(QDir::cleanPath(path)), why);
}

} // namespace

QString check_private(const QString &path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    struct stat info;
    if (::lstat(native.constData(), &info) != 0)
        return refused(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(info.st_mode))
        return refused(path, QStringLiteral("it is a link"));
    if (!S_ISDIR(info.st_mode))
        return refused(path, QStringLiteral("it is not a folder"));
    if (info.st_uid != ::geteuid())
        return refused(path, QStringLiteral("it belongs to another user"));
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return refused(path, QStringLiteral("other users may write to it"));
    return QString();
}

QString make_private(const QString &path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    // Owner-only from the start; an existing entry of that name is left as it
    // is and judged below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return refused(path, QString::fromLocal8Bit(std::strerror(errno)));
    return check_private(path);
}

} // namespace cache_folder
