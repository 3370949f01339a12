// tavik-update, end to end: the command-line updater runs as a child process
// against a simulated Mac and the local release server (which signs its
// release list with the simulator's test key). Each case checks the exit
// status, what it printed, the drive afterwards and the backup.

#include "helpers/cli_run.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Eight lines with an escape sequence and a bell in the first: the question
// shows six lines, without the control characters.
const QString kOlderNotes = QStringLiteral("Line 1 \x1b[2J cleared\a\nLine 2\nLine 3\n\nLine 4\nLine 5\nLine 6\nLine 7\nLine 8");

} // namespace

class TestUpdateCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void update_data();
    void update();
    void releaseTrust_data();
    void releaseTrust();
    void driveAfterTheInstaller_data();
    void driveAfterTheInstaller();
    void restoreKeptBackup_data();
    void restoreKeptBackup();
    void noWindowSystem();
    void callerEnvironmentStaysOutside();
    void logOfARefusedRun();
    void dataPastThePathLimitIsRefused();
    void stopBySignal_data();
    void stopBySignal();
    void wrongDrive_data();
    void wrongDrive();
    void version();
    void usageErrors_data();
    void usageErrors();
    void whileTheInstallerRuns_data();
    void whileTheInstallerRuns();
    void killedRunFinishedAtTheNextStart();

private:
    QTemporaryDir work;
    QMap<QString, QString> servers;
};

void TestUpdateCli::initTestCase()
{
    QVERIFY(QFileInfo::exists(updatePath()));
    QVERIFY(work.isValid());
    // Each installer's steps take no time; "slow" has six, and a case that
    // acts while it runs holds it after the second (InstallerHold).
    // "idle" says it succeeded but writes nothing onto the drive.
    // "throttled" is served at 4 KB a second: its download takes long
    // enough to be stopped. (Each server has a release folder of its own:
    // starting a server rewrites the addresses in its folder's list.)
    for (const QString &name : {QStringLiteral("good"), QStringLiteral("fails"), QStringLiteral("slow"),
                                QStringLiteral("idle"), QStringLiteral("throttled")}) {
        QStringList arguments{"release", work.path() + "/" + name, "--version", "5.0.0", "--steps",
                              name == "slow" ? "6" : "2", "--step-ms", "0"};
        if (name == "fails")
            arguments << "--exit-code" << "252";
        if (name == "idle")
            arguments << "--no-rewrite";
        const ToolRun run = runTool(macsimPath(), arguments);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        if (name == "throttled")
            qputenv("RELEASE_SERVER_RATE", "4k");
        const ToolRun server =
            runTool(releaseServerPath(), {"start", work.path() + "/" + name, work.path() + "/server-" + name});
        qunsetenv("RELEASE_SERVER_RATE");
        QVERIFY2(server.exitCode == 0, server.err.constData());
        servers.insert(name, QString::fromUtf8(server.out).trimmed());
    }
    // The release image with its signed list beside it, the same image
    // alone, and with a named pipe as the list's signature.
    for (const QString &folder : {QStringLiteral("beside"), QStringLiteral("alone"), QStringLiteral("pipe")}) {
        QVERIFY(QDir().mkpath(work.path() + "/" + folder));
        QVERIFY(QFile::copy(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg",
                            work.path() + "/" + folder + "/TAVIK_Imager_5.0.0.dmg"));
    }
    for (const QString &file : {QStringLiteral("downloads.json"), QStringLiteral("downloads.json.sig")})
        QVERIFY(QFile::copy(work.path() + "/good/" + file, work.path() + "/beside/" + file));
    QVERIFY(QFile::copy(work.path() + "/good/downloads.json", work.path() + "/pipe/downloads.json"));
    QCOMPARE(::mkfifo(QFile::encodeName(work.path() + "/pipe/downloads.json.sig").constData(), 0644), 0);

    // Release lists that are genuinely signed and still must not be used
    // as they are: an older release than the drive's 4.2.0 with long notes,
    // a list past its expiry, and the testing build offered as a stable image.
    QVERIFY(runTool(macsimPath(), {"release", work.path() + "/older", "--version", "3.9.0", "--steps", "1",
                                   "--step-ms", "0", "--sequence", "3", "--notes", kOlderNotes})
                .exitCode == 0);
    QVERIFY(runTool(macsimPath(), {"release", work.path() + "/expired", "--version", "5.0.0", "--steps", "1",
                                   "--step-ms", "0"})
                .exitCode == 0);
    qputenv("RELEASE_SERVER_VALID_DAYS", "-1");
    const ToolRun expired = runTool(releaseServerPath(), {"start", work.path() + "/expired", work.path() + "/server-expired"});
    qunsetenv("RELEASE_SERVER_VALID_DAYS");
    QVERIFY2(expired.exitCode == 0, expired.err.constData());
    servers.insert("expired", QString::fromUtf8(expired.out).trimmed());
    const ToolRun older = runTool(releaseServerPath(), {"start", work.path() + "/older", work.path() + "/server-older"});
    QVERIFY2(older.exitCode == 0, older.err.constData());
    servers.insert("older", QString::fromUtf8(older.out).trimmed());
    QVERIFY(QDir().mkpath(work.path() + "/testing-beside"));
    QVERIFY(QFile::copy(work.path() + "/good/testing/TAVIK_Imager_5.0.0-testing.dmg",
                        work.path() + "/testing-beside/TAVIK_Imager_5.0.0-testing.dmg"));
    for (const QString &file : {QStringLiteral("downloads.json"), QStringLiteral("downloads.json.sig")})
        QVERIFY(QFile::copy(work.path() + "/good/" + file, work.path() + "/testing-beside/" + file));
}

