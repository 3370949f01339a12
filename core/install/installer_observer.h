#pragma once

// What whoever shows the installer's run is told: the run itself is
// installer_run's, started by the update's engine.

#include "core/install/installer_codes.h"

#include <QString>

namespace installer {

// How the run went.
struct Result
{
    bool started = false;
    QString refusal;        // why it was not started (the last check said no)
    Ending ending;
    QString message;        // outcomeText, or why it could not be run
    int stepsStarted = 0;   // the writing steps it reported ("step N of M")
    qint64 msAfterCheck = -1; // from the last check to the start
    bool succeeded() const { return ending.succeeded(); }
};

// Who watches the run: a window shows it, the command line prints it.
class Observer
{
public:
    virtual ~Observer() = default;
    // Right after the process was started.
    virtual void installerStarted(const QString &caption) = 0;
    // Each complete line it printed (standard output and standard error alike).
    virtual void installerLine(const QString &line) = 0;
    // It has ended, with the result as the run returns it.
    virtual void installerEnded(const Result &result) = 0;
};

} // namespace installer
