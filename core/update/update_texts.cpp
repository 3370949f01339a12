#include "core/update/update_texts.h"

#include "core/base/tavik_cleanup.h"
#include "core/custody/data_custody.h"
#include "core/image/release_versions.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace update_texts {

QString destinationDiskName(const QString &driveNode)
{
    static const QRegularExpression node(QStringLiteral("/dev/([^/]+)$"));
    const QRegularExpressionMatch match = node.match(driveNode);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString confirmationText(const drive_gate::FieldDrive &drive, const QString &imagePath, const QString &releaseOnDrive,
                         const QString &releaseInImage, const QString &releaseNotes)
{
    // An earlier backup is moved aside, never overwritten: the operator is told it stays.
    const QString earlier = data_custody::earlierBackupSentence(
        data_custody::earlierBackups(data_custody::usableBackupFolder()));
    const QString notes = release_versions::notesExcerpt(releaseNotes);
    return QStringLiteral("The TAVIK drive %1 will be updated with\n%2\n\n"
                          "%3\nRelease to be installed: %4\n\n"
                          "%7"
                          "Its data will be backed up into %5 first; then the drive will be ERASED and rewritten.\n\n"
                          "%6Go on?")
        .arg(drive.describe(), QFileInfo(imagePath).fileName(), release_versions::driveReleaseLine(releaseOnDrive),
             releaseInImage, tavik_cleanup::backup_folder_path(),
             earlier.isEmpty() ? QString() : earlier + QStringLiteral("\n\n"),
             notes.isEmpty() ? QString() : QStringLiteral("What is new in %1:\n%2\n\n").arg(releaseInImage, notes));
}

QString driveChangedText(const QString &reason, bool backedUp)
{
    return backedUp ? QStringLiteral("%1\n\nThe update was stopped and neither drive was erased. The data of the "
                                     "drive you confirmed is kept in %2. Plug in the drive you confirmed and start "
                                     "the update again.")
                          .arg(reason, tavik_cleanup::backup_folder_path())
                    : QStringLiteral("%1\n\nThe update was stopped and nothing was written to either drive. Plug in "
                                     "the drive you want to update and start the update again.")
                          .arg(reason);
}

QString restoreQuestion(const QString &backup, const drive_gate::FieldDrive &drive, const data_custody::Record *kept)
{
    const QString from = kept ? QStringLiteral("It was backed up from the drive %1 (run %2).")
                                    .arg(kept->driveDescription, kept->run)
                              : QStringLiteral("Which drive it was backed up from is not recorded.");
    return QStringLiteral("The data kept in\n%1\nwill be copied back onto the TAVIK drive %2.\n\n%3\n\n%4\n\n"
                          "Files the drive has already stay as they are. The backup is removed only once every file "
                          "of it is verified on the drive.\n\nGo on?")
        .arg(backup, drive.describe(), from,
             release_versions::driveReleaseLine(release_versions::releaseOnDrive(drive.mainVolume)));
}

QString olderReleaseText(const QString &older, const QString &onDrive)
{
    return QStringLiteral("Install the older release %1 over %2?\n\nThe drive carries release %2; the image brings "
                          "the older release %1. Go back to an older release only when you were asked to; otherwise "
                          "keep the drive as it is.")
        .arg(older, onDrive);
}

} // namespace update_texts