void TestUpdateCli::cleanupTestCase()
{
    for (const QString &name : servers.keys())
        runTool(releaseServerPath(), {"stop", work.path() + "/server-" + name});
}

void TestUpdateCli::update_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("arguments"); // IMAGE/ stands for the test's folder
    QTest::addColumn<QByteArray>("typed");      // on standard input
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed");       // in the output
    QTest::addColumn<QString>("driveAfter");    // installed, untouched
    QTest::addColumn<QString>("denyRead");      // the volume macOS does not let the updater read

    QTest::newRow("online, --yes with the drive found") << "good" << QStringList{"--online", "--yes", "--drive", "disk4"}
                                                         << QByteArray() << 0
                                                         << "Result: updated (exit status 0)" << "installed" << "";
    QTest::newRow("online, confirmed on the terminal") << "good" << QStringList{"--online"} << QByteArray("disk4\n")
                                                        << 0 << "Confirmed: typed on the terminal" << "installed" << "";
    QTest::newRow("online, not confirmed on the terminal")
        << "good" << QStringList{"--online"} << QByteArray("no\n") << 10
        << "Result: declined (exit status 10): not confirmed; nothing was written" << "untouched" << "";
    QTest::newRow("--yes with another --drive: refused")
        << "good" << QStringList{"--online", "--yes", "--drive", "disk9"} << QByteArray() << 10
        << "--drive disk9 does not name the drive found (disk4); nothing was written" << "untouched" << "";
    QTest::newRow("offline, signed list beside the image")
        << "good" << QStringList{"--offline", "IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
        << QByteArray() << 0 << "Result: updated" << "installed" << "";
    // The image is read once, into the private copy that is hashed and
    // attached; that read is shown as the digest's progress.
    QTest::newRow("offline, the image's read shown")
        << "good" << QStringList{"--offline", "IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
        << QByteArray() << 0 << "\ndigest: 61.4 KB of 61.4 KB\n" << "installed" << "";
    QTest::newRow("offline, unknown origin, not accepted")
        << "good" << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
        << QByteArray() << 10 << "--accept-unverified-image was not given; nothing was written" << "untouched" << "";
    QTest::newRow("offline, unknown origin, accepted")
        << "good"
        << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4",
                       "--accept-unverified-image"}
        << QByteArray() << 0 << "Result: updated" << "installed" << "";
    // Never waited on: the run goes on and says what it refused.
    QTest::newRow("offline, a named pipe as the signature beside the image")
        << "good" << QStringList{"--offline", "IMAGE/pipe/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
        << QByteArray() << 10
        << "pipe/downloads.json.sig is a named pipe (FIFO), not a file: remove it and put the file itself there"
        << "untouched" << "";
    QTest::newRow("installer fails: data back on the drive")
        << "fails" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray() << 20
        << "Result: failed-data-on-drive (exit status 20): The update failed: Process returned exit code 252"
        << "failed" << "";
    QTest::newRow("macOS denies reading the drive")
        << "good" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray() << 10
        << "Nothing was written to the drive: the backup failed before anything was.\n\nTo allow it, open "
           "System Settings › Privacy & Security › Files and Folders and turn on \"Removable Volumes\" for "
           "TAVIK Imager Updater"
        << "untouched" << "TAVIK VOQ";
    QTest::newRow("offline, the image and the drive given as --option=value")
        << "good" << QStringList{"--offline=IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive=disk4"}
        << QByteArray() << 0 << "Result: updated (exit status 0)" << "installed" << "";
    QTest::newRow("the release server cannot be reached")
        << "closed" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray() << 10
        << "Result: refused (exit status 10): The download failed: " << "untouched" << "";
    QTest::newRow("usage: --yes without --drive") << "good" << QStringList{"--online", "--yes"} << QByteArray()
                                                   << 64 << "" << "untouched" << "";
    QTest::newRow("usage: no update type") << "good" << QStringList{"--testing"} << QByteArray() << 64 << ""
                                           << "untouched" << "";
    QTest::newRow("usage: image missing") << "good" << QStringList{"--offline", "IMAGE/none.dmg"} << QByteArray()
                                          << 64 << "" << "untouched" << "";
}

void TestUpdateCli::update()
{
    QFETCH(QString, server);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, typed);
    QFETCH(int, status);
    QFETCH(QString, printed);
    QFETCH(QString, driveAfter);
    QFETCH(QString, denyRead);

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    if (!denyRead.isEmpty())
        writeFile(mac.root + "/.macsim/deny-read", denyRead.toUtf8());
    for (QString &argument : arguments)
        argument.replace("IMAGE/", work.path() + "/");
    // Nothing listens on the discard port of this machine.
    const QString serverRoot = server == "closed" ? QStringLiteral("http://127.0.0.1:9") : servers.value(server);
    const CliRun run = runCli(mac, serverRoot, arguments, typed);
    QCOMPARE(run.status, status);
    if (server == "closed") {
        // The download's own words, once as the error and once in the result.
        static const QRegularExpression error("^error: (.+)$", QRegularExpression::MultilineOption);
        const QString failure = error.match(QString::fromUtf8(run.err)).captured(1);
        QVERIFY2(!failure.isEmpty(), run.err.constData());
        QVERIFY2(run.out.contains(("Result: refused (exit status 10): " + failure).toUtf8()), run.printed().constData());
    }
    QVERIFY2(run.printed().contains(printed.toUtf8()), run.printed().constData());
    if (!denyRead.isEmpty()) {
        // Beside the copy's error as it was, with what rsync printed.
        QVERIFY2(run.err.contains("The drive's data could not be backed up into"), run.err.constData());
        QVERIFY2(run.err.contains("unreadable directory: Operation not permitted"), run.err.constData());
        QVERIFY2(run.out.contains("Result: refused (exit status 10): the backup failed"), run.out.constData());
    }
    if (status == 64)
        QVERIFY2(run.err.contains("tavik-update: "), run.err.constData());
    // No image is left attached, nor its mount folder.
    const QByteArray mount = mac.tool("mount").out;
    QVERIFY2(!mount.contains("TAVIK_Imager_") && !mount.contains("mode_root_"), mount.constData());
    QVERIFY(QDir(mac.tmp()).entryList({"mode_root_*"}, QDir::AllEntries | QDir::System).isEmpty());
    // Nor the private copy of an offline image.
    QCOMPARE(QDir(mac.tmp() + "/TAVIK_IMAGER_Updater").entryList({"image-*"}, QDir::AllEntries | QDir::System),
             QStringList());
    const QJsonObject settings = driveSettings(mainVolume);
    if (driveAfter == "untouched") {
        QCOMPARE(settings["site"].toString(), QString("North field 7"));
        QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ/Field Notes"));
    } else {
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"),
                 QByteArray("Survey notes of the operator.\n"));
    }
    if (driveAfter == "installed")
        QCOMPARE(settings["version"].toString(), QString("5.0.0"));
}

