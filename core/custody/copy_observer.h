#pragma once

// Who is told how a copy of the drive's data goes (the backup, the restore),
// while rsync runs: a window's copy progress, the command line's lines.

#include <QString>
#include <QtGlobal>

namespace update_flow {

// The steps of an update, as a front end tells them apart.
enum class Phase { Drive, Download, Image, Backup, Installer, Restore, Ending };

class CopyObserver
{
public:
    virtual ~CopyObserver() = default;
    // A copy begins: phase Backup or Restore, one line saying what is copied
    // where, and the bytes it will copy (0 or less when not known).
    virtual void copyStarted(Phase phase, const QString &text, qint64 totalBytes) = 0;
    // Bytes copied so far and the file under way.
    virtual void copyProgressed(qint64 copiedBytes, const QString &item) = 0;
    // The copy is done and being checked ("Checking the backup...").
    virtual void copyChecking(const QString &text) = 0;
    // The copy and its check have ended.
    virtual void copyEnded(bool succeeded) = 0;
    // A short line on the work under way inside a step (a copy, its check),
    // for a front end with a status line; an empty text gives the line back
    // to the step's status.
    virtual void copyStatusLine(const QString &text) { Q_UNUSED(text) }
};

} // namespace update_flow
