// The words an update's end is told in, the same for every front end: an
// installer's failure by its exit code, the drive after a failed installer,
// a run killed while it held the drive's data, and the drive's ejection.

#include "core/custody/data_custody.h"
#include "core/custody/interrupted_run.h"
#include "core/disk/drive_eject.h"
#include "core/image/image_source.h"
#include "core/install/installer_codes.h"

#include <QtTest>

// Each private slot is a test run by QtTest; a slot ending in _data fills the table of rows, and
// the test slot of the same name then runs once for each row, reading its values with QFETCH.
class TestUpdateEnding : public QObject
{
    Q_OBJECT

private slots:
    void installerFailure_data();
    void installerFailure();
    void successIsNoFailure();
    void driveAfterFailedInstaller_data();
    void driveAfterFailedInstaller();
    void interruptedRun_data();
    void interruptedRun();
    void unverifiedImageText();
    void interruptedRunAfterAFailedInstaller_data();
    void interruptedRunAfterAFailedInstaller();
    void eject_data();
    void eject();
    void ejectRunsTheToolByItsPath();
};

// Each row maps an installer exit code and a crashed flag to a fragment of the cause and a
// fragment of the next step. Code 127 has no named meaning here, so it expects the generic
// wording. The crash row gives code 9 with crashed true and expects "ended abruptly", so the
// crashed flag decides the wording rather than the number.
void TestUpdateEnding::installerFailure_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("next");
    QTest::newRow("authorisation refused") << 252 << false << "was not allowed to write the drive"
                                           << "enter the name and password of an administrator of this Mac";
    QTest::newRow("drive in use") << 254 << false << "could not unmount the drive's volumes"
                                  << "Close every Finder window and app that uses the drive";
    QTest::newRow("settings unreadable") << 3 << false << "the update image may be damaged"
                                         << "Get the image again";
    QTest::newRow("volumes not found") << 6 << false << "could not find the drive's volumes"
                                       << "Unplug the drive, plug it in again";
    QTest::newRow("quit while writing") << 251 << false << "quit while it was writing the drive"
                                        << "do not quit it while it runs";
    QTest::newRow("stopped from outside") << 143 << false << "stopped from outside" << "let the installer finish";
    QTest::newRow("unknown code") << 127 << false << "a reason it does not name" << "send the log of this run to support";
    QTest::newRow("crash") << 9 << true << "ended abruptly" << "let the installer finish";
}

void TestUpdateEnding::installerFailure()
{
    QFETCH(int, code);
    QFETCH(bool, crashed);
    QFETCH(QString, cause);
    QFETCH(QString, next);
    // Only fragments are checked, with contains, so the sentences around them may change without
    // breaking a row.
    const installer::Failure failure = installer::failure(code, crashed);
    QVERIFY2(failure.cause.contains(cause), qPrintable(failure.cause));
    QVERIFY2(failure.next.contains(next), qPrintable(failure.next));
    // The installer's own words stay, for support.
    QCOMPARE(failure.detail, installer::outcomeText(code, crashed));
    // The cause must never contain the string "Image-Restore"; whatever outcomeText returns goes
    // into detail only.
    QVERIFY(!failure.cause.contains("Image-Restore"));
}

void TestUpdateEnding::successIsNoFailure()
{
    // Exit code 0 without a crash gives an empty cause and an empty next step. A caller can
    // therefore tell success from failure by that emptiness.
    const installer::Failure failure = installer::failure(0, false);
    QVERIFY(failure.cause.isEmpty());
    QVERIFY(failure.next.isEmpty());
}

// Each row gives the release read before the run, the release read back now, the number of
// installer steps seen and the fragment expected. An empty "now" stands for a drive that could not
// be read back. The literal "unknown" expects the same "partly rewritten" wording as a step taken.
void TestUpdateEnding::driveAfterFailedInstaller_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("now");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("said");
    QTest::newRow("no step, same release") << "4.2.0" << "4.2.0" << 0 << "still carries the release 4.2.0";
    QTest::newRow("a step, same release") << "4.2.0" << "4.2.0" << 1 << "may be partly rewritten";
    QTest::newRow("no step, another release") << "4.2.0" << "5.0.0" << 0 << "It reads as the release 5.0.0 now";
    QTest::newRow("unreadable") << "4.2.0" << "" << 0 << "cannot be read back";
    QTest::newRow("unknown") << "4.2.0" << "unknown" << 0 << "may be partly rewritten";
}

void TestUpdateEnding::driveAfterFailedInstaller()
{
    QFETCH(QString, before);
    QFETCH(QString, now);
    QFETCH(int, steps);
    QFETCH(QString, said);
    const QString text = installer::driveAfterFailure(before, now, steps);
    QVERIFY2(text.contains(said), qPrintable(text));
    // "partly rewritten" must appear exactly when the expected fragment does not start with
    // "still". For example, row "no step, another release" (0 steps, 4.2.0 then 5.0.0) must say
    // it, while "no step, same release" must not.
    QCOMPARE(text.contains("partly rewritten"), !said.startsWith("still"));
}

