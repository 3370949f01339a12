// tavik-update, end to end: the command-line updater runs as a child process
// against a simulated Mac and the local release server (which signs its
// release list with the simulator's test key). Each case checks the exit
// status, what it printed, the drive afterwards and the backup.

#include "testsupport.h"
#include "core/base/progress_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>
#include <csignal>

using namespace testsupport;

namespace {

QString updatePath()
{
    return QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-update");
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject driveSettings(const QString &mainVolume)
{
    return QJsonDocument::fromJson(readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json")).object();
}

QProcessEnvironment cliEnvironment(const SimulatedMac &mac, const QString &serverRoot)
{
    QDir().mkpath(mac.home());
    QProcessEnvironment env = exitingChildEnvironment();
    env.insert("HOME", mac.home());
    env.insert("TAVIK_SIM_ROOT", mac.root);
    env.insert("PATH", mac.root + "/bin:" + qEnvironmentVariable("PATH"));
    env.insert("TAVIK_RELEASE_SERVER_ROOT", serverRoot);
    env.remove("TAVIK_VOQ_OFFLINE_DMG");
    return env;
}

struct CliRun
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

CliRun runCli(const SimulatedMac &mac, const QString &serverRoot, const QStringList &arguments,
              const QByteArray &typed = QByteArray(),
              const std::function<void(QProcessEnvironment &)> &adjust = nullptr)
{
    QProcess process;
    QProcessEnvironment env = cliEnvironment(mac, serverRoot);
    if (adjust)
        adjust(env);
    process.setProcessEnvironment(env);
    process.start(updatePath(), arguments);
    process.write(typed);
    process.closeWriteChannel();
    CliRun run;
    // A run that prints nothing for 30 seconds has stopped making progress:
    // it is ended, so that one hung run does not hold the suite.
    QElapsedTimer quiet;
    quiet.start();
    bool finished = false;
    while (!(finished = process.waitForFinished(250)) && process.state() != QProcess::NotRunning) {
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        if (!out.isEmpty() || !err.isEmpty())
            quiet.restart();
        run.out += out;
        run.err += err;
        if (quiet.elapsed() > 30000) {
            qWarning("tavik-update printed nothing for 30 s; ended");
            process.kill();
            process.waitForFinished();
            break;
        }
    }
    if (finished && process.exitStatus() == QProcess::NormalExit)
        run.status = process.exitCode();
    run.out += process.readAllStandardOutput();
    run.err += process.readAllStandardError();
    return run;
}

// Every line of a --json run as an object; a line that is not one fails.
QList<QJsonObject> events(const QByteArray &out, QString *bad)
{
    QList<QJsonObject> all;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject() || !document.object().contains("event")) {
            *bad = QString::fromUtf8(line);
            return all;
        }
        all << document.object();
    }
    return all;
}

// Reads the station's events until count events of this kind have come.
bool waitForEvents(QProcess &process, QList<QJsonObject> *all, QByteArray *pending, const QString &kind, int count)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The wait ends once the station has printed nothing for 30 seconds.
        const QByteArray more = process.readAllStandardOutput();
        if (!more.isEmpty())
            clock.restart();
        *pending += more;
        int at;
        while ((at = pending->indexOf('\n')) >= 0) {
            all->append(QJsonDocument::fromJson(pending->left(at)).object());
            pending->remove(0, at + 1);
        }
        if (std::count_if(all->cbegin(), all->cend(), [&](const QJsonObject &e) { return e["event"] == kind; }) >= count)
            return true;
        if (clock.elapsed() > 30000 || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(500);
    }
}

// Starts tavik-update and reads its output until it prints marker (or 30
// seconds pass, or it ends); returns what it printed so far.
QByteArray startUntil(QProcess &process, const SimulatedMac &mac, const QString &serverRoot,
                      const QStringList &arguments, const QByteArray &marker)
{
    process.setProcessEnvironment(cliEnvironment(mac, serverRoot));
    process.start(updatePath(), arguments);
    process.waitForStarted();
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains(marker) && clock.elapsed() < 30000 && process.state() == QProcess::Running) {
        process.waitForReadyRead(500);
        out += process.readAllStandardOutput();
    }
    return out;
}

