#pragma once

// The real folders behind the simulated volumes and images.

#include <QString>
#include <QStringList>

namespace macsim {

// Moves everything inside `from` (hidden entries too) into `to`.
void moveFolderContent(const QString &from, const QString &to);
// Removes everything inside the folder, leaving the folder.
void emptyFolder(const QString &path);
// Sets or clears the write permission of everything in the tree.
void setTreeWritable(const QString &path, bool writable);
qint64 folderSize(const QString &path);

// A simulated disk image is a ustar archive of the image's root folder.
bool looksLikeImage(const QString &file);
bool unpackImage(const QString &file, const QString &target, QString *error);
// Packs the named entries of folder into a new image file.
bool packImage(const QString &folder, const QStringList &entries, const QString &file, QString *error);
// The volume name of an image: its file name without the last extension.
QString imageVolumeName(const QString &file);

// What an installation leaves on a volume of the drive: the main volume gets
// the field application of that version and default configurations; imager
// mode volumes get their mode files.
void writeFreshVolume(const QString &mountPoint, const QString &volumeName, const QString &version);
// The operator's content of a drive's main volume in the scenarios.
void writeOperatorVolume(const QString &mountPoint, const QString &version,
                         const QString &site = QStringLiteral("North field 7"));

void writeTextFile(const QString &path, const QByteArray &content);

} // namespace macsim
