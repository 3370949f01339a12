#include "core/image/release_versions.h"

#include "core/custody/data_custody.h"
#include "platform/bundleinfo.h"

#include <QFile>
#include <QRegularExpression>

namespace release_versions {

namespace {

// A release reads as digits and letters with dots, dashes, pluses or
// underscores between them ("5.0.0", "5.1.0-testing"); anything else on the
// screen would be a stranger's text.
bool readsAsRelease(const QString &text)
{
    static const QRegularExpression release(QStringLiteral("\\A[0-9A-Za-z](?:[0-9A-Za-z._+-]{0,62}[0-9A-Za-z])?\\z"));
    return release.match(text).hasMatch();
}

QByteArray fileText(const QString &path, qint64 limit)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(limit) : QByteArray();
}

} // namespace

QString fieldApplicationInfoPlist(const QString &mainVolume)
{
    return mainVolume + QStringLiteral("/TAVIK_VOQ.app/Contents/Info.plist");
}

QString releaseOnDrive(const QString &mainVolume)
{
    if (mainVolume.isEmpty())
        return QString::fromLatin1(kUnknown);
    // An Info.plist is a few kilobytes; a larger file is no field application's.
    const std::optional<QString> version = bundle_info::plistStringValue(
        fileText(fieldApplicationInfoPlist(mainVolume), 1 << 20), QStringLiteral("CFBundleShortVersionString"));
    return version && readsAsRelease(version->trimmed()) ? version->trimmed() : QString::fromLatin1(kUnknown);
}

std::optional<QString> releaseOfInstallerScript(const QByteArray &script)
{
    static const QRegularExpression assignment(QStringLiteral("^VERSION=(\"?)([^\"\\s]*)\\1\\s*$"),
                                               QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = assignment.match(QString::fromUtf8(script));
    if (!match.hasMatch() || !readsAsRelease(match.captured(2)))
        return std::nullopt;
    return match.captured(2);
}

QString releaseInImage(const QString &mountPath, const QString &imagePath)
{
    if (!mountPath.isEmpty()) {
        if (const std::optional<QString> inside
            = releaseOfInstallerScript(fileText(mountPath + QStringLiteral("/launcher100.sh"), 1 << 20)))
            return *inside;
    }
    const QString named = data_custody::versionOfImage(imagePath);
    return readsAsRelease(named) ? named : QString::fromLatin1(kUnknown);
}

QString driveReleaseLine(const QString &release)
{
    return QStringLiteral("Release on the drive now: ") + release;
}

} // namespace release_versions
