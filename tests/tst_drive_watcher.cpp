// The chooser's drive line: the gate's verdict in a few words, kept current
// off the window's thread as drives come and go on a simulated Mac.

#include "gui/drive_watcher.h"
#include "gui/tavikimagerupdater.h"
#include "gui/maindialog.h"
#include "ui_maindialog.h"

#include "testsupport.h"

#include <QSignalSpy>

using namespace testsupport;
using drive_gate::Verdict;

Q_DECLARE_METATYPE(drive_gate::Verdict::Outcome)

namespace {

// Waits until the watcher reports a line that starts with prefix; the lines
// seen on the way are kept for the failure message.
bool waitForLine(QSignalSpy &spy, const QString &prefix, QStringList *seen, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        while (!spy.isEmpty()) {
            const QString text = spy.takeFirst().at(0).toString();
            seen->append(text);
            if (text.startsWith(prefix))
                return true;
        }
        spy.wait(500);
    }
    return false;
}

} // namespace

class TestDriveWatcher : public QObject
{
    Q_OBJECT

private slots:
    void shortReason_data();
    void shortReason();
    void statusLine_data();
    void statusLine();
    void followsTheDrive();
    void windowLiveWhileAToolHangs();
    void pausedWhileBusy();
    void chooserShowsTheDrive();
};

void TestDriveWatcher::shortReason_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("expected");
    QTest::newRow("colon") << "No TAVIK drive is connected: no volume named \"TAVIK VOQ\" or \"TAVIK_VOQ\" is mounted."
                           << "No TAVIK drive is connected";
    QTest::newRow("semicolon") << "/dev/disk2 is an internal disk of this Mac; it is never written. Connect it."
                               << "/dev/disk2 is an internal disk of this Mac";
    QTest::newRow("sentence first") << "No usable TAVIK drive was found. Look: again" << "No usable TAVIK drive was found";
    QTest::newRow("one sentence") << "  No usable TAVIK drive was found.  " << "No usable TAVIK drive was found";
    QTest::newRow("name with a dot") << "The volume \"a.b\" is odd" << "The volume \"a.b\" is odd";
    QTest::newRow("empty") << "" << "";
}

void TestDriveWatcher::shortReason()
{
    QFETCH(QString, reason);
    QFETCH(QString, expected);
    QCOMPARE(drive_watch::shortReason(reason), expected);
}

void TestDriveWatcher::statusLine_data()
{
    QTest::addColumn<Verdict::Outcome>("outcome");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("expected");
    QTest::newRow("drive") << Verdict::Outcome::Drive << ""
                           << "Drive: \"TAVIK VOQ\", 64.0 GB, USB, SanDisk Extreme";
    QTest::newRow("no drive") << Verdict::Outcome::NoDrive
                              << "No TAVIK drive is connected: no volume named \"TAVIK VOQ\" is mounted."
                              << "No TAVIK drive is connected";
    QTest::newRow("no drive, no reason") << Verdict::Outcome::NoDrive << "" << "No TAVIK drive is connected";
    QTest::newRow("refused") << Verdict::Outcome::Refused
                             << "More than one TAVIK drive is connected: \"/Volumes/TAVIK VOQ\" (disk4). Connect one."
                             << "Drive not usable: More than one TAVIK drive is connected";
    QTest::newRow("refused, no reason") << Verdict::Outcome::Refused << "" << "Drive not usable: refused";
}

void TestDriveWatcher::statusLine()
{
    QFETCH(Verdict::Outcome, outcome);
    QFETCH(QString, reason);
    QFETCH(QString, expected);
    Verdict verdict;
    verdict.outcome = outcome;
    verdict.reason = reason;
    if (outcome == Verdict::Outcome::Drive) {
        verdict.drive.node = "/dev/disk4";
        verdict.drive.mainVolume = "/Volumes/TAVIK VOQ";
        verdict.drive.size = "64.0 GB";
        verdict.drive.connection = "USB";
        verdict.drive.identity.mediaName = "SanDisk Extreme";
    }
    QCOMPARE(drive_watch::statusLine(verdict), expected);
}

