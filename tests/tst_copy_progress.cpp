// The copy-progress window of backup and restore: the rate and time-left
// estimate, rsync's --progress output turned into bytes copied, and the window
// following a real rsync run.

#include "gui/window_helpers.h"
#include "core/custody/data_copy.h"
#include "gui/tavikimagerupdater.h"
#include "gui/window_front_end.h"
#include "core/base/window_titles.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_command_runner.h"
#include "core/custody/copy_progress.h"
#include "core/base/progress_text.h"
#include "core/base/time_left_estimate.h"
#include "gui/copy_progress_dialog.h"
#include "ui_copy_progress_dialog.h"

#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include "testsupport.h"

using copy_progress::RsyncLine;
using Kind = copy_progress::RsyncLine::Kind;

Q_DECLARE_METATYPE(copy_progress::RsyncLine)
Q_DECLARE_METATYPE(update_flow::Phase)

namespace {

// Writes down what a copy tells, one line per call.
class RecordingObserver : public update_flow::CopyObserver
{
public:
    void copyStarted(update_flow::Phase phase, const QString &text, qint64 totalBytes) override
    {
        calls << QStringLiteral("started %1 %2 %3").arg(int(phase)).arg(totalBytes).arg(text);
    }
    void copyProgressed(qint64 copiedBytes, const QString &item) override
    {
        amounts << copiedBytes;
        items << item;
    }
    void copyChecking(const QString &text) override { calls << QStringLiteral("checking ") + text; }
    void copyEnded(bool succeeded) override { calls << QStringLiteral("ended %1").arg(succeeded); }

    QStringList calls;
    QList<qint64> amounts;
    QStringList items;
};

} // namespace

class TestCopyProgress : public QObject
{
    Q_OBJECT

private slots:
    void estimate_data();
    void estimate();
    void texts_data();
    void texts();
    void rsyncLines_data();
    void rsyncLines();
    void tallyOverARun_data();
    void tallyOverARun();
    void windowFollowsRealRsync();
    void failedCopyIsNotShownAsComplete();
    void timeLeftFollowsTheCopy();
    void checkingAfterTheCopy();
    void progressOption_data();
    void progressOption();
    void copyToldToAnObserver_data();
    void copyToldToAnObserver();
    void copyEndsAsFailedWhenLeft();
    void windowFrontEndShowsTheCopy_data();
    void windowFrontEndShowsTheCopy();
    void unknownTotalGivesABusyBar();
};

void TestCopyProgress::estimate_data()
{
    // A series of amounts: every stepMs from 0 to untilMs, done(t) bytes,
    // and what the estimate tells at the end.
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("stepMs");
    QTest::addColumn<qint64>("untilMs");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("text");
    QTest::newRow("steady: settled after three seconds")
        << qint64(100000000) << qint64(250) << qint64(4000) << "steady" << "About 6 s left";
    QTest::newRow("steady but under three seconds: nothing yet")
        << qint64(100000000) << qint64(250) << qint64(2750) << "steady" << "";
    QTest::newRow("slow scan, then a burst: nothing while it swings")
        << qint64(100000000) << qint64(250) << qint64(4000) << "burst" << "";
    QTest::newRow("slow scan, then steady for long enough: settled")
        << qint64(1000000000) << qint64(250) << qint64(20000) << "burst" << "About 1 min 22 s left";
    QTest::newRow("one sample a second: settled") << qint64(100000000) << qint64(1000) << qint64(5000) << "steady"
                                                  << "About 5 s left";
    QTest::newRow("a byte every 25 s: never settles")
        << qint64(2000000000) << qint64(25000) << qint64(100000) << "drip" << "";
    QTest::newRow("everything there: finishing, never 0 s left")
        << qint64(3000000) << qint64(250) << qint64(1000) << "steady" << "Finishing...";
    QTest::newRow("beyond the total: finishing")
        << qint64(2000000) << qint64(250) << qint64(1000) << "steady" << "Finishing...";
    QTest::newRow("total unknown: nothing") << qint64(0) << qint64(250) << qint64(10000) << "steady" << "";
    QTest::newRow("hours left") << qint64(100000000000) << qint64(500) << qint64(10000) << "steady"
                                << "About 2 h 46 min left";
    QTest::newRow("a transfer that starts over: a new series, settled anew")
        << qint64(100000000) << qint64(250) << qint64(8000) << "restart" << "About 5 s left";
    QTest::newRow("updates every 50 ms: merged, the same figure")
        << qint64(1000000000) << qint64(50) << qint64(20000) << "burst" << "About 1 min 22 s left";
    QTest::newRow("a second without progress keeps the series")
        << qint64(1000000000) << qint64(250) << qint64(8000) << "pause" << "About 1 min 47 s left";
}

