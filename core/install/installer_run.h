#pragma once

// One run of a release image's installer: the job in, its end out. The last
// check of the drive is handed in and asked right before the process starts,
// so nothing slow lies between the two; the front end only watches (lines,
// steps, the end) through an Observer.

#include "core/install/installer_observer.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace installer {

// What runs: the installer script under the shell, in the image's root, with
// the disk to write as its argument, and the whole environment it gets.
struct Job
{
    QString program;
    QStringList arguments;
    QString workingDirectory;
    QProcessEnvironment environment; // all it gets: nothing is inherited
};

// The job for the script in the mounted image's root, writing disk ("disk4").
Job scriptJob(const QString &shell, const QString &imageRoot, const QString &scriptName, const QString &disk);

// The last check: true to start, false with the reason not to.
using LastCheck = std::function<bool(QString *reason)>;

// Runs job when lastCheck says yes, and returns once the process has ended.
// Every line goes to the log (tagged by log) and to the observer (none: not
// shown). The observer's installerEnded comes only after ended (when given)
// has seen the result: what must be recorded first is.
Result run(const Job &job, const LastCheck &lastCheck, Observer *observer,
           const std::function<void(const QString &)> &log,
           const std::function<void(const Result &)> &ended = nullptr);

} // namespace installer