// The line follows the drive as it is unplugged, plugged in again and
// joined by a second drive; each look runs off this thread.
void TestDriveWatcher::followsTheDrive()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    DriveWatcher watcher(nullptr, 100);
    QSignalSpy spy(&watcher, &DriveWatcher::signal_drive_status);
    watcher.start();
    // start() hands the look to the worker and comes straight back.
    QVERIFY(watcher.isLooking());
    QCOMPARE(spy.count(), 0);
    QStringList seen;
    QVERIFY2(waitForLine(spy, "Drive: \"TAVIK VOQ\"", &seen), qPrintable(seen.join(" | ")));
    QVERIFY(spy.isEmpty() || spy.first().at(1).toBool());

    QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    QVERIFY2(waitForLine(spy, "No TAVIK drive is connected", &seen), qPrintable(seen.join(" | ")));

    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
    QVERIFY2(waitForLine(spy, "Drive: \"TAVIK VOQ\"", &seen), qPrintable(seen.join(" | ")));

    QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Other SSD", "--size",
                                 "128000000000"}).exitCode,
             0);
    QVERIFY2(waitForLine(spy, "Drive not usable: More than one TAVIK drive is connected", &seen),
             qPrintable(seen.join(" | ")));
}

// A disk tool that hangs holds up the look, not the window: its events
// keep being delivered, and the line then tells why no drive is shown.
void TestDriveWatcher::windowLiveWhileAToolHangs()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    QCOMPARE(mac.tool("macsim", {"diskutil-fault", "hang"}).exitCode, 0);
    MainDialog chooser;
    chooser.show();
    DriveWatcher watcher(nullptr, 100);
    watcher.toolTimeLimitMs = 2000;
    QObject::connect(&watcher, &DriveWatcher::signal_drive_status, &chooser, &MainDialog::setDriveStatus);
    QSignalSpy spy(&watcher, &DriveWatcher::signal_drive_status);
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (watcher.isLooking())
            ++ticks;
    });
    tick.start(20);
    watcher.start();
    QVERIFY(spy.wait(15000));
    // The look took the tool's whole time limit; the window's timer kept running meanwhile.
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
    QCOMPARE(spy.first().at(0).toString(),
             QString("Drive not usable: The Mac's disk tools did not answer in time, so the TAVIK drive could "
                     "not be identified safely"));
    QVERIFY(!spy.first().at(1).toBool());
}

// While the chooser is busy nothing is reported; afterwards the line
// catches up with what changed meanwhile.
void TestDriveWatcher::pausedWhileBusy()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    MainDialog chooser;
    DriveWatcher watcher(nullptr, 100);
    QObject::connect(&watcher, &DriveWatcher::signal_drive_status, &chooser, &MainDialog::setDriveStatus);
    QObject::connect(&chooser, &MainDialog::signal_busy_changed, &watcher, &DriveWatcher::setPaused);
    QSignalSpy spy(&watcher, &DriveWatcher::signal_drive_status);
    watcher.start();
    QStringList seen;
    QVERIFY2(waitForLine(spy, "Drive: ", &seen), qPrintable(seen.join(" | ")));
    QVERIFY(chooser.form()->label_drive->text().startsWith("Drive: \"TAVIK VOQ\""));

    chooser.setBusyStatus("Please wait...");
    QVERIFY(watcher.isPaused());
    QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    spy.clear();
    QVERIFY(!spy.wait(1000));
    QVERIFY(chooser.form()->label_drive->text().startsWith("Drive: \"TAVIK VOQ\""));

    chooser.setIdleStatus(QString());
    QVERIFY(!watcher.isPaused());
    QVERIFY2(waitForLine(spy, "No TAVIK drive is connected", &seen), qPrintable(seen.join(" | ")));
    QCOMPARE(chooser.form()->label_drive->text(), QString("No TAVIK drive is connected"));
}

// The updater's chooser carries the line from the start.
void TestDriveWatcher::chooserShowsTheDrive()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    TavikImagerUpdater updater;
    QLabel *line = updater.chooser()->form()->label_drive;
    // Not shown yet: no look in the background.
    DriveWatcher *watcher = updater.findChild<DriveWatcher *>();
    QVERIFY(watcher != nullptr);
    QTest::qWait(300);
    QVERIFY(!watcher->isLooking());
    QCOMPARE(line->text(), QString("Looking for the TAVIK drive..."));
    updater.show();
    QVERIFY(QTest::qWaitForWindowExposed(&updater));
    QTRY_VERIFY_WITH_TIMEOUT(line->text().startsWith("Drive: \"TAVIK VOQ\""), 20000);
    // The line fits the chooser whole: one line of text, not cut off.
    QVERIFY2(line->height() >= line->heightForWidth(line->width()),
             qPrintable(QString("%1 < %2").arg(line->height()).arg(line->heightForWidth(line->width()))));
    QVERIFY(updater.chooser()->rect().contains(QRect(line->mapTo(updater.chooser(), QPoint(0, 0)), line->size())));
}

QTEST_MAIN(TestDriveWatcher)
#include "tst_drive_watcher.moc"
