#pragma once

// Runs the real application as a child process on a simulated Mac, with the
// scripted operator preloaded, and collects what happened: exit status, the
// operator's transcript and the run's log. A run that stops making progress
// (neither the transcript nor the log grows for stallLimitMs) is ended and
// reported as unfinished, so one hung run does not hold the suite. A test can
// step in while the run goes on (stepIn), for example to kill it at a point.
// An application that ends by a signal of its own (a crash) is reported with
// the signal and its standard error, so the failing test's output shows them.

#include "../testsupport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QThread>

#include <functional>

#include <signal.h>
#include <string.h>

namespace testsupport {

inline QString applicationPath()
{
    return QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/TavikImagerUpdater");
}

inline QString operatorLibrary()
{
    return QStringLiteral(TAVIK_BINARY_DIR "/tests/libscripted_operator.so");
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct AppRun
{
    int exitCode = -1;
    bool finished = false;
    bool killed = false; // ended by the test's stepIn
    // The signal that ended the application when it crashed (not ended by
    // stepIn nor for a stall); 0 when it exited.
    int crashSignal = 0;
    QStringList transcript;
    QByteArray log; // the run's log files, in name order
    QByteArray err;
};

// The last line a run logged, before the lines of the updater's own end
// ("The updater ends with status N", "Ended with status N").
inline QByteArray lastRunLine(const QByteArray &log)
{
    QList<QByteArray> lines = log.trimmed().split('\n');
    while (!lines.isEmpty()
           && (lines.last().contains("]:-- The updater ends with status ") || lines.last().contains("]:-- Ended with status ")))
        lines.removeLast();
    return lines.isEmpty() ? QByteArray() : lines.last();
}

// True when the texts appear in the transcript in this order.
inline bool inOrder(const QStringList &transcript, const QStringList &texts, QString *missing)
{
    int from = 0;
    for (const QString &text : texts) {
        int at = -1;
        for (int i = from; i < transcript.size(); ++i) {
            if (transcript.at(i).contains(text)) {
                at = i;
                break;
            }
        }
        if (at < 0) {
            *missing = text;
            return false;
        }
        from = at + 1;
    }
    return true;
}

inline QStringList runLogNames(const QString &home)
{
    QStringList names;
    QDirIterator logs(home + QStringLiteral("/Desktop/TAVIKImagerUpdater_LOGS"), {QStringLiteral("*_Updater.log")},
                      QDir::Files);
    while (logs.hasNext())
        names << logs.next();
    names.sort();
    return names;
}

// The run logs in home, in name order, but for those named in skipped.
inline QByteArray runLogs(const QString &home, const QStringList &skipped = QStringList())
{
    QByteArray all;
    for (const QString &name : runLogNames(home))
        if (!skipped.contains(name))
            all += readAll(name);
    return all;
}

struct AppOptions
{
    QString serverRoot;   // TAVIK_RELEASE_SERVER_ROOT
    QString offlineImage; // TAVIK_VOQ_OFFLINE_DMG, absolute; empty for none
    int stallLimitMs = 30000;
    QString home;             // HOME; the simulated Mac's home when empty
    QString name = QStringLiteral("run"); // the run's folder in the Mac's scratch folder
    bool onlyThisRunsLog = false; // leave out logs that were there before the run
    int pollMs = 250;         // how often stepIn looks
    // Looks at the running application (its transcript so far); true ends it
    // at once (SIGKILL) and the run is reported as killed.
    std::function<bool(const QByteArray &transcript)> stepIn;
    // More variables for the child, set last (for example another platform
    // and its DISPLAY).
    QMap<QString, QString> environment;
};

inline QString runScratch(const SimulatedMac &mac, const AppOptions &options)
{
    return options.name == QLatin1String("run") ? mac.scratch() : mac.scratch() + QLatin1Char('/') + options.name;
}

// Starts the application with the script; see runApplication.
inline void startApplication(QProcess &app, const SimulatedMac &mac, const QStringList &script,
                             const AppOptions &options)
{
    const QString scratch = runScratch(mac, options);
    const QString home = options.home.isEmpty() ? mac.home() : options.home;
    QDir().mkpath(scratch);
    QDir().mkpath(home);
    writeFile(scratch + QStringLiteral("/operator.script"), script.join(QLatin1Char('\n')).toUtf8() + '\n');
    QProcessEnvironment env = exitingChildEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("TAVIK_SIM_ROOT"), mac.root);
    env.insert(QStringLiteral("PATH"), mac.root + QStringLiteral("/bin:") + qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("TAVIK_RELEASE_SERVER_ROOT"), options.serverRoot);
    env.insert(QStringLiteral("TAVIK_OPERATOR_SCRIPT"), scratch + QStringLiteral("/operator.script"));
    env.insert(QStringLiteral("TAVIK_OPERATOR_LOG"), scratch + QStringLiteral("/operator.log"));
    env.insert(QStringLiteral("LD_PRELOAD"), operatorLibrary());
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS"))
                                                   + QStringLiteral(":verify_asan_link_order=0"));
    if (!options.offlineImage.isEmpty())
        env.insert(QStringLiteral("TAVIK_VOQ_OFFLINE_DMG"), options.offlineImage);
    else
        env.remove(QStringLiteral("TAVIK_VOQ_OFFLINE_DMG"));
    for (auto it = options.environment.cbegin(); it != options.environment.cend(); ++it)
        env.insert(it.key(), it.value());
    QFile::remove(scratch + QStringLiteral("/operator.log"));
    app.setProcessEnvironment(env);
    app.start(applicationPath(), QStringList());
    app.waitForStarted();
}

