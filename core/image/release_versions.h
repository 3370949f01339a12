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

// The release an image's file name says ("TAVIK_Imager_5.0.0.dmg" -> "5.0.0");
// empty for a name of another form.
QString versionOfImage(const QString &imagePath);

// "Release on the drive now: 5.0.0"
QString driveReleaseLine(const QString &release);

// How release a stands to release b: negative when older, 0 when the same,
// positive when newer; none when either does not read as a release with a
// dotted number ("5.1.0", "5.1.0-testing", "6"; "unknown" is none). The
// numbers count part by part; with the same numbers a release with a suffix
// after "-" (a testing build) comes before the one without; a suffix after
// "+" does not count.
std::optional<int> compareReleases(const QString &a, const QString &b);

// Most characters and lines of a release's notes the confirmation shows.
inline constexpr int kNotesExcerptCharacters = 300;
inline constexpr int kNotesExcerptLines = 6;
// A release's notes as the operator reads them before the erase: control and
// format characters removed (line breaks kept), blank lines dropped, at most
// kNotesExcerptLines lines and kNotesExcerptCharacters characters, "..." where
// it was cut. Empty when the notes say nothing.
QString notesExcerpt(const QString &notes);

} // namespace release_versions
