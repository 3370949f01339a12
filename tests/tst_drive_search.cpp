// The update's first step when no drive can be used: what a look at the
// disks found, the window's title, and a text that names the cause and the
// next step, for the window (Look Again) and for the command line.

#include "core/disk/drive_search.h"
#include "core/base/window_titles.h"

#include <QtTest>

using drive_search::Finding;
using Outcome = drive_gate::Verdict::Outcome;

Q_DECLARE_METATYPE(Finding)

class TestDriveSearch : public QObject
{
    Q_OBJECT

private slots:
    void classify_data();
    void classify();
    void message_data();
    void message();
};

void TestDriveSearch::classify_data()
{
    QTest::addColumn<bool>("listed");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("node");
    QTest::addColumn<Finding>("finding");

    QTest::newRow("drive") << true << int(Outcome::Drive) << "/dev/disk4" << Finding::Usable;
    QTest::newRow("drive with a two-digit number") << true << int(Outcome::Drive) << "/dev/disk12" << Finding::Usable;
    QTest::newRow("drive without a whole-disk node") << true << int(Outcome::Drive) << "/dev/disk4s2"
                                                     << Finding::NoDrive;
    QTest::newRow("drive, node empty") << true << int(Outcome::Drive) << "" << Finding::NoDrive;
    QTest::newRow("no drive") << true << int(Outcome::NoDrive) << "" << Finding::NoDrive;
    QTest::newRow("refused") << true << int(Outcome::Refused) << "" << Finding::Refused;
    QTest::newRow("no volumes listed, the verdict aside") << false << int(Outcome::Drive) << "/dev/disk4"
                                                          << Finding::NoVolumes;
}

void TestDriveSearch::classify()
{
    QFETCH(bool, listed);
    QFETCH(int, outcome);
    QFETCH(QString, node);
    QFETCH(Finding, finding);
    drive_gate::Verdict verdict;
    verdict.outcome = Outcome(outcome);
    verdict.drive.node = node;
    QCOMPARE(drive_search::classify(listed, verdict), finding);
}

void TestDriveSearch::message_data()
{
    QTest::addColumn<Finding>("finding");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("lookAgain");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("summary");

    const QString none = "No TAVIK drive is connected: no volume named \"TAVIK VOQ\" is mounted.";
    const QString two = "More than one TAVIK drive is connected: a, b. Connect only the drive to update, then try again.";
    const QString quit = " Quit ends the updater; nothing was written.";
    QTest::newRow("no volumes, window")
        << Finding::NoVolumes << "" << true << window_titles::kNoDrive << false
        << "Failed to find any drive. Exiting.\n\nThe Mac lists no mounted volume at all, so the TAVIK drive (its "
           "main volume is named \"TAVIK VOQ\") cannot be found.\n\nConnect the drive and wait until the Mac shows "
           "it, then press Look Again." + quit
        << "no drive was found";
    QTest::newRow("no volumes, command line")
        << Finding::NoVolumes << "" << false << window_titles::kNoDrive << false
        << "Failed to find any drive. Exiting.\n\nThe Mac lists no mounted volume at all, so the TAVIK drive (its "
           "main volume is named \"TAVIK VOQ\") cannot be found.\n\nConnect the drive and wait until the Mac shows "
           "it, then start the update again. Nothing was written."
        << "no drive was found";
    QTest::newRow("no drive, window")
        << Finding::NoDrive << none << true << window_titles::kNoDrive << true
        << "No usable TAVIK drive was found.\n\n" + none
               + "\n\nConnect the drive (its main volume is named \"TAVIK VOQ\") and wait until the Mac shows it, "
                 "then press Look Again." + quit
        << "no usable drive: " + none;
    QTest::newRow("no drive, the reason says the same")
        << Finding::NoDrive << "No usable TAVIK drive was found." << true << window_titles::kNoDrive << true
        << "No usable TAVIK drive was found.\n\nConnect the drive (its main volume is named \"TAVIK VOQ\") and wait "
           "until the Mac shows it, then press Look Again." + quit
        << "no usable drive: No usable TAVIK drive was found.";
    QTest::newRow("no drive, command line")
        << Finding::NoDrive << none << false << window_titles::kNoDrive << true
        << "No usable TAVIK drive was found. Connect the drive (its main volume is named \"TAVIK VOQ\") and start "
           "the updater again.\n\n" + none
        << "no usable drive: " + none;
    QTest::newRow("refused, window") << Finding::Refused << two << true << window_titles::kDriveRefused << true
                                     << two + "\n\nOnce that is done, press Look Again." + quit
                                     << "no usable drive: " + two;
    QTest::newRow("refused, command line") << Finding::Refused << two << false << window_titles::kDriveRefused
                                           << true << two << "no usable drive: " + two;
}

void TestDriveSearch::message()
{
    QFETCH(Finding, finding);
    QFETCH(QString, reason);
    QFETCH(bool, lookAgain);
    QFETCH(QString, title);
    QFETCH(bool, warning);
    QFETCH(QString, text);
    QFETCH(QString, summary);
    const drive_search::Message message = drive_search::message(finding, reason, lookAgain);
    QCOMPARE(QString::fromLatin1(message.titleKey), title);
    QCOMPARE(message.warning, warning);
    QCOMPARE(message.text, text);
    QCOMPARE(message.summary, summary);
}

QTEST_GUILESS_MAIN(TestDriveSearch)
#include "tst_drive_search.moc"