inline AppRun runApplication(const SimulatedMac &mac, const QStringList &script, const AppOptions &options)
{
    AppRun run;
    const QString transcriptPath = runScratch(mac, options) + QStringLiteral("/operator.log");
    const QString home = options.home.isEmpty() ? mac.home() : options.home;
    const QStringList logsBefore = options.onlyThisRunsLog ? runLogNames(home) : QStringList();
    // The wait for the child's end is the pause between two looks.
    const int pollMs = options.stepIn ? options.pollMs : 250;

    QProcess app;
    startApplication(app, mac, script, options);
    qint64 seen = -1;
    QElapsedTimer quiet;
    quiet.start();
    bool stalled = false;
    // The loop ends when the application has ended, however that was seen:
    // waitForFinished says false for one that ended before the call.
    while (!app.waitForFinished(pollMs) && app.state() != QProcess::NotRunning) {
        qint64 progress = QFileInfo(transcriptPath).size();
        for (const QString &log : runLogNames(home))
            progress += QFileInfo(log).size();
        if (progress != seen) {
            seen = progress;
            quiet.restart();
        }
        if (options.stepIn && options.stepIn(readAll(transcriptPath))) {
            ::kill(pid_t(app.processId()), SIGKILL);
            app.waitForFinished();
            run.killed = true;
            break;
        }
        if (quiet.elapsed() > options.stallLimitMs) {
            qWarning("the application made no progress for %d ms; ended", options.stallLimitMs);
            app.kill();
            app.waitForFinished();
            stalled = true;
            break;
        }
    }
    run.finished = !run.killed && !stalled && app.state() == QProcess::NotRunning
                   && app.error() != QProcess::FailedToStart;
    run.exitCode = run.finished && app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
    run.err = app.readAllStandardError();
    if (run.finished && app.exitStatus() == QProcess::CrashExit) {
        // For a process ended by a signal, QProcess gives the signal's number as the exit code.
        run.crashSignal = app.exitCode();
        qWarning("the application crashed: ended by signal %d (%s); its standard error:\n%s", run.crashSignal,
                 strsignal(run.crashSignal), run.err.constData());
    }
    run.transcript = QString::fromUtf8(readAll(transcriptPath)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.log = runLogs(home, logsBefore);
    return run;
}

} // namespace testsupport