void TestCopyProgress::estimate()
{
    QFETCH(qint64, total);
    QFETCH(qint64, stepMs);
    QFETCH(qint64, untilMs);
    QFETCH(QString, shape);
    QFETCH(QString, text);
    time_left_estimate estimate;
    for (qint64 t = 0; t <= untilMs; t += stepMs) {
        qint64 done = 0;
        if (shape == "steady" || shape == "restart") // 10 MB a second
            done = qMin(t * 10000, shape == "steady" ? qint64(1) << 62 : total);
        if (shape == "restart" && t >= 3000) // back to the start at 3 s
            done = (t - 3000) * 10000;
        if (shape == "burst") // 1 KB a second for 2 s, then 10 MB a second
            done = t <= 2000 ? t : 2000 + (t - 2000) * 10000;
        if (shape == "drip")
            done = t / 25000;
        if (shape == "pause") // 10 MB a second, nothing from 4 s to 5 s
            done = t <= 4000 ? t * 10000 : t <= 5000 ? 40000000 : 40000000 + (t - 5000) * 10000;
        estimate.add(t, done, total);
    }
    QCOMPARE(estimate.text(), text);
    QCOMPARE(copy_progress::timeLeftText(estimate), text.isEmpty() ? QString("Estimating time left...") : text);
    if (text.startsWith("About"))
        QVERIFY(estimate.seconds_left().value_or(0) >= 1);
    else
        QVERIFY(!estimate.seconds_left());
}

void TestCopyProgress::texts_data()
{
    QTest::addColumn<qint64>("copied");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("timeLeft");
    QTest::addColumn<int>("permille");
    QTest::newRow("under way") << qint64(1200000000) << qint64(3400000000) << qint64(83) << "1.2 GB of 3.4 GB"
                               << "About 1 min 23 s left" << 352;
    QTest::newRow("nothing copied") << qint64(0) << qint64(64000000) << qint64(2) << "0 bytes of 64.0 MB"
                                    << "About 2 s left" << 0;
    QTest::newRow("all copied") << qint64(64000000) << qint64(64000000) << qint64(60) << "64.0 MB of 64.0 MB"
                                << "About 1 min left" << 1000;
    QTest::newRow("total unknown") << qint64(5000) << qint64(0) << qint64(3600) << "5.0 KB copied"
                                   << "About 1 h left" << 0;
    QTest::newRow("beyond the total") << qint64(70000000) << qint64(64000000) << qint64(0) << "70.0 MB of 64.0 MB"
                                      << "About 0 s left" << 1000;
    QTest::newRow("hours left") << qint64(1000) << qint64(10000000000) << qint64(7384) << "1.0 KB of 10.0 GB"
                                << "About 2 h 3 min left" << 0;
}

void TestCopyProgress::texts()
{
    QFETCH(qint64, copied);
    QFETCH(qint64, total);
    QFETCH(qint64, secondsLeft);
    QFETCH(QString, amount);
    QFETCH(QString, timeLeft);
    QFETCH(int, permille);
    QCOMPARE(copy_progress::amountText(copied, total), amount);
    QCOMPARE(progress_text::time_left(secondsLeft), timeLeft);
    QCOMPARE(copy_progress::permille(copied, total), permille);
}