// The phase is stored as the int of data_custody::Phase so that it fits a plain QTest column; the
// test compares it the same way.
void TestUpdateEnding::interruptedRun_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("dataOnDrive");
    QTest::addColumn<bool>("putBack");
    QTest::addColumn<QStringList>("said");
    using data_custody::Phase;
    QTest::newRow("killed after the backup")
        << int(Phase::BackedUp) << true << true << false
        << QStringList{"the drive was not erased", "The drive carries the release 4.2.0 now",
                       "is on the drive \"TAVIK VOQ\", 64.0 GB", "the backup was removed",
                       "What to do next: nothing: the drive is as it was."};
    QTest::newRow("killed while the installer ran")
        << int(Phase::InstallerStarted) << true << true << false
        << QStringList{"the drive may be partly rewritten", "The drive carries the release 4.2.0 now",
                       "What to do next: start the update again with this drive before it goes back into the "
                       "field"};
    QTest::newRow("killed after the installer, data put back")
        << int(Phase::InstallerEnded) << true << true << true
        << QStringList{"had finished without an error", "was put back onto the drive",
                       "What to do next: nothing: the drive is ready. Eject it before you unplug it."};
    QTest::newRow("drive connected, data not back")
        << int(Phase::InstallerEnded) << true << false << false
        << QStringList{"is not back on the drive", "What to do next: keep the backup folder named above.",
                       "tavik-update --restore"};
    QTest::newRow("drive not connected")
        << int(Phase::InstallerEnded) << false << false << false
        << QStringList{"The drive is not connected now", "is not back on the drive (not connected)",
                       "It is kept in:\n/h/TAVIK_IMAGER_BACKUP/VOQ",
                       "What to do next: connect the drive and start the updater again",
                       "tavik-update --restore"};
}

void TestUpdateEnding::interruptedRun()
{
    QFETCH(int, phase);
    QFETCH(bool, connected);
    QFETCH(bool, dataOnDrive);
    QFETCH(bool, putBack);
    QFETCH(QStringList, said);
    interrupted_run::Run run;
    run.run = "20261213-050704-1937";
    run.drive = "\"TAVIK VOQ\", 64.0 GB, USB, Extreme SSD";
    run.phase = phase;
    // From InstallerEnded on, the installer code is 0 and the image release is 4.2.0; before it,
    // the code is -1 and the image is 5.0.0. With releaseNow set to 4.2.0 on a connected drive, an
    // earlier phase such as BackedUp thus sees a drive whose release differs from the image's.
    run.installerCode = phase >= int(data_custody::Phase::InstallerEnded) ? 0 : -1;
    run.imageRelease = phase >= int(data_custody::Phase::InstallerEnded) ? "4.2.0" : "5.0.0";
    run.driveConnected = connected;
    run.releaseNow = connected ? "4.2.0" : QString();
    run.dataOnDrive = dataOnDrive;
    run.putBack = putBack;
    // backupKept is the inverse of dataOnDrive, so the rows whose data is not back expect the
    // backup folder to be named.
    run.backupKept = !dataOnDrive;
    run.backupFolder = "/h/TAVIK_IMAGER_BACKUP/VOQ";
    // A reason is set only for a drive that is not connected. The "drive not connected" row
    // expects it in parentheses as "(not connected)".
    run.why = connected ? QString() : "not connected";
    const QString text = interrupted_run::text(run);
    // Whatever the phase, the text opens with one fixed sentence that names the run id and the
    // drive label.
    QVERIFY2(text.startsWith("An earlier update was interrupted before it had ended (run 20261213-050704-1937, "
                             "drive \"TAVIK VOQ\""),
             qPrintable(text));
    for (const QString &part : said)
        QVERIFY2(text.contains(part), qPrintable(part + "\n" + text));
    // Exactly one "What to do next: " must appear in every row, so the text never gives two
    // conflicting next steps.
    QCOMPARE(text.count("What to do next: "), 1);
}

// The unverified-image question says how to make the image checkable,
// and why it cannot be checked now.
void TestUpdateEnding::unverifiedImageText()
{
    // The text is built from the image path and the reason it cannot be checked. The checks fix
    // the order: heading with the path, then how to make the image checkable, then why, and
    // finally the closing question.
    const QString text = ImageSource::unverifiedImageText("/Users/op/Downloads/TAVIK_Imager_5.0.0.dmg",
                                                          "no signed release list is at hand");
    QVERIFY(text.startsWith("The updater cannot check that this image is a TAVIK release:\n"
                            "/Users/op/Downloads/TAVIK_Imager_5.0.0.dmg\n\n"));
    QVERIFY2(text.contains("To make it checkable: put the files downloads.json and downloads.json.sig of the same "
                           "release in the folder beside the image, then choose it again."),
             qPrintable(text));
    QVERIFY(text.contains("Why it cannot be checked: no signed release list is at hand."));
    QVERIFY(text.endsWith("Use this image all the same?"));
}

