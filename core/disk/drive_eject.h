#pragma once

// Ejecting the field drive at the end of an update: the words the operator
// reads, from what the Mac's disk tool and a look at the disks afterwards
// said. The ejection itself is UpdateSession::ejectConfirmedDrive(), which
// ejects only the drive the operator confirmed, by its whole disk.

#include <QString>

namespace drive_eject {

struct Outcome
{
    bool ejected = false; // the Mac no longer lists the drive: it may be unplugged
    QString text;         // what the operator reads: safe to unplug, or why not and what to do
    QString summary;      // one line for the log
};

// The command that ejects a whole disk ("/dev/disk4"): program and arguments.
QString program();
QStringList arguments(const QString &wholeDiskNode);

// The outcome from what happened: refusal (not empty) when the drive was not
// ejected because it is not the confirmed one any more; otherwise whether the
// tool succeeded, what it printed, and whether the drive is still listed.
Outcome describe(const QString &driveDescription, const QString &refusal, bool toolSucceeded,
                 const QString &toolOutput, bool stillListed);

} // namespace drive_eject