// The last event of this kind.
QJsonObject lastOf(const QList<QJsonObject> &all, const QString &kind)
{
    for (auto it = all.crbegin(); it != all.crend(); ++it)
        if ((*it)["event"] == kind)
            return *it;
    return QJsonObject();
}

// The backup folder a station's summary names, or an empty string.
QString keptFolderIn(const QString &summary)
{
    static const QRegularExpression folder("(/\\S+/TAVIK_IMAGER_BACKUP/VOQ(-\\d{8}-\\d{6}(-\\d+)?)?)(?![\\w-])");
    return folder.match(summary).captured(1);
}

// Reads the output until needle has come count times (or it printed nothing
// for 30 seconds, or it ended).
bool waitForOutput(QProcess &process, QByteArray *out, const QByteArray &needle, int count)
{
    QElapsedTimer quiet;
    quiet.start();
    for (;;) {
        const QByteArray more = process.readAllStandardOutput();
        if (!more.isEmpty())
            quiet.restart();
        *out += more;
        if (out->count(needle) >= count)
            return true;
        if (quiet.elapsed() > 30000 || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(200);
    }
}

QString shown(const QList<QJsonObject> &all)
{
    QStringList lines;
    for (const QJsonObject &event : all)
        lines << QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)).left(300);
    return lines.mid(std::max(0, int(lines.size()) - 8)).join(QLatin1Char(0x0a));
}

} // namespace

class TestUpdateCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo::exists(updatePath()));
        QVERIFY(work.isValid());
        // "slow" installs in six steps of a second, time enough to act while it runs.
        // "idle" says it succeeded but writes nothing onto the drive.
        for (const QString &name :
             {QStringLiteral("good"), QStringLiteral("fails"), QStringLiteral("slow"), QStringLiteral("idle")}) {
            QStringList arguments{"release", work.path() + "/" + name, "--version", "5.0.0", "--steps",
                                  name == "slow" ? "6" : "2"};
            if (name == "fails")
                arguments << "--exit-code" << "252";
            if (name == "idle")
                arguments << "--no-rewrite";
            const ToolRun run = runTool(macsimPath(), arguments);
            QVERIFY2(run.exitCode == 0, run.err.constData());
            const ToolRun server =
                runTool(releaseServerPath(), {"start", work.path() + "/" + name, work.path() + "/server-" + name});
            QVERIFY2(server.exitCode == 0, server.err.constData());
            servers.insert(name, QString::fromUtf8(server.out).trimmed());
        }
        // The release image with its signed list beside it, and the same image alone.
        for (const QString &folder : {QStringLiteral("beside"), QStringLiteral("alone")}) {
            QVERIFY(QDir().mkpath(work.path() + "/" + folder));
            QVERIFY(QFile::copy(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg",
                                work.path() + "/" + folder + "/TAVIK_Imager_5.0.0.dmg"));
        }
        for (const QString &file : {QStringLiteral("downloads.json"), QStringLiteral("downloads.json.sig")})
            QVERIFY(QFile::copy(work.path() + "/good/" + file, work.path() + "/beside/" + file));
    }

    void cleanupTestCase()
    {
        for (const QString &name : servers.keys())
            runTool(releaseServerPath(), {"stop", work.path() + "/server-" + name});
    }

    void update_data()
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
        QTest::newRow("offline, unknown origin, not accepted")
            << "good" << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << 10 << "--accept-unverified-image was not given; nothing was written" << "untouched" << "";
        QTest::newRow("offline, unknown origin, accepted")
            << "good"
            << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4",
                           "--accept-unverified-image"}
            << QByteArray() << 0 << "Result: updated" << "installed" << "";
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
        QTest::newRow("usage: --yes without --drive") << "good" << QStringList{"--online", "--yes"} << QByteArray()
                                                       << 64 << "" << "untouched" << "";
        QTest::newRow("usage: no update type") << "good" << QStringList{"--testing"} << QByteArray() << 64 << ""
                                               << "untouched" << "";
        QTest::newRow("usage: image missing") << "good" << QStringList{"--offline", "IMAGE/none.dmg"} << QByteArray()
                                              << 64 << "" << "untouched" << "";
    }

    void update()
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
        const CliRun run = runCli(mac, servers.value(server), arguments, typed);
        QCOMPARE(run.status, status);
        QVERIFY2(run.out.contains(printed.toUtf8()), run.out.constData());
        if (!denyRead.isEmpty()) {
            // Beside the copy's error as it was, with what rsync printed.
            QVERIFY2(run.out.contains("The drive's data could not be backed up into"), run.out.constData());
            QVERIFY2(run.out.contains("unreadable directory: Operation not permitted"), run.out.constData());
            QVERIFY2(run.out.contains("Result: refused (exit status 10): the backup failed"), run.out.constData());
        }
        if (status == 64)
            QVERIFY2(run.err.contains("tavik-update: "), run.err.constData());
        // No image is left attached, nor its mount folder.
        const QByteArray mount = mac.tool("mount").out;
        QVERIFY2(!mount.contains("TAVIK_Imager_") && !mount.contains("mode_root_"), mount.constData());
        QVERIFY(QDir(mac.tmp()).entryList({"mode_root_*"}, QDir::AllEntries | QDir::System).isEmpty());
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

    // What the drive connected after the installer is decides where the data
    // goes: only back onto the drive confirmed, told by its serial number, or,
    // where the Mac prints none, by its never having left.
    void driveAfterTheInstaller_data()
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

    void driveAfterTheInstaller()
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
        QVERIFY2(run.out.contains(printed.toUtf8()), run.out.constData());
        QCOMPARE(run.status, status);

        const QString onlyFile = "/Field Notes/only on the confirmed drive.txt";
        const QJsonObject settings = driveSettings(mainVolume);
        if (afterInstaller.contains("Twin site")) {
            // The twin was never updated, and none of the confirmed drive's data went onto it.
            QCOMPARE(settings["site"].toString(), QString("Twin site"));
            QCOMPARE(settings["version"].toString(), QString("4.2.0"));
            QVERIFY(!QFileInfo::exists(mainVolume + onlyFile));
        }
        if (dataBack) {
            QCOMPARE(readAll(mainVolume + onlyFile), QByteArray("confirmed drive\n"));
        } else {
            // Kept in the backup, and the last message says where.
            QCOMPARE(readAll(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ" + onlyFile), QByteArray("confirmed drive\n"));
            QVERIFY2(run.out.contains("TAVIK_IMAGER_BACKUP/VOQ"), run.out.constData());
        }
        if (status == 0)
            QCOMPARE(settings["version"].toString(), QString("5.0.0"));
    }

    // A backup the updater kept goes back onto the drive the operator names,
    // after the drive checks and the confirmation, and goes only once verified.
    void restoreKeptBackup_data()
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

    void restoreKeptBackup()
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
            QVERIFY2(failed.out.contains("tavik-update --restore \"" + backupRoot.toUtf8() + "/VOQ\" --drive diskN"),
                     failed.out.constData());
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
        QVERIFY2(run.out.contains(printed.toUtf8()), run.out.constData());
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
    void noWindowSystem()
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
        const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"}, QByteArray(),
                                  [](QProcessEnvironment &env) {
                                      env.insert("QT_QPA_PLATFORM", "no-such-platform");
                                      env.remove("DISPLAY");
                                      env.remove("WAYLAND_DISPLAY");
                                  });
        QVERIFY2(run.out.contains("Result: updated (exit status 0)"), run.out.constData());
        QCOMPARE(run.status, 0);
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
    }

    void jsonEvents()
    {
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4", "--json"});
        QCOMPARE(run.status, 0);
        QString bad;
        const QList<QJsonObject> all = events(run.out, &bad);
        QVERIFY2(bad.isEmpty(), qPrintable("not a JSON event: " + bad));
        QStringList kinds;
        for (const QJsonObject &event : all)
            if (!kinds.contains(event["event"].toString()))
                kinds << event["event"].toString();
        for (const char *kind : {"status", "progress", "question", "answer", "installer", "message", "result"})
            QVERIFY2(kinds.contains(kind), qPrintable(kinds.join(',')));
        QStringList progressPhases;
        for (const QJsonObject &event : all)
            if (event["event"] == "progress" && !progressPhases.contains(event["phase"].toString()))
                progressPhases << event["phase"].toString();
        QCOMPARE(progressPhases, (QStringList{"download", "digest", "backup", "restore"}));
        const QJsonObject question = *std::find_if(all.cbegin(), all.cend(), [](const QJsonObject &event) {
            return event["event"] == "question";
        });
        QCOMPARE(question["question"].toString(), QString("confirm-update"));
        QCOMPARE(question["drive"].toObject()["disk"].toString(), QString("disk4"));
        QVERIFY(!question["drive"].toObject()["volumeUuid"].toString().isEmpty());
        // The same confirmation as the window's: both releases named.
        QVERIFY2(question["text"].toString().contains("will be updated with\nTAVIK_Imager_5.0.0.dmg\n\n"
                                                      "Release on the drive now: 4.2.0\nRelease to be installed: 5.0.0"),
                 qPrintable(question["text"].toString()));
        bool stepSeen = false;
        for (const QJsonObject &event : all)
            stepSeen = stepSeen || (event["event"] == "installer" && event["step"].toInt() == 2 && event["of"].toInt() == 2);
        QVERIFY(stepSeen);
        QCOMPARE(all.last()["event"].toString(), QString("result"));
        QCOMPARE(all.last()["kind"].toString(), QString("updated"));
        QCOMPARE(all.last()["status"].toInt(), 0);
    }

    void copyProgress_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("lines") << false;
        QTest::newRow("--json events") << true;
    }

    // The backup's and the restore's progress, against totals known from the
    // drive: the backup copies every file of the main volume, the restore
    // those of the operator's files that the release does not bring.
    void copyProgress()
    {
        QFETCH(bool, json);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        const CopyTotals copied = sampleReleaseCopyTotals(mainVolume);
        const QMap<QString, qint64> totals{{"backup", copied.backup}, {"restore", copied.restore}};
        QVERIFY(totals["restore"] > 0 && totals["restore"] < totals["backup"] && totals["backup"] < 1000);

        QStringList arguments{"--online", "--yes", "--drive", "disk4"};
        if (json)
            arguments << "--json";
        const CliRun run = runCli(mac, servers.value("good"), arguments);
        QCOMPARE(run.status, 0);
        QVERIFY2(!run.out.contains('\r'), "progress lines rewrite themselves only on a terminal");
        QMap<QString, QList<qint64>> done;
        if (json) {
            QString bad;
            const QList<QJsonObject> all = events(run.out, &bad);
            QVERIFY2(bad.isEmpty(), qPrintable("not a JSON event: " + bad));
            for (const QJsonObject &event : all) {
                const QString phase = event["phase"].toString();
                if (event["event"] != "progress" || !totals.contains(phase))
                    continue;
                QCOMPARE(event["total"].toVariant().toLongLong(), totals[phase]);
                QVERIFY(event["left"].isString());
                done[phase] << event["done"].toVariant().toLongLong();
            }
        } else {
            static const QRegularExpression line("^(backup|restore): (.+) of (.+?)(\\. About .+ left)?$");
            for (const QByteArray &text : run.out.split('\n')) {
                const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
                if (!match.hasMatch())
                    continue;
                const QString phase = match.captured(1);
                QCOMPARE(match.captured(3), progress_text::bytes(totals[phase]));
                // The drive holds less than a kilobyte: amounts are told to the byte.
                static const QRegularExpression bytes("^(\\d+) bytes$");
                const QRegularExpressionMatch amount = bytes.match(match.captured(2));
                QVERIFY2(amount.hasMatch(), qPrintable(match.captured(2)));
                done[phase] << amount.captured(1).toLongLong();
            }
            // The image's download and digest are told in the same units.
            const QString image = progress_text::bytes(QFileInfo(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg").size());
            for (const char *phase : {"download", "digest"})
                QVERIFY2(run.out.contains(QStringLiteral("\n%1: %2 of %2\n").arg(phase, image).toUtf8()),
                         run.out.constData());
        }
        for (const QString &phase : totals.keys()) {
            const QList<qint64> amounts = done.value(phase);
            QVERIFY2(!amounts.isEmpty(), qPrintable(phase + " without progress:\n" + QString::fromUtf8(run.out)));
            QVERIFY2(std::is_sorted(amounts.cbegin(), amounts.cend()), qPrintable(phase));
            QCOMPARE(amounts.last(), totals[phase]);
            for (const qint64 amount : amounts)
                QVERIFY(amount <= totals[phase]);
        }
        QCOMPARE(readAll(mainVolume + "/Field Notes/100% complete.txt"), QByteArray("A name with a percent sign.\n"));
    }

    void stopBeforeTheInstaller()
    {
        // Ctrl-C while the question waits on the terminal: nothing is written,
        // the image is ejected, the run ends as refused.
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        QProcess process;
        QByteArray out = startUntil(process, mac, servers.value("good"), {"--online"}, "Go on?");
        QVERIFY2(out.contains("Go on?"), out.constData());
        QVERIFY(::kill(pid_t(process.processId()), SIGINT) == 0);
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 10);
        QVERIFY2(out.contains("Stopping: nothing more will be written"), out.constData());
        QVERIFY2(out.contains("Result: declined (exit status 10)"), out.constData());
        const QByteArray mount = mac.tool("mount").out;
        QVERIFY2(!mount.contains("TAVIK_Imager_") && !mount.contains("mode_root_"), mount.constData());
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["site"].toString(), QString("North field 7"));
    }

    void whileTheInstallerRuns_data()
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

    void whileTheInstallerRuns()
    {
        QFETCH(QString, action);
        QFETCH(int, status);
        QFETCH(QStringList, printed);
        QFETCH(QString, dataAfter);

        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        QProcess process;
        QByteArray out =
            startUntil(process, mac, servers.value("slow"), {"--online", "--yes", "--drive", "disk4"}, "step 2 of 6");
        QVERIFY2(out.contains("step 2 of 6"), out.constData());
        if (action == "unplug")
            QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
        else
            QVERIFY(::kill(pid_t(process.processId()), action == "SIGINT" ? SIGINT : SIGTERM) == 0);
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput();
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

    void killedRunFinishedAtTheNextStart()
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

    void station()
    {
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        // A server of its own, so its access log counts this run's downloads.
        const ToolRun server =
            runTool(releaseServerPath(), {"start", work.path() + "/good", work.path() + "/server-station"});
        QVERIFY2(server.exitCode == 0, server.err.constData());
        servers.insert("station", QString::fromUtf8(server.out).trimmed());
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";

        QProcess process;
        process.setProcessEnvironment(cliEnvironment(mac, servers.value("station")));
        process.start(updatePath(), {"--station", "--yes", "--online", "--json", "--poll-ms", "200"});
        QList<QJsonObject> all;
        QByteArray pending;
        // The files the release replaced are kept in the folder the drive's line names.
        const auto kept = [&all] {
            return keptFolderIn(lastOf(all, "station-drive")["summary"].toString())
                   + "/TAVIK_VOQ_Configurations/settings.json";
        };

        // Drive 1, there from the start.
        QVERIFY2(waitForEvents(process, &all, &pending, "station-unplug", 1), qPrintable(shown(all)));
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
        QVERIFY(readAll(kept()).contains("North field 7"));
        QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);

        // Drive 2: another media, size and site.
        QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Second SSD", "--size",
                                     "32000000000", "--operator-data", "South site 2"}).exitCode,
                 0);
        QVERIFY2(waitForEvents(process, &all, &pending, "station-unplug", 2), qPrintable(shown(all)));
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
        QVERIFY(readAll(kept()).contains("South site 2"));
        QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);

        // Drive 3: an internal disk named like the drive, refused and left alone.
        QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--internal", "--operator-data", "Office"}).exitCode,
                 0);
        QVERIFY2(waitForEvents(process, &all, &pending, "station-unplug", 3), qPrintable(shown(all)));
        QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("Office"));
        QCOMPARE(mac.tool("macsim", {"detach-volume", "TAVIK VOQ"}).exitCode, 0);

        // Stopped between drives.
        QVERIFY2(waitForEvents(process, &all, &pending, "station-waiting", 4), qPrintable(shown(all)));
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 10); // the worst of its drives: one refused
        QVERIFY2(waitForEvents(process, &all, &pending, "result", 1), qPrintable(shown(all)));

        QList<QJsonObject> drives;
        for (const QJsonObject &event : all)
            if (event["event"] == "station-drive")
                drives << event;
        QCOMPARE(drives.size(), 3);
        QCOMPARE(drives.at(0)["kind"].toString(), QString("updated"));
        QVERIFY(drives.at(0)["identity"].toString().contains("Extreme SSD"));
        QCOMPARE(drives.at(1)["kind"].toString(), QString("updated"));
        QVERIFY(drives.at(1)["identity"].toString().contains("Second SSD"));
        QVERIFY(drives.at(1)["identity"].toString().contains("32000000000"));
        QCOMPARE(drives.at(2)["kind"].toString(), QString("refused"));
        QCOMPARE(drives.at(2)["status"].toInt(), 10);
        // The image was downloaded once for the three drives.
        const QByteArray access = readAll(work.path() + "/server-station/logs/access.log");
        QCOMPARE(access.count("GET /releases/TAVIK_Imager_5.0.0.dmg"), 1);
    }

    void stationKeepsEachBackupWhereItsLineSays_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("lines") << false;
        QTest::newRow("--json events") << true;
    }

    // Drive 1 is pulled out while its installer runs: its data stays in a
    // backup. Drive 2 is updated after it. Drive 1's line names the folder
    // its data is in, and that folder still holds drive 1's data at the end.
    void stationKeepsEachBackupWhereItsLineSays()
    {
        QFETCH(bool, json);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        const QByteArray survey = readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt");
        QCOMPARE(survey, QByteArray("Survey notes of the operator.\n"));
        QStringList arguments{"--station", "--yes", "--online", "--poll-ms", "200"};
        if (json)
            arguments << "--json";
        const QByteArray step = json ? "\"step\":2" : "step 2 of 6";
        const QByteArray unplug = json ? "\"event\":\"station-unplug\"" : "Unplug the drive.";

        QProcess process;
        process.setProcessEnvironment(cliEnvironment(mac, servers.value("slow")));
        process.start(updatePath(), arguments);
        QByteArray out;
        QVERIFY2(waitForOutput(process, &out, step, 1), out.constData());
        QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
        QVERIFY2(waitForOutput(process, &out, unplug, 1), out.constData());
        QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Second SSD", "--operator-data",
                                     "South site 2"}).exitCode,
                 0);
        QVERIFY2(waitForOutput(process, &out, unplug, 2), out.constData());
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput();

        // kind and summary of each drive's line
        QList<QPair<QString, QString>> drives;
        for (const QByteArray &line : out.split('\n')) {
            if (json) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                if (event["event"] == "station-drive")
                    drives << qMakePair(event["kind"].toString(), event["summary"].toString());
            } else {
                static const QRegularExpression drive("^Drive \\d+: .* \\| ([a-z-]+) \\(status \\d+\\): (.*) \\| [0-9.]+ s$");
                const QRegularExpressionMatch match = drive.match(QString::fromUtf8(line));
                if (match.hasMatch())
                    drives << qMakePair(match.captured(1), match.captured(2));
            }
        }
        QCOMPARE(drives.size(), 2);
        QCOMPARE(drives.at(0).first, QString("failed-data-in-backup"));
        QCOMPARE(drives.at(1).first, QString("updated"));
        const QString first = keptFolderIn(drives.at(0).second);
        const QString second = keptFolderIn(drives.at(1).second);
        QVERIFY2(!first.isEmpty(), qPrintable(drives.at(0).second));
        QVERIFY(first.startsWith(mac.home() + "/TAVIK_IMAGER_BACKUP/"));
        // Drive 1's data is where its line says, with its record, and drive 2's where its line says.
        QVERIFY(readAll(first + "/TAVIK_VOQ_Configurations/settings.json").contains("North field 7"));
        QCOMPARE(readAll(first + "/Field Notes/2026-11-30 survey.txt"), survey);
        const QJsonObject record = QJsonDocument::fromJson(readAll(first + ".custody.json")).object();
        QCOMPARE(record["backupFolder"].toString(), first);
        QVERIFY2(!second.isEmpty(), qPrintable(drives.at(1).second));
        QVERIFY(readAll(second + "/TAVIK_VOQ_Configurations/settings.json").contains("South site 2"));
        QVERIFY(first != second);
        // Each is a dated folder of its own: the next drive's backup goes to "VOQ".
        QVERIFY2(QFileInfo(first).fileName().startsWith("VOQ-"), qPrintable(first));
        QVERIFY2(QFileInfo(second).fileName().startsWith("VOQ-"), qPrintable(second));
        // Nothing is left in the folder the next drive's backup would take.
        QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ"));
    }

private:
    QTemporaryDir work;
    QMap<QString, QString> servers;
};

QTEST_GUILESS_MAIN(TestUpdateCli)
#include "tst_update_cli.moc"
