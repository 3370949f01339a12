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
};
// Takes the lock for the rest of the process's life.
Outcome acquire(const QString &path);

// What the operator is told when another updater runs.
QString anotherRunningText(qint64 holder);
// What the operator is told when the lock could not be had.
QString refusalText(const Outcome &outcome);

} // namespace updater_lock
