// The copy-progress window of backup and restore: the rate and time-left
// estimate, rsync's --progress output turned into bytes copied, and the window
// following a real rsync run.

#include "TavikStaticFunctions/tavik_static_functions.h"
#include "ui/copy_progress.h"
#include "ui/copy_progress_dialog.h"
#include "ui_copy_progress_dialog.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include "testsupport.h"

using copy_progress::RsyncLine;
using Kind = copy_progress::RsyncLine::Kind;

Q_DECLARE_METATYPE(copy_progress::RsyncLine)

class TestCopyProgress : public QObject
{
    Q_OBJECT

private slots:
    void estimate_data()
    {
        QTest::addColumn<qint64>("copied");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<qint64>("secondsLeft");
        QTest::newRow("half way") << qint64(50000000) << qint64(100000000) << qint64(10000) << qint64(5000000)
                                  << qint64(10);
        QTest::newRow("rounded up") << qint64(1000) << qint64(2001) << qint64(1000) << qint64(1000) << qint64(2);
        QTest::newRow("first second: unknown") << qint64(5000) << qint64(10000) << qint64(999) << qint64(0)
                                               << qint64(-1);
        QTest::newRow("nothing copied yet") << qint64(0) << qint64(10000) << qint64(5000) << qint64(0) << qint64(-1);
        QTest::newRow("total unknown") << qint64(3000) << qint64(0) << qint64(3000) << qint64(1000) << qint64(-1);
        QTest::newRow("all copied") << qint64(10000) << qint64(10000) << qint64(4000) << qint64(2500) << qint64(0);
        QTest::newRow("more than the total") << qint64(12000) << qint64(10000) << qint64(4000) << qint64(3000)
                                             << qint64(0);
        QTest::newRow("all copied at once") << qint64(10000) << qint64(10000) << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("terabytes") << qint64(1000000000000) << qint64(4000000000000) << qint64(1000000)
                                   << qint64(1000000000) << qint64(3000);
    }

    void estimate()
    {
        QFETCH(qint64, copied);
        QFETCH(qint64, total);
        QFETCH(qint64, elapsedMs);
        QFETCH(qint64, rate);
        QFETCH(qint64, secondsLeft);
        const copy_progress::Estimate result = copy_progress::estimate(copied, total, elapsedMs);
        QCOMPARE(result.bytesPerSecond, rate);
        QCOMPARE(result.secondsLeft, secondsLeft);
    }

    void texts_data()
    {
        QTest::addColumn<qint64>("copied");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<QString>("amount");
        QTest::addColumn<QString>("timeLeft");
        QTest::addColumn<int>("permille");
        QTest::newRow("under way") << qint64(1200000000) << qint64(3400000000) << qint64(83) << "1.2 GB of 3.4 GB"
                                   << "About 1:23 left" << 352;
        QTest::newRow("estimating") << qint64(0) << qint64(64000000) << qint64(-1) << "0 bytes of 64.0 MB"
                                    << "Estimating time left..." << 0;
        QTest::newRow("finishing") << qint64(64000000) << qint64(64000000) << qint64(0) << "64.0 MB of 64.0 MB"
                                   << "Finishing..." << 1000;
        QTest::newRow("total unknown") << qint64(5000) << qint64(0) << qint64(-1) << "5.0 KB copied"
                                       << "Estimating time left..." << 0;
        QTest::newRow("beyond the total") << qint64(70000000) << qint64(64000000) << qint64(0) << "70.0 MB of 64.0 MB"
                                          << "Finishing..." << 1000;
        QTest::newRow("hours left") << qint64(1000) << qint64(10000000000) << qint64(7384) << "1.0 KB of 10.0 GB"
                                    << "About 2:03:04 left" << 0;
    }

    void texts()
    {
        QFETCH(qint64, copied);
        QFETCH(qint64, total);
        QFETCH(qint64, secondsLeft);
        QFETCH(QString, amount);
        QFETCH(QString, timeLeft);
        QFETCH(int, permille);
        QCOMPARE(copy_progress::amountText(copied, total), amount);
        copy_progress::Estimate estimate;
        estimate.secondsLeft = secondsLeft;
        QCOMPARE(copy_progress::timeLeftText(estimate), timeLeft);
        QCOMPARE(copy_progress::permille(copied, total), permille);
    }

    void rsyncLines_data()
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

    void rsyncLines()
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
    void tallyOverARun_data()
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

    void tallyOverARun()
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
    void windowFollowsRealRsync()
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
        tavik_static_functions::set_window_position(&window, 4);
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

    void failedCopyIsNotShownAsComplete()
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

    void timeLeftFollowsTheCopy()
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

    void unknownTotalGivesABusyBar()
    {
        copy_progress_dialog window;
        window.pub_set_total(0);
        window.pub_start();
        window.pub_set_copied(4096);
        QCOMPARE(window.form()->progressBar_copy->maximum(), 0);
        QCOMPARE(window.form()->label_amount->text(), QString("4.1 KB copied"));
        QCOMPARE(window.form()->label_time_left->text(), QString("Estimating time left..."));
    }
};

QTEST_MAIN(TestCopyProgress)
#include "tst_copy_progress.moc"
