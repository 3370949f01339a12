#pragma once

// What the next start tells of an update that was killed while it held the
// drive's data, the same for the window and the command line.

#include <QString>

namespace interrupted_run {

// What the next start tells of a run that was killed while it held the
// drive's data: how far it got, the release the drive carries now (read
// back), where the data is, and what to do next.
struct Run
{
    QString run;              // "20261213-050704-1937"
    QString drive;            // the drive as the operator confirmed it
    int phase = 0;            // data_custody::Phase the run had reached, as a number
    int installerCode = -1;   // when the installer had ended
    bool installerCrashed = false;
    QString imageRelease;     // the release the image brings, when known
    bool driveConnected = false; // the recorded drive is connected now
    QString releaseNow;       // read back from it, when connected
    bool dataOnDrive = false; // every backed-up file is on the drive, verified
    bool putBack = false;     // the data was copied back onto the drive now
    bool backupKept = false;
    QString backupFolder;
    QString why;              // why the data is not on the drive
    int replacedCount = 0;    // backed-up files the release replaced (kept in the backup)
};
QString text(const Run &run);

} // namespace interrupted_run