void TestCopyProgress::rsyncLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<RsyncLine>("parsed");
    auto progress = [](Kind kind, qint64 bytes) {
        RsyncLine line;
        line.kind = kind;
        line.bytes = bytes;
        return line;
    };
    auto name = [](const QString &text) {
        RsyncLine line;
        line.kind = Kind::Name;
        line.name = text;
        return line;
    };
    // rsync 2.6.9, as on every Mac before macOS 15.
    QTest::newRow("2.6.9 under way") << "       32768  10%    0.00kB/s    0:00:00" << progress(Kind::Progress, 32768);
    QTest::newRow("2.6.9 file done") << "     32768 100%   31.25MB/s    0:00:00 (xfer#1, to-check=3/5)"
                                     << progress(Kind::FileDone, 32768);
    // rsync 3: thousands separators and shorter words.
    QTest::newRow("3.x under way") << "         32,768  10%    0.00kB/s    0:00:00" << progress(Kind::Progress, 32768);
    QTest::newRow("3.x file done") << "        300,000 100%  127.43MB/s    0:00:00 (xfr#1, to-chk=2/4)"
                                   << progress(Kind::FileDone, 300000);
    QTest::newRow("3.x large file") << "  1,234,567,890  45%   98.10MB/s    0:00:12"
                                    << progress(Kind::Progress, 1234567890);
    QTest::newRow("dots as separators") << "      1.234.567  45%   98,10MB/s    0:00:12"
                                        << progress(Kind::Progress, 1234567);
    QTest::newRow("empty file done") << "              0 100%    0.00kB/s    0:00:00 (xfr#3, to-chk=0/9)"
                                     << progress(Kind::FileDone, 0);
    QTest::newRow("hours to go") << "     1048576   1%    1.00MB/s    12:34:56" << progress(Kind::Progress, 1048576);
    QTest::newRow("file") << "Field Notes/2026-11-30 survey.txt" << name("Field Notes/2026-11-30 survey.txt");
    QTest::newRow("folder") << "TAVIK_VOQ_Configurations/" << name("TAVIK_VOQ_Configurations/");
    QTest::newRow("file named like a number") << "100% done.txt" << name("100% done.txt");
    QTest::newRow("source root") << "./" << RsyncLine();
    QTest::newRow("empty") << "" << RsyncLine();
    QTest::newRow("only blanks") << "          " << RsyncLine();
    QTest::newRow("2.6.9 heading") << "building file list ... done" << RsyncLine();
    QTest::newRow("3.x heading") << "sending incremental file list" << RsyncLine();
    QTest::newRow("created folder") << "created directory /Users/op/TAVIK_IMAGER_BACKUP/VOQ" << RsyncLine();
    QTest::newRow("summary sent") << "sent 305,517 bytes  received 73 bytes  611,180.00 bytes/sec" << RsyncLine();
    QTest::newRow("summary size") << "total size is 305,000  speedup is 1.00" << RsyncLine();
    QTest::newRow("2.6.9 summary") << "sent 305517 bytes  received 73 bytes  203726.67 bytes/sec" << RsyncLine();
    QTest::newRow("error") << "rsync: send_files failed to open \"/Volumes/TAVIK VOQ/x\": Permission denied (13)"
                           << RsyncLine();
}

void TestCopyProgress::rsyncLines()
{
    QFETCH(QString, line);
    QFETCH(RsyncLine, parsed);
    const RsyncLine result = copy_progress::parseRsyncLine(line);
    QCOMPARE(int(result.kind), int(parsed.kind));
    QCOMPARE(result.bytes, parsed.bytes);
    QCOMPARE(result.name, parsed.name);
}

// A whole run's output, in pieces that cut lines anywhere: each finished
// file counts once, whatever progress lines came before its end.
void TestCopyProgress::tallyOverARun_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<qint64>("copied");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("lastName");
    const QString newer = "sending incremental file list\ncreated directory /tmp/dst\n./\na.bin\n\r"
                          "         32,768  10%    0.00kB/s    0:00:00  \r"
                          "        300,000 100%  127.43MB/s    0:00:00 (xfr#1, to-chk=2/4)\nsub/\nsub/b.txt\n\r"
                          "          5,000 100%    2.38MB/s    0:00:00  \r"
                          "          5,000 100%    2.38MB/s    0:00:00 (xfr#2, to-chk=0/4)\n\n"
                          "sent 305,517 bytes  received 73 bytes  611,180.00 bytes/sec\n"
                          "total size is 305,000  speedup is 1.00\n";
    const QString old = "building file list ... \r5 files to consider\n./\na.bin\n"
                        "       32768  10%    0.00kB/s    0:00:00\r"
                        "      300000 100%   31.25MB/s    0:00:00 (xfer#1, to-check=3/5)\nsub/\nsub/b.txt\n"
                        "        5000 100%    2.38MB/s    0:00:00 (xfer#2, to-check=0/5)\n\n"
                        "sent 305517 bytes  received 73 bytes  203726.67 bytes/sec\n"
                        "total size is 305000  speedup is 1.00\n";
    QTest::newRow("newer rsync, whole") << newer << newer.size() << qint64(305000) << 2 << "sub/b.txt";
    QTest::newRow("newer rsync, 7 at a time") << newer << 7 << qint64(305000) << 2 << "sub/b.txt";
    QTest::newRow("rsync 2.6.9, 1 at a time") << old << 1 << qint64(305000) << 2 << "sub/b.txt";
    QTest::newRow("rsync 2.6.9, 13 at a time") << old << 13 << qint64(305000) << 2 << "sub/b.txt";
    // Stopped half-way through a file: the part copied of it counts.
    QTest::newRow("cut in a file") << QString("a.bin\n      300000 100%   31.25MB/s    0:00:00 (xfer#1, to-check=1/2)\n"
                                              "b.bin\n       65536  50%    1.00MB/s    0:00:01")
                                   << 5 << qint64(300000 + 65536) << 1 << "b.bin";
}

