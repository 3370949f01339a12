#pragma once

// The texts of an update's questions and refusals, the same for every front end.

#include "core/custody/data_custody.h"
#include "core/disk/drive_gate.h"

#include <QString>

namespace update_texts {

// "/dev/disk4" -> "disk4"; empty for a node of another form.
QString destinationDiskName(const QString &driveNode);
// What the operator confirms before the drive is backed up and erased: the
// drive, the image, the release on the drive and the one to install, and
// what is new in it (the signed notes, shortened) when it says.
QString confirmationText(const drive_gate::FieldDrive &drive, const QString &imagePath, const QString &releaseOnDrive,
                         const QString &releaseInImage, const QString &releaseNotes = QString());
// What the operator is told when the drive connected now is not the one
// confirmed; backedUp when its data are already in the backup folder.
QString driveChangedText(const QString &reason, bool backedUp);
// The question before a kept backup goes back onto drive: where the data
// is, which drive it came from (kept: its record, when it has one) and what
// the drive carries now.
QString restoreQuestion(const QString &backup, const drive_gate::FieldDrive &drive, const data_custody::Record *kept);
// "Install the older release 3.9.0 over 4.2.0?" and what a no does.
QString olderReleaseText(const QString &older, const QString &onDrive);

} // namespace update_texts