// Whenever the installer may not have finished its work, the drive is to
// be updated again, even with the data back on it.
void TestUpdateEnding::interruptedRunAfterAFailedInstaller_data()
{
    // In the 252 row, the text must quote the installer's failure. In the 0 row, the release read
    // back (4.2.0) differs from the image's (5.0.0). Both rows expect the update to be started
    // again.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("releaseNow");
    QTest::addColumn<QString>("said");
    QTest::newRow("installer failed") << 252 << "5.0.0" << "The installer had failed: The installer was not allowed";
    QTest::newRow("installer ended well, another release read back")
        << 0 << "4.2.0" << "The drive carries the release 4.2.0 now";
}

void TestUpdateEnding::interruptedRunAfterAFailedInstaller()
{
    QFETCH(int, code);
    QFETCH(QString, releaseNow);
    QFETCH(QString, said);
    interrupted_run::Run run;
    run.run = "20261213-050704-1937";
    run.drive = "\"TAVIK VOQ\"";
    // Phase, data on the drive and data put back are the same for both rows; only the installer
    // code and the release read back vary.
    run.phase = int(data_custody::Phase::InstallerEnded);
    run.installerCode = code;
    run.imageRelease = "5.0.0";
    run.driveConnected = true;
    run.releaseNow = releaseNow;
    run.dataOnDrive = true;
    run.putBack = true;
    run.backupFolder = "/h/TAVIK_IMAGER_BACKUP/VOQ";
    const QString text = interrupted_run::text(run);
    QVERIFY2(text.contains(said), qPrintable(text));
    QVERIFY2(text.contains("What to do next: start the update again with this drive before it goes back into the "
                           "field"),
             qPrintable(text));
}

// Each row gives a refusal (empty means none), whether the tool succeeded, whether the Mac still
// lists the drive, and the expected ejected flag. Across the four rows, ejected is true only with
// no refusal, a successful tool and a drive no longer listed.
void TestUpdateEnding::eject_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("toolSucceeded");
    QTest::addColumn<bool>("stillListed");
    QTest::addColumn<bool>("ejected");
    QTest::addColumn<QString>("said");
    QTest::newRow("ejected") << "" << true << false << true << "is ejected. It is safe to unplug it now.";
    QTest::newRow("tool failed") << "" << false << true << false << "could not be ejected";
    QTest::newRow("still listed") << "" << true << true << false << "The Mac still lists the drive";
    QTest::newRow("another drive") << "another drive is connected" << true << false << false
                                   << "The drive was not ejected: another drive is connected";
}

void TestUpdateEnding::eject()
{
    QFETCH(QString, refusal);
    QFETCH(bool, toolSucceeded);
    QFETCH(bool, stillListed);
    QFETCH(bool, ejected);
    QFETCH(QString, said);
    // The tool's own message is the same in every row, so only the refusal and the two flags pick
    // the outcome.
    const drive_eject::Outcome outcome =
        drive_eject::describe("\"TAVIK VOQ\"", refusal, toolSucceeded, "Unable to eject: in use", stillListed);
    QCOMPARE(outcome.ejected, ejected);
    QVERIFY2(outcome.text.contains(said), qPrintable(outcome.text));
    // Safe to unplug is said only of a drive the Mac no longer lists.
    QCOMPARE(outcome.text.contains("safe to unplug it now"), ejected);
    // The argument list is "eject" followed by the device node, checked apart from describe.
    QCOMPARE(drive_eject::arguments("/dev/disk4"), (QStringList{"eject", "/dev/disk4"}));
}

// The eject runs the Mac's disk tool by its absolute path, never what PATH
// finds first (on the simulated Mac, that path under its root).
void TestUpdateEnding::ejectRunsTheToolByItsPath()
{
    // While TAVIK_SIM_ROOT is set, it prefixes the tool's absolute path. After it is unset, the
    // next call returns the plain path, which shows that program() reads the variable on each
    // call.
    qputenv("TAVIK_SIM_ROOT", "/tmp/a-simulated-mac");
    QCOMPARE(drive_eject::program(), QStringLiteral("/tmp/a-simulated-mac/usr/sbin/diskutil"));
    qunsetenv("TAVIK_SIM_ROOT");
    QCOMPARE(drive_eject::program(), QStringLiteral("/usr/sbin/diskutil"));
}

// This main runs the tests without a GUI application object. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateEnding)
#include "tst_update_ending.moc"