void TestCopyProgress::tallyOverARun()
{
    QFETCH(QString, output);
    QFETCH(int, pieceSize);
    QFETCH(qint64, copied);
    QFETCH(int, files);
    QFETCH(QString, lastName);
    copy_progress::RsyncProgressTally tally;
    qint64 previous = 0;
    for (int at = 0; at < output.size(); at += pieceSize) {
        tally.feed(output.mid(at, pieceSize));
        // The count never goes back while a run goes on.
        QVERIFY(tally.copied() >= previous);
        previous = tally.copied();
    }
    tally.finish();
    QCOMPARE(tally.copied(), copied);
    QCOMPARE(tally.filesDone(), files);
    QCOMPARE(tally.currentName(), lastName);
}

// The window follows a real rsync copying a folder: what it copies, the
// amount of the total, and it stays open until the copy has ended.
void TestCopyProgress::windowFollowsRealRsync()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString source = work.path() + "/VOQ";
    QVERIFY(QDir().mkpath(source + "/Field Notes"));
    qint64 total = 0;
    const QList<QPair<QString, int>> files{{"Field Notes/2026-11-30 survey.txt", 30000},
                                           {"large.bin", 3000000},
                                           {"empty.txt", 0}};
    for (const auto &file : files) {
        testsupport::writeFile(source + "/" + file.first, QByteArray(file.second, 'x'));
        total += file.second;
    }

    copy_progress_dialog window;
    window.pub_set_operation("Backing up the drive's data");
    window.pub_set_total(total);
    window.show();
    window_helpers::set_window_position(&window, 4);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.form()->label_amount->text(), QString("0 bytes of 3.0 MB"));
    QCOMPARE(window.form()->progressBar_copy->value(), 0);

    QProcess rsync;
    QStringList names;
    connect(&rsync, &QProcess::readyReadStandardOutput, [&] {
        window.pub_feed_rsync_output(QString::fromUtf8(rsync.readAllStandardOutput()));
        names << window.form()->label_item->toolTip();
    });
    window.pub_start();
    rsync.start("rsync", {"-a", "--progress", source + "/", work.path() + "/copy/"});
    QVERIFY(rsync.waitForStarted());
    // Asked to close while copying: it stays, and says why.
    window.reject();
    QVERIFY(window.isVisible());
    QVERIFY(window.form()->label_notice->isVisible());
    QCOMPARE(window.form()->label_notice->text(), copy_progress_dialog::closeRefusalText());
    QTRY_VERIFY_WITH_TIMEOUT(rsync.state() == QProcess::NotRunning, 30000);
    QCOMPARE(rsync.exitCode(), 0);
    window.pub_feed_rsync_output(QString::fromUtf8(rsync.readAllStandardOutput()));

    // Every byte counted from rsync's own report, before the end is declared.
    QCOMPARE(window.pub_copied(), total);
    QCOMPARE(window.form()->progressBar_copy->value(), 1000);
    QCOMPARE(window.form()->label_amount->text(), QString("3.0 MB of 3.0 MB"));
    QVERIFY2(names.join('|').contains("large.bin") || names.join('|').contains("survey.txt"),
             qPrintable(names.join('|')));
    QVERIFY(window.screen()->availableGeometry().contains(window.frameGeometry()));

    window.pub_finish(true);
    QCOMPARE(window.form()->label_time_left->text(), QString("Done"));
    QVERIFY(!window.form()->label_notice->isVisible());
    window.reject();
    QVERIFY(!window.isVisible());
}