void TestUpdateCli::releaseTrust_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("arguments"); // IMAGE/ stands for the test's folder
    QTest::addColumn<QByteArray>("typed");      // on standard input
    QTest::addColumn<qint64>("seen");           // the newest stable list this Mac has used; 0: none
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("printed");   // in the output
    QTest::addColumn<QString>("versionAfter");  // the drive's release after the run

    const QStringList yes{"--online", "--yes", "--drive", "disk4"};
    const QString noDowngrade = "Refused: the image brings an older release than the drive carries and "
                                "--allow-downgrade was not given; nothing was written";
    QTest::newRow("older release with --yes, no --allow-downgrade")
        << "older" << yes << QByteArray() << qint64(0) << 10
        << QStringList{"Install the older release 3.9.0 over 4.2.0?", noDowngrade,
                       "Result: refused (exit status 10): the older release 3.9.0 was not installed over 4.2.0; "
                       "nothing was written"}
        << "4.2.0";
    QTest::newRow("older release on the terminal, no --allow-downgrade")
        << "older" << QStringList{"--online"} << QByteArray("disk4\n") << qint64(0) << 10
        << QStringList{noDowngrade} << "4.2.0";
    QTest::newRow("older release with --allow-downgrade: asked on the terminal, notes shortened")
        << "older" << QStringList{"--online", "--allow-downgrade"} << QByteArray("disk4\n") << qint64(0) << 0
        << QStringList{"Confirmed: --allow-downgrade",
                       "Release on the drive now: 4.2.0\nRelease to be installed: 3.9.0\n\nWhat is new in 3.9.0:\n"
                       "Line 1 [2J cleared\nLine 2\nLine 3\nLine 4\nLine 5\nLine 6...\n\n",
                       "Result: updated (exit status 0)"}
        << "3.9.0";
    QTest::newRow("older release with --yes --allow-downgrade")
        << "older" << (yes + QStringList{"--allow-downgrade"}) << QByteArray() << qint64(0) << 0
        << QStringList{"Confirmed: --allow-downgrade", "Result: updated (exit status 0)"} << "3.9.0";
    QTest::newRow("list older than the newest used on this Mac")
        << "good" << yes << QByteArray() << qint64(7) << 10
        << QStringList{"it is older (sequence 1) than the newest this Mac has already seen for the stable channel "
                       "(sequence 7)"}
        << "4.2.0";
    QTest::newRow("expired list")
        << "expired" << yes << QByteArray() << qint64(0) << 10 << QStringList{"the release list is refused: it expired at"}
        << "4.2.0";
    QTest::newRow("testing build offered as the stable release")
        << "good"
        << QStringList{"--offline", "IMAGE/testing-beside/TAVIK_Imager_5.0.0-testing.dmg", "--yes", "--drive", "disk4"}
        << QByteArray() << qint64(0) << 10
        << QStringList{"names this image for the testing channel only, not for stable",
                       "--accept-unverified-image was not given; nothing was written"}
        << "4.2.0";
    QTest::newRow("usage: --allow-downgrade with --restore")
        << "good" << QStringList{"--restore", "IMAGE/none", "--drive", "disk4", "--allow-downgrade"} << QByteArray()
        << qint64(0) << 64 << QStringList() << "4.2.0";
}

void TestUpdateCli::releaseTrust()
{
    QFETCH(QString, server);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, typed);
    QFETCH(qint64, seen);
    QFETCH(int, status);
    QFETCH(QStringList, printed);
    QFETCH(QString, versionAfter);

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    if (seen > 0) {
        const QString cache = mac.tmp() + "/TAVIK_IMAGER_Updater";
        QVERIFY(QDir().mkpath(cache));
        QVERIFY(QFile::setPermissions(cache, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        writeFile(cache + "/newest-release-lists.json", "{\"stable\": " + QByteArray::number(seen) + "}");
    }
    for (QString &argument : arguments)
        argument.replace("IMAGE/", work.path() + "/");
    const CliRun run = runCli(mac, servers.value(server), arguments, typed);
    QVERIFY2(run.status == status, run.out.constData());
    // The question is asked on the terminal, the rest printed.
    // The terminal ends its lines with CR LF.
    const QByteArray shown = QByteArray(run.tty).replace("\r\n", "\n") + "\n" + run.printed();
    for (const QString &text : printed)
        QVERIFY2(shown.contains(text.toUtf8()), shown.constData());
    // No control character of the notes reaches the terminal.
    QVERIFY2(!shown.contains('\x1b'), shown.constData());
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), versionAfter);
}

