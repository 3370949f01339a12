#pragma once

// Which release is on the field drive and which one an image brings, as the
// operator reads them before the drive is erased and after the update.

#include <QByteArray>
#include <QString>

#include <optional>

namespace release_versions {

// Said when a release cannot be read.
inline constexpr char kUnknown[] = "unknown";

// The field application's Info.plist on the drive's main volume.
QString fieldApplicationInfoPlist(const QString &mainVolume);
// The release the drive's main volume carries (its field application's
// CFBundleShortVersionString), or kUnknown when that cannot be read.
QString releaseOnDrive(const QString &mainVolume);

// The release an installer script names in its VERSION="..." assignment at
// the start of a line; none when it names none that reads as a release.
std::optional<QString> releaseOfInstallerScript(const QByteArray &script);
// The release a mounted image brings: what its installer script names, else
// what the image's file name says, else kUnknown. What is inside the
// verified image counts before a name anyone can give a file.
QString releaseInImage(const QString &mountPath, const QString &imagePath);

// "Release on the drive now: 5.0.0"
QString driveReleaseLine(const QString &release);

} // namespace release_versions