void TestCopyProgress::failedCopyIsNotShownAsComplete()
{
    copy_progress_dialog window;
    window.pub_set_total(1000000);
    window.pub_start();
    window.pub_set_copied(250000);
    window.pub_finish(false);
    QCOMPARE(window.form()->label_amount->text(), QString("250.0 KB of 1.0 MB"));
    QCOMPARE(window.form()->progressBar_copy->value(), 250);
    QCOMPARE(window.form()->label_time_left->text(), QString("Stopped"));
}

void TestCopyProgress::timeLeftFollowsTheCopy()
{
    copy_progress_dialog window;
    window.pub_set_total(1000000);
    // Before the copy starts nothing is estimated; once all is copied the
    // window says it is finishing, whatever the clock says.
    QCOMPARE(window.form()->label_time_left->text(), QString());
    window.pub_start();
    QCOMPARE(window.form()->label_time_left->text(), QString("Estimating time left..."));
    window.pub_set_copied(1000000);
    QCOMPARE(window.form()->label_time_left->text(), QString("Finishing..."));
}

void TestCopyProgress::checkingAfterTheCopy()
{
    copy_progress_dialog window;
    window.pub_set_total(1000);
    window.pub_start();
    window.pub_set_copied(1000);
    window.pub_set_checking("Checking the backup...");
    // A busy bar and the check named; the window still cannot be closed.
    QCOMPARE(window.form()->progressBar_copy->maximum(), 0);
    QCOMPARE(window.form()->label_time_left->text(), QString("Checking the backup..."));
    window.show();
    window.reject();
    QVERIFY(window.isVisible());
    window.pub_finish(true);
    QCOMPARE(window.form()->progressBar_copy->maximum(), 1000);
    QCOMPARE(window.form()->progressBar_copy->value(), 1000);
    QCOMPARE(window.form()->label_time_left->text(), QString("Done"));
}

void TestCopyProgress::progressOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("backup") << QStringList{"-a", "/Volumes/TAVIK VOQ/", "/h/VOQ"}
                            << QStringList{"-a", "--progress", "/Volumes/TAVIK VOQ/", "/h/VOQ"};
    QTest::newRow("restore") << QStringList{"-a", "--ignore-existing", "/h/VOQ/", "/Volumes/TAVIK VOQ"}
                             << QStringList{"-a", "--ignore-existing", "--progress", "/h/VOQ/", "/Volumes/TAVIK VOQ"};
    QTest::newRow("no options") << QStringList{"/a/", "/b"} << QStringList{"--progress", "/a/", "/b"};
}

void TestCopyProgress::progressOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    QCOMPARE(data_copy::withProgress(arguments), expected);
}

// A real rsync run told to an observer: the total first, amounts that
// only grow up to every byte, the files by name, then the end.
void TestCopyProgress::copyToldToAnObserver_data()
{
    QTest::addColumn<bool>("ignoreExisting");
    QTest::addColumn<qint64>("copiedBytes"); // of the 3030000 bytes in the source
    QTest::newRow("everything") << false << qint64(3030000);
    QTest::newRow("only what is missing") << true << qint64(3000000);
}

void TestCopyProgress::copyToldToAnObserver()
{
    QFETCH(bool, ignoreExisting);
    QFETCH(qint64, copiedBytes);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString source = work.path() + "/VOQ";
    const QString target = work.path() + "/drive";
    testsupport::writeFile(source + "/Field Notes/100% complete.txt", QByteArray(30000, 'n'));
    testsupport::writeFile(source + "/large.bin", QByteArray(3000000, 'x'));
    if (ignoreExisting)
        testsupport::writeFile(target + "/Field Notes/100% complete.txt", "the release's own");
    QStringList arguments{"-a", source + "/", target};
    if (ignoreExisting)
        arguments.insert(1, "--ignore-existing");

    RecordingObserver observer;
    CommandResult result;
    {
        data_copy::Report report(&observer, update_flow::Phase::Restore, "Putting the data back", copiedBytes);
        result = data_copy::runRsync(arguments, report);
        QCOMPARE(report.copied(), copiedBytes);
        report.checking("Checking the data on the drive...");
        report.end(true);
        report.end(false); // told once
    }
    QVERIFY2(result.succeeded(), qPrintable(result.errorOutput));
    QCOMPARE(observer.calls, (QStringList{QString("started %1 %2 Putting the data back")
                                              .arg(int(update_flow::Phase::Restore))
                                              .arg(copiedBytes),
                                          "checking Checking the data on the drive...", "ended 1"}));
    QVERIFY(!observer.amounts.isEmpty());
    QCOMPARE(observer.amounts.last(), copiedBytes);
    QVERIFY(std::is_sorted(observer.amounts.cbegin(), observer.amounts.cend()));
    QVERIFY2(observer.items.contains("large.bin"), qPrintable(observer.items.join('|')));
    QCOMPARE(observer.items.contains("Field Notes/100% complete.txt"), !ignoreExisting);
    QCOMPARE(QFileInfo(target + "/large.bin").size(), qint64(3000000));
}