// What the drive connected after the installer is decides where the data
// goes: only back onto the drive confirmed, told by its serial number, or,
// where the Mac prints none, by its never having left.
void TestUpdateCli::driveAfterTheInstaller_data()
{
    QTest::addColumn<int>("macos");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("afterInstaller"); // what happens on the Mac as the installer ends
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<bool>("dataBack");          // the data is back on the drive connected at the end

    const QString twin = "macsim unplug \"$1\"\n"
                         "macsim attach-volume \"TAVIK VOQ\" hfs --media \"Extreme SSD\" --size 64000000000 "
                         "--serial 4C5300TWIN02 --operator-data \"Twin site\"\n";
    const QString replug = "macsim unplug \"$1\"\nmacsim plug\n";
    for (int macos : macosEras()) {
        QTest::addRow("twin of another serial number, macOS %d", macos)
            << macos << "good" << twin << 30 << "USB serial number" << false;
        QTest::addRow("the same drive plugged in again, macOS %d", macos)
            << macos << "good" << replug << 0 << "Result: updated (exit status 0)" << true;
    }
    QTest::newRow("twin, no serial number printed") << 26 << "good" << twin << 30 << "prints no serial number"
                                                   << false;
    QTest::newRow("the same drive plugged in again, no serial number printed")
        << 26 << "good" << replug << 30 << "prints no serial number" << false;
    QTest::newRow("the drive stays, no serial number printed")
        << 26 << "good" << "" << 0 << "Result: updated (exit status 0)" << true;
    QTest::newRow("installer succeeds without installing")
        << 15 << "idle" << "" << 20 << "the drive carries the release 4.2.0, not 5.0.0" << true;
}

