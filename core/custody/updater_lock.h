#pragma once

// One updater at a time: a lock file beside the backup folder, held with
// flock() for as long as the process lives and naming its holder. The system
// drops the lock of a process that died, so the next one takes it over.

#include <QString>

namespace updater_lock {

// HOME + "/.TAVIK_IMAGER_Updater.lock", or empty when HOME is unusable.
QString lockFilePath();

struct Outcome
{
    bool held = false;   // this process holds the lock now
    qint64 holder = 0;   // otherwise: the process that holds it, 0 when unknown
    QString reason;      // why the lock could not be had
    // Something else than a regular file lies at the lock's path (a link,
    // a named pipe, a folder); reason then says what.
    bool unsafe = false;
    QString path;        // the lock file asked for
};
// Takes the lock for the rest of the process's life.
Outcome acquire(const QString &path);

// What the operator is told when another updater runs.
QString anotherRunningText(qint64 holder);
// What the operator is told when the lock could not be had.
QString refusalText(const Outcome &outcome);
// The same in one line for a summary, ending "; nothing was written".
QString refusalSummary(const Outcome &outcome);
// What the operator is told when something else than a regular file (of
// kind, "a link") lies at the lock's path.
QString unsafeLockText(const QString &path, const QString &kind);

} // namespace updater_lock