void TestCopyProgress::copyEndsAsFailedWhenLeft()
{
    // A step that returns early still closes what shows the copy.
    RecordingObserver observer;
    {
        data_copy::Report report(&observer, update_flow::Phase::Backup, "Backing up", 10);
        const CommandResult result = data_copy::runRsync({"-a", "/nonexistent-source-folder/", "/tmp/x"}, report);
        QVERIFY(!result.succeeded());
        QVERIFY(!result.errorOutput.isEmpty());
    }
    QCOMPARE(observer.calls.last(), QString("ended 0"));
    // No observer: nothing is told, nothing fails.
    data_copy::Report quiet(nullptr, update_flow::Phase::Backup, "Backing up", 10);
    quiet.feed("a.txt\n");
    quiet.checking("Checking the backup...");
    quiet.end(true);
}

// The window's side of a copy: the copy window opens with its title and
// total, follows the amount and the file, shows the check and is gone
// at the end.
void TestCopyProgress::windowFrontEndShowsTheCopy_data()
{
    QTest::addColumn<update_flow::Phase>("phase");
    QTest::addColumn<QString>("purpose");
    QTest::newRow("backup") << update_flow::Phase::Backup << QString(window_titles::kBackingUp);
    QTest::newRow("restore") << update_flow::Phase::Restore << QString(window_titles::kRestoring);
}

void TestCopyProgress::windowFrontEndShowsTheCopy()
{
    QFETCH(update_flow::Phase, phase);
    QFETCH(QString, purpose);
    TavikImagerUpdater controller;
    WindowFrontEnd front(&controller);
    QCOMPARE(front.copyObserver(), static_cast<update_flow::CopyObserver *>(&front));
    const auto shown = [&controller]() -> copy_progress_dialog * {
        const QList<copy_progress_dialog *> windows = controller.findChildren<copy_progress_dialog *>();
        return windows.size() == 1 ? windows.first() : nullptr;
    };
    front.copyStarted(phase, "Backing up the data of /Volumes/TAVIK VOQ", 2000);
    copy_progress_dialog *window = shown();
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QCOMPARE(window->windowTitle(), window_titles::title(purpose.toLatin1().constData()));
    QCOMPARE(window->form()->label_operation->text(), QString("Backing up the data of /Volumes/TAVIK VOQ"));
    QCOMPARE(window->form()->label_amount->text(), QString("0 bytes of 2.0 KB"));
    QVERIFY(window->screen()->availableGeometry().contains(window->frameGeometry()));

    front.copyProgressed(500, "Field Notes/a.txt");
    QCOMPARE(window->form()->label_item->toolTip(), QString("Field Notes/a.txt"));
    front.copyProgressed(1000, "Field Notes/b.txt");
    QCOMPARE(window->form()->label_item->toolTip(), QString("Field Notes/b.txt"));
    QCOMPARE(window->form()->label_amount->text(), QString("1.0 KB of 2.0 KB"));
    front.copyChecking("Checking the backup...");
    QCOMPARE(window->form()->label_time_left->text(), QString("Checking the backup..."));
    window->reject();
    QVERIFY(window->isVisible());

    QPointer<copy_progress_dialog> gone(window);
    front.copyEnded(true);
    QVERIFY(gone.isNull());
    QVERIFY(!shown());
    // Told after the end (or with no copy), nothing happens.
    front.copyProgressed(10, "x");
    front.copyChecking("x");
    front.copyEnded(false);
}

void TestCopyProgress::unknownTotalGivesABusyBar()
{
    copy_progress_dialog window;
    window.pub_set_total(0);
    window.pub_start();
    window.pub_set_copied(4096);
    QCOMPARE(window.form()->progressBar_copy->maximum(), 0);
    QCOMPARE(window.form()->label_amount->text(), QString("4.1 KB copied"));
    QCOMPARE(window.form()->label_time_left->text(), QString("Estimating time left..."));
}

QTEST_MAIN(TestCopyProgress)
#include "tst_copy_progress.moc"