void TestUpdateCli::driveAfterTheInstaller()
{
    QFETCH(int, macos);
    QFETCH(QString, server);
    QFETCH(QString, afterInstaller);
    QFETCH(int, status);
    QFETCH(QString, printed);
    QFETCH(bool, dataBack);

    SimulatedMac mac("hfs-drive", macos);
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    // A file only the confirmed drive has.
    {
        QFile only(mainVolume + "/Field Notes/only on the confirmed drive.txt");
        QVERIFY(only.open(QIODevice::WriteOnly));
        only.write("confirmed drive\n");
    }
    if (!afterInstaller.isEmpty()) {
        QFile hook(mac.root + "/.macsim/after-installer.sh");
        QVERIFY(hook.open(QIODevice::WriteOnly));
        hook.write(afterInstaller.toUtf8());
    }
    const CliRun run = runCli(mac, servers.value(server), {"--online", "--yes", "--drive", "disk4"});
    QVERIFY2(run.printed().contains(printed.toUtf8()), run.printed().constData());
    QCOMPARE(run.status, status);

    const QString onlyFile = "/Field Notes/only on the confirmed drive.txt";
    const QJsonObject settings = driveSettings(mainVolume);
    if (afterInstaller.contains("Twin site")) {
        // The twin was never updated, and none of the confirmed drive's data went onto it.
        QCOMPARE(settings["site"].toString(), QString("Twin site"));
        // The result names no release: the drive read is not the one confirmed.
        QVERIFY2(!run.out.contains("\nRelease on the drive: "), run.out.constData());
        QCOMPARE(settings["version"].toString(), QString("4.2.0"));
        QVERIFY(!QFileInfo::exists(mainVolume + onlyFile));
    }
    if (dataBack) {
        QCOMPARE(readAll(mainVolume + onlyFile), QByteArray("confirmed drive\n"));
    } else {
        // Kept in the backup, and the last message says where.
        QCOMPARE(readAll(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ" + onlyFile), QByteArray("confirmed drive\n"));
        QVERIFY2(run.printed().contains("TAVIK_IMAGER_BACKUP/VOQ"), run.printed().constData());
    }
    if (status == 0)
        QCOMPARE(settings["version"].toString(), QString("5.0.0"));
}

// A backup the updater kept goes back onto the drive the operator names,
// after the drive checks and the confirmation, and goes only once verified.
void TestUpdateCli::restoreKeptBackup_data()
{
    QTest::addColumn<QString>("setup");       // how the backup came to be kept
    QTest::addColumn<QString>("folder");      // HOME/ stands for the operator's home folder
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<bool>("backOnDrive");
    QTest::addColumn<bool>("backupKept");

    const QString kept = "HOME/TAVIK_IMAGER_BACKUP/VOQ";
    const QStringList yes{"--drive", "disk4", "--yes"};
    // The updated drive comes back as disk5 while the twin is still disk4.
    QTest::newRow("after a twin took the drive's place") << "twin run" << kept
                                                         << QStringList{"--drive", "disk5", "--yes"} << QByteArray() << 0
                                                         << "the kept backup is back on the drive" << true << true;
    QTest::newRow("kept by hand, confirmed with --yes") << "kept" << kept << yes << QByteArray() << 0
                                                        << "the backup " << true << false;
    QTest::newRow("confirmed on the terminal") << "kept" << kept << QStringList{"--drive", "disk4"}
                                               << QByteArray("disk4\n") << 0 << "Confirmed: typed on the terminal"
                                               << true << false;
    QTest::newRow("not confirmed on the terminal") << "kept" << kept << QStringList{"--drive", "disk4"}
                                                   << QByteArray("no\n") << 10 << "not confirmed" << false << true;
    QTest::newRow("another drive named") << "kept" << kept << QStringList{"--drive", "disk9", "--yes"}
                                         << QByteArray() << 10 << "does not name the drive found" << false << true;
    QTest::newRow("a folder that is no kept backup") << "kept" << "HOME/Documents/VOQ" << yes << QByteArray() << 10
                                                     << "is not a backup the updater kept" << false << true;
    QTest::newRow("a link in the backup's place") << "link" << kept << yes << QByteArray() << 10
                                                  << "is not a folder (or is a link)" << false << true;
    QTest::newRow("usage: no --drive") << "kept" << kept << QStringList{"--yes"} << QByteArray() << 64 << ""
                                       << false << true;
    QTest::newRow("usage: with --online") << "kept" << kept << QStringList{"--online", "--drive", "disk4", "--yes"}
                                          << QByteArray() << 64 << "" << false << true;
}

void TestUpdateCli::restoreKeptBackup()
{
    QFETCH(QString, setup);
    QFETCH(QString, folder);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, typed);
    QFETCH(int, status);
    QFETCH(QString, printed);
    QFETCH(bool, backOnDrive);
    QFETCH(bool, backupKept);

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    const QString backupRoot = mac.home() + "/TAVIK_IMAGER_BACKUP";
    const QString onlyFile = "/Field Notes/only in the backup.txt";
    folder.replace("HOME/", mac.home() + "/");
    if (setup == "twin run") {
        // The drive is updated, a twin takes its place as the installer
        // ends, and the data stays in the backup.
        writeFile(mainVolume + onlyFile, "kept data\n");
        writeFile(mac.root + "/.macsim/after-installer.sh",
                  "macsim unplug \"$1\"\nmacsim attach-volume \"TAVIK VOQ\" hfs --media \"Extreme SSD\" "
                  "--size 64000000000 --serial 4C5300TWIN02\n");
        const CliRun failed = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"});
        QCOMPARE(failed.status, 30);
        QVERIFY2(failed.err.contains("tavik-update --restore \"" + backupRoot.toUtf8() + "/VOQ\" --drive diskN"),
                 failed.printed().constData());
        QVERIFY(QFile::remove(mac.root + "/.macsim/after-installer.sh"));
        // The updated drive comes back, the twin goes.
        QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
        QCOMPARE(mac.tool("macsim", {"unplug", "disk4"}).exitCode, 0);
        // It was mounted while the twin held the name.
        mainVolume = mac.volumes() + "/TAVIK VOQ 1";
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
        QVERIFY(!QFileInfo::exists(mainVolume + onlyFile));
    } else {
        QVERIFY(QDir().mkpath(backupRoot));
        QVERIFY(QDir().mkpath(mac.home() + "/Documents/VOQ/Field Notes"));
        writeFile(mac.home() + "/Documents/VOQ" + onlyFile, "kept data\n");
        if (setup == "link") {
            QVERIFY(QFile::link(mac.home() + "/Documents/VOQ", backupRoot + "/VOQ"));
        } else {
            QVERIFY(QDir().mkpath(backupRoot + "/VOQ/Field Notes"));
            writeFile(backupRoot + "/VOQ" + onlyFile, "kept data\n");
        }
    }

    const CliRun run = runCli(mac, servers.value("good"), QStringList{"--restore", folder} + arguments, typed);
    QCOMPARE(run.status, status);
    QVERIFY2(run.printed().contains(printed.toUtf8()), run.printed().constData());
    QCOMPARE(readAll(mainVolume + onlyFile), backOnDrive ? QByteArray("kept data\n") : QByteArray());
    // The backup goes only when every file of it is on the drive as it is
    // kept; what the drive holds in another version stays in the backup.
    QCOMPARE(QFileInfo::exists(backupRoot + "/VOQ"), backupKept);
    // A folder that is no backup of the updater's is never touched.
    QCOMPARE(readAll(mac.home() + "/Documents/VOQ" + onlyFile),
             setup == "twin run" ? QByteArray() : QByteArray("kept data\n"));
}

// The command line needs no window system: it links no Qt Gui or Widgets
// and carries a whole update where no platform plugin can be loaded.
void TestUpdateCli::noWindowSystem()
{
    for (const QString &tool : {updatePath(), QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-probe")}) {
        const ToolRun linked = runTool(QStringLiteral("ldd"), {tool});
        QCOMPARE(linked.exitCode, 0);
        QVERIFY2(linked.out.contains("libQt5Core"), linked.out.constData());
        QVERIFY2(!linked.out.contains("libQt5Gui") && !linked.out.contains("libQt5Widgets"),
                 linked.out.constData());
    }

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const auto noDisplay = [](QProcessEnvironment &env) {
        env.insert("QT_QPA_PLATFORM", "no-such-platform");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
    };
    // The probe reports the drive as it is.
    QProcess probe;
    QProcessEnvironment probeEnvironment = cliEnvironment(mac, servers.value("good"));
    noDisplay(probeEnvironment);
    probe.setProcessEnvironment(probeEnvironment);
    probe.start(QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-probe"), QStringList());
    QVERIFY(probe.waitForFinished(60000));
    const QByteArray probed = probe.readAllStandardOutput();
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QVERIFY2(probe.exitCode() == 0 && probed.contains("drive-node: /dev/disk4\n"), probed.constData());

    const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"}, QByteArray(),
                              noDisplay);
    QVERIFY2(run.out.contains("Result: updated (exit status 0)"), run.out.constData());
    QCOMPARE(run.status, 0);
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
}

// Nothing of the caller's environment reaches the Mac's tools or the
// installer: tools of the same names first on PATH (sleep among them,
// which the installer runs), a start-up file for the shell and preloaded
// libraries. The installer's environment is written out by the simulated
// Mac's hook as the installer ends.
void TestUpdateCli::callerEnvironmentStaysOutside()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString planted = mac.scratch() + "/planted";
    const QString marks = mac.scratch() + "/marks";
    QVERIFY(QDir().mkpath(marks));
    for (const char *tool : {"diskutil", "hdiutil", "mount", "df", "rsync", "system_profiler", "SetFile", "rm",
                             "sh", "sleep", "macsim"}) {
        const QString path = planted + "/" + tool;
        writeFile(path, QStringLiteral("#!/bin/sh\ntouch '%1/%2'\nexit 0\n").arg(marks, tool).toUtf8());
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    writeFile(planted + "/startup.sh", QStringLiteral("touch '%1/startup-file'\n").arg(marks).toUtf8());
    writeFile(mac.root + "/.macsim/after-installer.sh",
              QStringLiteral("env > '%1/installer-env'\n").arg(mac.scratch()).toUtf8());
    const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"}, QByteArray(),
                              [&](QProcessEnvironment &env) {
                                  env.insert("PATH", planted + ":" + env.value("PATH"));
                                  env.insert("BASH_ENV", planted + "/startup.sh");
                                  env.insert("ENV", planted + "/startup.sh");
                                  env.insert("LD_LIBRARY_PATH", planted);
                                  env.insert("DYLD_INSERT_LIBRARIES", planted + "/inserted.dylib");
                                  env.insert("TAVIK_CALLER_MARK", "from the caller");
                              });
    QVERIFY2(run.out.contains("Result: updated (exit status 0)"), run.out.constData());
    QCOMPARE(run.status, 0);
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
    QCOMPARE(QDir(marks).entryList(QDir::Files), QStringList());

    const QStringList installerEnv =
        QString::fromUtf8(readAll(mac.scratch() + "/installer-env")).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!installerEnv.isEmpty());
    QStringList names;
    for (const QString &line : installerEnv)
        names << line.section('=', 0, 0);
    for (const QString &name : names)
        QVERIFY2(!name.startsWith("LD_") && !name.startsWith("DYLD_") && name != "BASH_ENV" && name != "ENV"
                     && name != "TAVIK_CALLER_MARK" && name != "TAVIK_RELEASE_SERVER_ROOT",
                 qPrintable(installerEnv.join('|')));
    const QString path = installerEnv.filter(QRegularExpression("^PATH=")).value(0);
    QCOMPARE(path, "PATH=" + mac.root + "/usr/bin:" + mac.root + "/bin:" + mac.root + "/usr/sbin:" + mac.root
                       + "/sbin:/usr/bin:/bin:/usr/sbin:/sbin");
    QVERIFY(installerEnv.contains("HOME=" + mac.home()));
    QVERIFY(installerEnv.contains("TAVIK_SIM_ROOT=" + mac.root));
}

