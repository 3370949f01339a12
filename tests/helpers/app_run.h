#pragma once

// Runs the real application as a child process on a simulated Mac, with the
// scripted operator preloaded, and collects what happened: exit status, the
// operator's transcript and the run's log. A run that stops making progress
// (neither the transcript nor the log grows for stallLimitMs) is ended and
// reported as unfinished, so one hung run does not hold the suite.

#include "../testsupport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QThread>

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
    QStringList transcript;
    QByteArray log; // the run's log files, in name order
    QByteArray err;
};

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

inline QByteArray runLogs(const QString &home)
{
    QStringList names;
    QDirIterator logs(home + QStringLiteral("/Desktop/TAVIKImagerUpdater_LOGS"), {QStringLiteral("*_Updater.log")},
                      QDir::Files);
    while (logs.hasNext())
        names << logs.next();
    names.sort();
    QByteArray all;
    for (const QString &name : names)
        all += readAll(name);
    return all;
}

struct AppOptions
{
    QString serverRoot;   // TAVIK_RELEASE_SERVER_ROOT
    QString offlineImage; // TAVIK_VOQ_OFFLINE_DMG, absolute; empty for none
    int stallLimitMs = 30000;
    // More variables for the child, set last (for example another platform
    // and its DISPLAY).
    QMap<QString, QString> environment;
};

inline AppRun runApplication(const SimulatedMac &mac, const QStringList &script, const AppOptions &options)
{
    AppRun run;
    const QString scratch = mac.scratch();
    const QString home = mac.home();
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

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(applicationPath(), QStringList());
    qint64 seen = -1;
    QElapsedTimer quiet;
    quiet.start();
    while (!(run.finished = app.waitForFinished(250))) {
        if (app.state() == QProcess::NotRunning)
            break;
        const qint64 progress = QFileInfo(scratch + QStringLiteral("/operator.log")).size() + runLogs(home).size();
        if (progress != seen) {
            seen = progress;
            quiet.restart();
        } else if (quiet.elapsed() > options.stallLimitMs) {
            qWarning("the application made no progress for %d ms; ended", options.stallLimitMs);
            app.kill();
            app.waitForFinished();
            break;
        }
    }
    run.exitCode = run.finished && app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
    run.err = app.readAllStandardError();
    run.transcript = QString::fromUtf8(readAll(scratch + QStringLiteral("/operator.log")))
                         .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.log = runLogs(home);
    return run;
}

} // namespace testsupport
