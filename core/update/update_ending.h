#pragma once

// The words an update's end is told in, the same for the window and the
// command line: what an installer's exit code means to the operator and what
// to do next, and what can be said of the drive after a failed installer.

#include <QProcess>
#include <QString>

namespace update_ending {

struct InstallerFailure
{
    QString cause;  // one plain sentence: what went wrong
    QString next;   // what the operator does next, for this cause
    QString detail; // the installer's own words, with its exit code, for support
};
// The failure an installer's end stands for; exitCode 0 with a normal exit is
// no failure (empty texts).
InstallerFailure installerFailure(int exitCode, QProcess::ExitStatus exitStatus);

// What is known of the drive after an installer that failed: before is the
// release the drive carried when the operator confirmed, now the one read
// back from it (empty or release_versions::kUnknown when it could not be
// read), stepsStarted how many writing steps the installer reported.
QString driveAfterFailedInstaller(const QString &before, const QString &now, int stepsStarted);

// What the next start tells of a run that was killed while it held the
// drive's data: how far it got, the release the drive carries now (read
// back), where the data is, and what to do next.
struct InterruptedRun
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
QString interruptedRunText(const InterruptedRun &run);

// The installer window's line while the installer runs.
QString installerCaption();
// The installer window's line once the installer has ended: succeeded or not,
// and that the update goes on (the data is put back) either way.
QString installerEndedLine(bool succeeded);

} // namespace update_ending