// The log of a command-line run stands on its own: the header first,
// every line stamped to the millisecond with the offset from UTC, no
// entry and exit lines; a run that found no usable drive lists the
// disks the updater saw.
void TestUpdateCli::logOfARefusedRun()
{
    SimulatedMac mac("two-drives");
    QVERIFY(mac.ready);
    const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"});
    QVERIFY2(run.status == 10, run.out.constData());
    const QStringList lines = logLines(mac);
    QVERIFY2(lines.size() > 6, qPrintable(lines.join('\n')));
    static const QRegularExpression stamped("^\\[TAVIK Imager Updater\\]\\[\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}"
                                            "\\.\\d{3}[+-]\\d{2}:\\d{2}\\]");
    for (const QString &line : lines) {
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
        QVERIFY2(!line.endsWith("]:-- Starts") && !line.endsWith("]:-- Ends") && !line.endsWith("]:-- End"),
                 qPrintable(line));
        QVERIFY2(!line.contains("count as missing"), qPrintable(line));
    }
    const QStringList header{"Updater version: ", "System version: ", "Release server: " + servers.value("good"),
                             "Publisher key: built in (releases are verified), key ",
                             "Front end: tavik-update (command line)"};
    for (int i = 0; i < header.size(); ++i)
        QVERIFY2(lines.at(i).section("]:-- ", 1).startsWith(header.at(i)), qPrintable(lines.at(i)));
    const QStringList seen = lines.filter("]:-- Disks the updater saw: ");
    QVERIFY2(!seen.isEmpty(), qPrintable(lines.join('\n')));
    QVERIFY2(seen.first().contains("/dev/disk4s2 at " + mac.volumes() + "/TAVIK VOQ")
                 && seen.first().contains("/dev/disk5s2 at " + mac.volumes() + "/TAVIK VOQ 1"),
             qPrintable(seen.first()));
}

// Data nested deeper than the system's longest path: the backup is
// refused before anything is copied, naming the path, and the run ends as
// a refusal with the drive untouched.
void TestUpdateCli::dataPastThePathLimitIsRefused()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    // Twenty-five folders of 200 letters: past the 4096 bytes of this host.
    int fd = ::open(QFile::encodeName(mainVolume).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(fd >= 0);
    const QByteArray level(200, 'n');
    for (int depth = 0; depth < 25; ++depth) {
        QCOMPARE(::mkdirat(fd, level.constData(), 0755), 0);
        const int inner = ::openat(fd, level.constData(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = inner;
        QVERIFY(fd >= 0);
    }
    const int file = ::openat(fd, "deep notes.txt", O_WRONLY | O_CREAT, 0644);
    QVERIFY(file >= 0);
    QCOMPARE(::write(file, "deep\n", 5), ssize_t(5));
    ::close(file);
    ::close(fd);

    const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"});
    QCOMPARE(run.status, 10);
    QVERIFY2(run.out.contains("Result: refused (exit status 10): the backup failed: the drive holds a path too long "
                              "to copy"),
             run.out.constData());
    QVERIFY2(run.out.contains(QFile::encodeName(mainVolume + "/" + QString(level) + "/" + QString(level))),
             run.out.constData());
    QVERIFY2(!run.out.contains("NOT on the drive"), run.out.constData());
    QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("North field 7"));
    QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("4.2.0"));
    QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ"));
    // A tree this deep is more than the temporary folder's clean-up removes.
    QCOMPARE(runTool("/bin/rm", {"-rf", mainVolume + "/" + QString(level)}).exitCode, 0);
}

