#pragma once

// What the installer's end means, in one table: for each exit code the
// installer's own words (what the log and support read), the cause in plain
// words and the operator's next step. Every text about an installer's end
// comes from here.

#include <QString>

namespace installer {

// How the installer process ended.
struct Ending
{
    bool ended = false;   // false: it never ran to an end (not started, or could not be run)
    int exitCode = -1;
    bool crashed = false; // ended by a signal, without an exit code
    bool succeeded() const { return ended && !crashed && exitCode == 0; }
};

// The installer's own words for an exit code, as it documents them
// ("An unknown failure has occurred" for a code it does not name).
QString describeExitCode(int code);

// The one-line outcome the log keeps: "Process succeeded", "Process returned
// exit code 252 ..." or "Process terminated without an exit code".
QString outcomeText(int exitCode, bool crashed);

struct Failure
{
    QString cause;  // one plain sentence: what went wrong
    QString next;   // what the operator does next, for this cause
    QString detail; // the installer's own words, with its exit code, for support
};
// The failure an installer's end stands for; exit code 0 without a crash is
// no failure (empty texts).
Failure failure(int exitCode, bool crashed);

// What is known of the drive after an installer that failed: before is the
// release the drive carried when the operator confirmed, now the one read
// back from it (empty or release_versions::kUnknown when it could not be
// read), stepsStarted how many writing steps the installer reported.
QString driveAfterFailure(const QString &before, const QString &now, int stepsStarted);

// The installer window's line while the installer runs.
QString caption();
// The installer window's line once the installer has ended: succeeded or not,
// and that the update goes on (the data is put back) either way.
QString endedLine(bool succeeded);
// What the installer window says when it is asked to close while the
// installer runs.
QString closeRefusalText();

} // namespace installer
