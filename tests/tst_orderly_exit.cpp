// How the updater ends while a disk tool hangs: the window quit at its
// chooser, the command line stopped by a signal. Both end the tool, join
// their workers and run their destructors, in a moment, not after the
// tool's time limit.

#include "helpers/app_run.h"
#include "testsupport.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtTest>

#include <signal.h>

using namespace testsupport;

namespace {

QString updatePath()
{
    return QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-update");
}

// The time of the first log line holding text; invalid when there is none.
QDateTime loggedAt(const QByteArray &log, const QString &text)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[[^]]*\\]\\[([^]]+)\\]"));
    for (const QString &line : QString::fromUtf8(log).split(QLatin1Char('\n'))) {
        if (!line.contains(text))
            continue;
        const QRegularExpressionMatch match = stamp.match(line);
        if (match.hasMatch())
            return QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    }
    return QDateTime();
}

// Puts the machine's diskutil into the hang: every call from now on waits
// for ever (and leaves a line in diskutil-hangs).
bool hangDiskutil(const SimulatedMac &mac)
{
    return mac.tool(QStringLiteral("macsim"), {QStringLiteral("diskutil-fault"), QStringLiteral("hang")}).exitCode == 0;
}

// Ends every hanging diskutil of the machine when it goes, so that a test
// that fails leaves none behind.
struct HangsEnded
{
    const SimulatedMac &mac;
    ~HangsEnded()
    {
        QFile hangs(mac.root + QStringLiteral("/diskutil-hangs"));
        if (!hangs.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray &line : hangs.readAll().split('\n'))
            if (const qint64 pid = line.split(' ').value(0).toLongLong(); pid > 0)
                ::kill(pid_t(pid), SIGKILL);
    }
};

// Whether a simulated diskutil of this machine still runs.
bool diskutilRuns(const SimulatedMac &mac)
{
    QFile hangs(mac.root + QStringLiteral("/diskutil-hangs"));
    if (!hangs.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : hangs.readAll().split('\n')) {
        const qint64 pid = line.split(' ').value(0).toLongLong();
        if (pid > 0 && ::kill(pid_t(pid), 0) == 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid))) {
            QFile status(QStringLiteral("/proc/%1/status").arg(pid));
            // A zombie has ended; nothing here reaps it.
            if (status.open(QIODevice::ReadOnly) && !status.readAll().contains("State:\tZ"))
                return true;
        }
    }
    return false;
}

} // namespace

class TestOrderlyExit : public QObject
{
    Q_OBJECT

private slots:
    void windowQuitWhileALookHangs();
    void commandLineStoppedWhileALookHangs();
};

// The chooser's drive watcher looks at the disks and its diskutil hangs; the
// operator presses Cancel. The look's tool is ended, the watcher's worker is
// joined, the window's destructors run: the updater ends with status 0 at
// once, not when the look's time limit has passed.
void TestOrderlyExit::windowQuitWhileALookHangs()
{
    SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    QVERIFY(hangDiskutil(mac));
    const HangsEnded hangsEnded{mac};
    AppOptions options;
    const AppRun run = runApplication(
        mac, {QStringLiteral("await file ") + mac.root + QStringLiteral("/diskutil-hangs"), QStringLiteral("cancel")},
        options);
    QVERIFY2(run.finished, run.err.constData());
    QCOMPARE(run.exitCode, 0);
    const QDateTime asked = loggedAt(run.log, QStringLiteral("The updater ends with status 0"));
    const QDateTime ended = loggedAt(run.log, QStringLiteral("Ended with status 0"));
    QVERIFY2(asked.isValid() && ended.isValid(), run.log.constData());
    // The watcher's tools may take 10 s before it gives up on them.
    QVERIFY2(asked.msecsTo(ended) < 2000, qPrintable(QStringLiteral("%1 ms").arg(asked.msecsTo(ended))));
    QVERIFY(!diskutilRuns(mac));
}

// tavik-update looks for the drive and its diskutil hangs; SIGTERM stops it.
// The tool is ended and the run ends as stopped before anything was
// written (128 + 15), with its result line and its log's last line.
void TestOrderlyExit::commandLineStoppedWhileALookHangs()
{
    SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    QVERIFY(hangDiskutil(mac));
    const HangsEnded hangsEnded{mac};
    QProcess update;
    QProcessEnvironment env = exitingChildEnvironment();
    env.insert(QStringLiteral("HOME"), mac.home());
    QDir().mkpath(mac.home());
    update.setProcessEnvironment(env);
    update.start(updatePath(), {QStringLiteral("--offline"), updatePath(), QStringLiteral("--yes"),
                                QStringLiteral("--drive"), QStringLiteral("disk4")});
    QVERIFY(update.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(mac.root + QStringLiteral("/diskutil-hangs")), 30000);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(update.processId()), SIGTERM);
    QVERIFY(update.waitForFinished(30000));
    const qint64 tookMs = clock.elapsed();
    QCOMPARE(update.exitStatus(), QProcess::NormalExit);
    QCOMPARE(update.exitCode(), 128 + SIGTERM);
    QVERIFY2(tookMs < 2000, qPrintable(QStringLiteral("%1 ms").arg(tookMs)));
    const QByteArray out = update.readAllStandardOutput();
    QVERIFY2(out.contains("Result: refused (exit status 143)"), out.constData());
    const QByteArray log = runLogs(mac.home());
    QVERIFY2(log.contains("Ended with status 143"), log.constData());
    QVERIFY(!diskutilRuns(mac));
}

QTEST_MAIN(TestOrderlyExit)
#include "tst_orderly_exit.moc"