void TestUpdateCli::stopBySignal_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("when");   // stopped once this is printed
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("result");
    const QByteArray asked = "Type disk4 to go on";
    QTest::newRow("Ctrl-C (SIGINT) at the question") << "good" << QStringList{"--online"} << asked << int(SIGINT)
                                                     << 130 << "Result: declined (exit status 130)";
    QTest::newRow("SIGTERM at the question") << "good" << QStringList{"--online"} << asked << int(SIGTERM) << 143
                                             << "Result: declined (exit status 143)";
    QTest::newRow("Ctrl-C (SIGINT) during the download")
        << "throttled" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray("download: ")
        << int(SIGINT) << 130 << "Result: refused (exit status 130): the download was cancelled";
}

// A stop before the installer: nothing is written, the image is
// ejected, and the status says which signal stopped the run.
void TestUpdateCli::stopBySignal()
{
    QFETCH(QString, server);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, when);
    QFETCH(int, signal);
    QFETCH(int, status);
    QFETCH(QString, result);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    Child child;
    QVERIFY(child.start(arguments, cliEnvironment(mac, servers.value(server)), true));
    QVERIFY2(child.readUntil(when), (child.run.out + child.run.tty).constData());
    child.signal(signal);
    const CliRun run = child.finish();
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains("Stopping: nothing more will be written"), run.printed().constData());
    QVERIFY2(run.out.contains(result.toUtf8()), run.out.constData());
    const QByteArray mount = mac.tool("mount").out;
    QVERIFY2(!mount.contains("TAVIK_Imager_") && !mount.contains("mode_root_"), mount.constData());
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["site"].toString(), QString("North field 7"));
    QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ/Field Notes"));
}

void TestUpdateCli::wrongDrive_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("a disk that is not there") << QStringList{"--online", "--yes", "--drive", "disk9"};
    QTest::newRow("the Mac's own disk") << QStringList{"--online", "--yes", "--drive=disk0"};
    QTest::newRow("from a file, another disk")
        << QStringList{"--offline", "IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk9"};
}

// A --drive that does not name the field drive is refused before the
// download and before the image is looked at.
void TestUpdateCli::wrongDrive()
{
    QFETCH(QStringList, arguments);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    for (QString &argument : arguments)
        argument.replace("IMAGE/", work.path() + "/");
    const QString accessLog = work.path() + "/server-good/logs/access.log";
    const int downloadsBefore = readAll(accessLog).count("GET /");
    const CliRun run = runCli(mac, servers.value("good"), arguments);
    QCOMPARE(run.status, 10);
    QVERIFY2(run.err.contains("does not name the TAVIK drive. The drive gate found \"TAVIK VOQ\", 64.0 GB, USB, "
                              "Extreme SSD as disk4. Nothing was downloaded or written."),
             run.printed().constData());
    QVERIFY2(run.out.contains("does not name the drive found (disk4); nothing was written"), run.out.constData());
    QCOMPARE(readAll(accessLog).count("GET /"), downloadsBefore);
    QVERIFY2(!run.out.contains("Downloading") && !run.out.contains("Mounting"), run.out.constData());
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["site"].toString(), QString("North field 7"));
}

void TestUpdateCli::version()
{
    // The name and version, as the bundle's Info.plist gives it.
    const ToolRun run = runTool(updatePath(), {"--version"});
    QCOMPARE(run.exitCode, 0);
    static const QRegularExpression shortVersion("<key>CFBundleShortVersionString</key>\\s*<string>([^<]+)</string>");
    const QString version =
        shortVersion.match(QString::fromUtf8(readAll(TAVIK_BUNDLE_DIR "/Contents/Info.plist"))).captured(1);
    QVERIFY(!version.isEmpty());
    QCOMPARE(QString::fromUtf8(run.out), "tavik-update (TAVIK Imager Updater) " + version + "\n");
    QVERIFY(run.err.isEmpty());
}

void TestUpdateCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown argument") << QStringList{"--online", "--frobnicate"} << "unknown argument: --frobnicate";
    QTest::newRow("a switch given a value") << QStringList{"--online", "--yes=1", "--drive=disk4"}
                                            << "--yes takes no value";
    QTest::newRow("an option without its value") << QStringList{"--offline"} << "--offline needs a value";
    QTest::newRow("an empty value after =") << QStringList{"--online", "--drive="} << "--drive needs a value";
    QTest::newRow("not a disk name, after =") << QStringList{"--online", "--drive=sda"}
                                              << "--drive takes a disk name such as disk4, not sda";
    QTest::newRow("--poll-ms=N out of range") << QStringList{"--station", "--yes", "--online", "--poll-ms=5"}
                                              << "--poll-ms takes 100 to 60000 milliseconds, not 5";
    QTest::newRow("a station without --yes") << QStringList{"--station", "--online"}
                                             << "a station runs unattended: it needs --yes";
    QTest::newRow("--quiet with --verbose") << QStringList{"--online", "--quiet", "--verbose"}
                                            << "--quiet and --verbose do not go together";
    QTest::newRow("no such image, after =") << QStringList{"--offline=/no/such/image.dmg"}
                                            << "no such image file: /no/such/image.dmg";
}

// A command line that cannot be used: status 64, the reason on standard
// error, and with --json a result event on standard output.
void TestUpdateCli::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    for (const bool json : {false, true}) {
        const ToolRun run = runTool(updatePath(), json ? arguments + QStringList{"--json"} : arguments);
        QCOMPARE(run.exitCode, 64);
        QVERIFY2(run.err.startsWith("tavik-update: " + error.toUtf8() + "\n"), run.err.constData());
        if (!json) {
            QVERIFY2(run.out.isEmpty(), run.out.constData());
            continue;
        }
        QString bad;
        const QList<QJsonObject> all = events(run.out, &bad);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        QCOMPARE(all.size(), 1);
        const QString violations = schemaViolations(all);
        QVERIFY2(violations.isEmpty(), qPrintable(violations));
        QCOMPARE(all.first()["event"].toString(), QString("result"));
        QCOMPARE(all.first()["kind"].toString(), QString("usage-error"));
        QCOMPARE(all.first()["status"].toInt(), 64);
        QCOMPARE(all.first()["summary"].toString(), error);
    }
}

void TestUpdateCli::whileTheInstallerRuns_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("printed");
    QTest::addColumn<QString>("dataAfter"); // "on the drive", "in the backup"

    QTest::newRow("Ctrl-C is refused; the update goes on")
        << "SIGINT" << 0
        << QStringList{"Signal 2 refused: the installer has started", "Result: updated (exit status 0)"}
        << "on the drive";
    QTest::newRow("SIGTERM is refused too")
        << "SIGTERM" << 0 << QStringList{"Signal 15 refused", "Result: updated (exit status 0)"} << "on the drive";
    // The drive pulled out half way: the installer fails, and the data
    // stays in the backup until that drive is back.
    QTest::newRow("the drive is pulled out")
        << "unplug" << 30 << QStringList{"Result: failed-data-in-backup (exit status 30)", "TAVIK_IMAGER_BACKUP/VOQ"}
        << "in the backup";
}

void TestUpdateCli::whileTheInstallerRuns()
{
    QFETCH(QString, action);
    QFETCH(int, status);
    QFETCH(QStringList, printed);
    QFETCH(QString, dataAfter);

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    // The installer waits after its second step until the act has shown its effect.
    InstallerHold hold(mac, 2);
    QVERIFY(hold.held);
    QProcess process;
    QByteArray out =
        startUntil(process, mac, servers.value("slow"), {"--online", "--yes", "--drive", "disk4"}, "step 2 of 6");
    QVERIFY2(out.contains("step 2 of 6"), out.constData());
    // Warnings come on standard error.
    QByteArray err;
    if (action == "unplug") {
        QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    } else {
        const int signal = action == "SIGINT" ? SIGINT : SIGTERM;
        QVERIFY(::kill(pid_t(process.processId()), signal) == 0);
        QVERIFY2(waitForOutput(process, &err, QByteArray("Signal ") + QByteArray::number(signal) + " refused", 1,
                               QProcess::StandardError),
                 err.constData());
    }
    hold.release();
    QVERIFY(process.waitForFinished(30000));
    out += process.readAllStandardOutput() + err + process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    for (const QString &text : printed)
        QVERIFY2(out.contains(text.toUtf8()), out.constData());
    // The installer ran to its end either way.
    QVERIFY2(out.contains("step 6 of 6"), out.constData());
    const QString kept = mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ";
    if (dataAfter == "on the drive") {
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"),
                 QByteArray("Survey notes of the operator.\n"));
    } else {
        QVERIFY(!QFileInfo::exists(mainVolume));
        QCOMPARE(readAll(kept + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
        QVERIFY(readAll(kept + "/TAVIK_VOQ_Configurations/settings.json").contains("North field 7"));
    }
}

void TestUpdateCli::killedRunFinishedAtTheNextStart()
{
    // A run killed once the installer has ended holds the operator's data
    // in its backup only; the next start puts it back before anything else.
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    const QString record = mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ.custody.json";
    QProcess first;
    first.setProcessEnvironment(cliEnvironment(mac, servers.value("good")));
    first.start(updatePath(), {"--online", "--yes", "--drive", "disk4"});
    QVERIFY(first.waitForStarted());
    QString phase;
    QElapsedTimer clock;
    clock.start();
    // The record is looked at every 5 ms: the restore follows the installer at once.
    while (phase != "installer-ended" && clock.elapsed() < 30000 && !first.waitForFinished(5))
        phase = QJsonDocument::fromJson(readAll(record)).object().value("phase").toString();
    QCOMPARE(phase, QString("installer-ended"));
    QVERIFY(::kill(pid_t(first.processId()), SIGKILL) == 0);
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
    QVERIFY(!QFileInfo::exists(mainVolume + "/Field Notes/2026-11-30 survey.txt"));

    const CliRun next = runCli(mac, servers.value("good"), {"--online"}, "no\n");
    QCOMPARE(next.status, 10);
    QVERIFY2(next.out.contains("The data of an interrupted update (run "), next.out.constData());
    QVERIFY2(next.out.contains("was put back onto the drive"), next.out.constData());
    QVERIFY2(next.out.contains("\nrestore: "), next.out.constData());
    QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
    QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
}

QTEST_GUILESS_MAIN(TestUpdateCli)
#include "tst_update_cli.moc"
