// The whole update, end to end: the real application runs as a child process
// against a simulated Mac and the local release server, with a scripted
// operator that answers its dialogs. Each case checks the exit status, what
// the operator saw and in which order, the drive afterwards, the backup folder
// and the run's log.

#include "testsupport.h"
#include "helpers/app_run.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace testsupport;

namespace {

// The drive's main volume settings: "site" marks the operator's data, "defaults"
// a freshly installed drive.
QJsonObject driveSettings(const QString &mainVolume)
{
    return QJsonDocument::fromJson(readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json")).object();
}

using Run = AppRun;

} // namespace

class TestWorkflow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void downloadNotDone_data();
    void downloadNotDone();
    void crashIsReported();
    void update_data();
    void update();
    void lookAgain_data();
    void lookAgain();
    void offlineOrigin_data();
    void offlineOrigin();
    void unrelatedImageStaysAttached();
    void linkAtTheLogPathIsNotFollowed();
    void noVolumesAtAll();

private:
    Run runApplication(const SimulatedMac &mac, const QString &serverRoot, const QString &offlineImage,
                       const QStringList &script)
    {
        // The shared runner ends a run that stops making progress for 30 s.
        AppOptions options;
        options.serverRoot = serverRoot;
        if (!offlineImage.isEmpty())
            options.offlineImage = work.path() + "/" + offlineImage;
        Run run = testsupport::runApplication(mac, script, options);
        const QString home = mac.home();
        run.log.clear();
        // The usual log folder, or a private one beside it when that could not be used.
        for (const QFileInfo &folder : QDir(home + "/Desktop").entryInfoList({"TAVIKImagerUpdater_LOGS*"}, QDir::Dirs)) {
            QDirIterator logs(folder.filePath(), {"*_Updater.log"}, QDir::Files);
            while (logs.hasNext())
                run.log += readAll(logs.next());
        }
        // A run that updated the drive ejected it at the end, as the last
        // message offers by default: it is plugged in again for the checks.
        if (run.log.contains("The operator chose to eject the drive"))
            mac.tool("macsim", {"plug"});
        return run;
    }

    QTemporaryDir work;
    QMap<QString, QString> servers;
};

void TestWorkflow::initTestCase()
{
    QVERIFY(QFileInfo::exists(operatorLibrary()));
    QVERIFY(work.isValid());
    // One release server for the whole run: the release and a testing build,
    // a release whose installer fails, and releases that cannot be had.
    for (const QString &name : {QStringLiteral("good"), QStringLiteral("fails"), QStringLiteral("missing"),
                                QStringLiteral("corrupt")}) {
        // Its installer's steps take no time: no case acts while it runs.
        QStringList arguments{"release", work.path() + "/" + name, "--version", "5.0.0", "--steps", "1", "--step-ms", "0"};
        if (name == "fails")
            arguments << "--exit-code" << "252";
        const ToolRun run = runTool(macsimPath(), arguments);
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }
    QVERIFY(QFile::remove(work.path() + "/missing/releases/TAVIK_Imager_5.0.0.dmg"));
    {
        // The manifest promises another digest than the image has.
        QFile manifest(work.path() + "/corrupt/downloads.json");
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        QJsonObject object = QJsonDocument::fromJson(manifest.readAll()).object();
        manifest.close();
        QJsonObject updaters = object["updaters-universal"].toObject();
        QJsonObject item = updaters["tavik_imager"].toObject();
        item["hash-sha256"] = QString(64, QLatin1Char('0'));
        updaters["tavik_imager"] = item;
        object["updaters-universal"] = updaters;
        QVERIFY(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifest.write(QJsonDocument(object).toJson());
    }
    // A genuinely signed older release than the drive's 4.2.0, with notes
    // whose first line holds an escape sequence.
    const ToolRun older = runTool(macsimPath(), {"release", work.path() + "/older", "--version", "3.9.0", "--steps",
                                                 "1", "--step-ms", "0", "--notes", "Line 1 \x1b[2J cleared\nLine 2\nLine 3\nLine 4\n"
                                                                 "Line 5\nLine 6\nLine 7"});
    QVERIFY2(older.exitCode == 0, older.err.constData());
    // A release server that sends slowly, so that the download can be cancelled half way.
    const ToolRun slowRelease = runTool(macsimPath(), {"release", work.path() + "/slow", "--version", "5.0.0",
                                                       "--size", "8388608"});
    QVERIFY2(slowRelease.exitCode == 0, slowRelease.err.constData());
    qputenv("RELEASE_SERVER_RATE", "100k");
    const ToolRun slowServer = runTool(releaseServerPath(), {"start", work.path() + "/slow", work.path() + "/server-slow"});
    qunsetenv("RELEASE_SERVER_RATE");
    QVERIFY2(slowServer.exitCode == 0, slowServer.err.constData());
    servers.insert("slow", QString::fromUtf8(slowServer.out).trimmed());
    for (const QString &name : {QStringLiteral("good"), QStringLiteral("fails"), QStringLiteral("missing"),
                                QStringLiteral("corrupt"), QStringLiteral("older")}) {
        const ToolRun server =
            runTool(releaseServerPath(), {"start", work.path() + "/" + name, work.path() + "/server-" + name});
        QVERIFY2(server.exitCode == 0, server.err.constData());
        servers.insert(name, QString::fromUtf8(server.out).trimmed());
    }
    // The release image with its signed release list beside it, as a
    // publisher's download page offers them.
    const QString beside = work.path() + "/beside";
    QVERIFY(QDir().mkpath(beside));
    for (const QString &file : {QStringLiteral("releases/TAVIK_Imager_5.0.0.dmg"), QStringLiteral("downloads.json"),
                                QStringLiteral("downloads.json.sig")})
        QVERIFY(QFile::copy(work.path() + "/good/" + file, beside + "/" + QFileInfo(file).fileName()));
    // An image that looks like a release (the five mode images) but whose
    // script is a stranger's: it leaves a mark when it runs.
    const QString lookalike = work.path() + "/lookalike";
    for (const char *mode : {"a", "b", "c", "d", "m"})
        writeFile(lookalike + "/mode-" + mode + ".dmg", "not a mode image\n");
    writeFile(lookalike + "/launcher100.sh", "#!/bin/sh\ntouch '" + work.path().toUtf8() + "/lookalike-ran'\n");
    QVERIFY(runTool("tar", {"--format=ustar", "-cf", work.path() + "/Look_Alike.dmg", "-C", lookalike, "mode-a.dmg",
                            "mode-b.dmg", "mode-c.dmg", "mode-d.dmg", "mode-m.dmg", "launcher100.sh"}).exitCode == 0);
    // An image that is no release: a script of its own and no mode images.
    const QString bad = work.path() + "/bad";
    writeFile(bad + "/launcher100.sh", "#!/bin/sh\necho not the installer\n");
    QVERIFY(runTool("tar", {"--format=ustar", "-cf", work.path() + "/Not_A_Release.dmg", "-C", bad,
                            "launcher100.sh"}).exitCode == 0);
}

void TestWorkflow::cleanupTestCase()
{
    for (const QString &name : servers.keys())
        runTool(releaseServerPath(), {"stop", work.path() + "/server-" + name});
}

// How a download that did not end in an image is told in the log's last
// line: the operator's cancel is no failure.
void TestWorkflow::downloadNotDone_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("result");
    QTest::newRow("cancelled by the operator")
        << "slow" << QStringList{"choose 0", "ok", "await window downloader_gui", "wait 300", "cancel download", "cancel"}
        << "Result: refused: the download was cancelled; nothing was written";
    QTest::newRow("failed") << "missing" << QStringList{"choose 0", "ok", "acknowledge", "cancel"}
                            << "Result: refused: The download failed: ";
}

void TestWorkflow::downloadNotDone()
{
    QFETCH(QString, server);
    QFETCH(QStringList, script);
    QFETCH(QString, result);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const Run run = runApplication(mac, servers.value(server), QString(), script);
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.log.contains(result.toUtf8()), run.log.right(1500).constData());
    QVERIFY(run.transcript.filter("box: The download failed").isEmpty() == (server == "slow"));
    QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ"));
}

// An application that ends by a signal is reported by the shared runner
// with the signal and what it wrote on standard error.
void TestWorkflow::crashIsReported()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^the application crashed: ended by signal 10 \\(.+\\); its standard "
                                            "error:\\n.*last words before the signal",
                                            QRegularExpression::DotMatchesEverythingOption));
    const Run run = runApplication(mac, servers.value("good"), QString(),
                                   {"run echo last words before the signal >&2; kill -USR1 $PPID"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, -1);
    QCOMPARE(run.crashSignal, SIGUSR1);
    QVERIFY2(run.err.contains("last words before the signal"), run.err.constData());
}

void TestWorkflow::update_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("setup");    // macsim commands before the run, arguments split at ';'
    QTest::addColumn<QString>("server");       // which release server
    QTest::addColumn<QString>("offlineImage"); // TAVIK_VOQ_OFFLINE_DMG, relative to the work folder
    QTest::addColumn<QStringList>("script");   // the operator's steps
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("messages"); // seen in this order
    QTest::addColumn<QString>("driveAfter");   // "installed", "untouched", or "" when there is no drive
    QTest::addColumn<bool>("backedUp");

    const QStringList online{"choose 0", "ok", "answer yes"};
    const QStringList done{"box: The update is installed and your data is back on the drive.\\n\\n"
                           "The new release replaced 2 of your files",
                           "box-buttons: Eject | Don't Eject | default Eject", "is ejected. It is safe to unplug it now."};
    QTest::newRow("online, HFS drive") << "hfs-drive" << QStringList() << "good" << "" << online << 0
                                       << (QStringList{"will be updated with\\nTAVIK_Imager_5.0.0.dmg"} + done)
                                       << "installed" << true;
    QTest::newRow("online, APFS drive") << "apfs-drive" << QStringList() << "good" << "" << online << 0 << done
                                        << "installed" << true;
    QTest::newRow("online, imager mode volumes") << "imager-modes" << QStringList() << "good" << "" << online << 0
                                                 << done << "installed" << true;
    QTest::newRow("testing build") << "hfs-drive" << QStringList() << "good" << ""
                                   << QStringList{"choose 3", "ok", "answer yes"} << 0
                                   << (QStringList{"TAVIK_Imager_5.0.0-testing.dmg"} + done) << "testing" << true;
    QTest::newRow("offline, image named in the environment, origin confirmed")
        << "hfs-drive" << QStringList() << "good" << "good/releases/TAVIK_Imager_5.0.0.dmg"
        << QStringList{"choose 1", "ok", "file accept", "answer yes", "answer yes"} << 0
        << (QStringList{"question: TAVIK Imager Updater \u2013 Unverified Image | The updater cannot check that this image is a TAVIK release",
                          "buttons: Cancel | Use This Image | default Cancel"}
            + done)
        << "installed" << true;
    QTest::newRow("offline, file dialog cancelled")
        << "hfs-drive" << QStringList() << "good" << "" << QStringList{"choose 1", "ok", "file cancel", "cancel"}
        << 0 << QStringList{"status: Please wait...", "status: "} << "untouched" << false;
    QTest::newRow("no drive at all") << "no-drive" << QStringList() << "good" << ""
                                     << QStringList{"choose 0", "ok", "answer no"} << 32
                                     << QStringList{"TAVIK Imager Updater – No Drive Found | No usable TAVIK drive"}
                                     << "" << false;
    QTest::newRow("drive named, but no disk node")
        << "hfs-drive" << QStringList{"diskutil-fault;apfs-error"} << "good" << ""
        << QStringList{"choose 0", "ok", "answer no"} << 32
        << QStringList{"No Drive Found | No usable TAVIK drive was found"} << "untouched" << false;
    QTest::newRow("two drives refused") << "two-drives" << QStringList() << "good" << ""
                                        << QStringList{"choose 0", "ok", "answer no"} << 32
                                        << QStringList{"Drive Not Usable | More than one TAVIK drive is connected"}
                                        << "untouched" << false;
    QTest::newRow("image refused") << "hfs-drive" << QStringList() << "good" << "Not_A_Release.dmg"
                                   << QStringList{"choose 1", "ok", "file accept", "answer yes", "acknowledge", "acknowledge", "cancel"}
                                   << 0
                                   << QStringList{"box: The source dmg does not meet specification.",
                                                  "box: Please select a valid source dmg. (Code 3)", "did: cancel"}
                                   << "untouched"
                                   << false;
    // One message names the cause and the next step; no second box follows.
    QTest::newRow("download failed") << "hfs-drive" << QStringList() << "missing" << ""
                                     << QStringList{"choose 0", "ok", "acknowledge", "cancel"} << 0
                                     << QStringList{"box: The download failed: the release server does not have the file",
                                                    "status: "}
                                     << "untouched" << false;
    QTest::newRow("wrong digest") << "hfs-drive" << QStringList() << "corrupt" << ""
                                  << QStringList{"choose 0", "ok", "acknowledge", "cancel"} << 0
                                  << QStringList{"box: The downloaded image is damaged", "status: "}
                                  << "untouched" << false;
    QTest::newRow("installer fails with 252")
        << "hfs-drive" << QStringList() << "fails" << "" << online << 32
        << QStringList{"box: The update failed.\\n\\nThe installer was not allowed to write the drive"}
        << "failed" << true;
    // A "no" goes back to the chooser, where the operator quits.
    QTest::newRow("confirmation answered no") << "hfs-drive" << QStringList() << "good" << ""
                                              << QStringList{"choose 0", "ok", "answer no", "cancel"} << 0
                                              << QStringList{"question: TAVIK Imager Updater \u2013 Confirm Update | The TAVIK drive",
                                                             "did: answer no", "did: cancel"}
                                              << "untouched" << false;
    // An older release than the drive's is a question of its own, Cancel by
    // default; a no goes back to the chooser with nothing written.
    const QString olderQuestion = "question: TAVIK Imager Updater \u2013 Older Release | Install the older release "
                                  "3.9.0 over 4.2.0?";
    QTest::newRow("older release declined")
        << "hfs-drive" << QStringList() << "older" << "" << QStringList{"choose 0", "ok", "answer no", "cancel"} << 0
        << QStringList{olderQuestion, "buttons: Cancel | Install Older Release | default Cancel", "did: answer no",
                       "did: cancel"}
        << "untouched" << false;
    QTest::newRow("older release chosen, its notes shown shortened")
        << "hfs-drive" << QStringList() << "older" << "" << QStringList{"choose 0", "ok", "answer yes", "answer yes"}
        << 0
        << (QStringList{olderQuestion, "Release to be installed: 3.9.0\\n\\nWhat is new in 3.9.0:\\nLine 1 [2J "
                                       "cleared\\nLine 2\\nLine 3\\nLine 4\\nLine 5\\nLine 6...\\n\\nIts data"}
            + done)
        << "older" << true;
    // The same drive by its identity: the installer gets its new number.
    QTest::newRow("drive plugged in again under another number")
        << "hfs-drive" << QStringList() << "good" << ""
        << QStringList{"choose 0", "ok", "await question",
                       "run macsim unplug && macsim attach-volume Card && macsim plug", "answer yes"}
        << 0 << done << "installed" << true;
}

void TestWorkflow::update()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, setup);
    QFETCH(QString, server);
    QFETCH(QString, offlineImage);
    QFETCH(QStringList, script);
    QFETCH(int, status);
    QFETCH(QStringList, messages);
    QFETCH(QString, driveAfter);
    QFETCH(bool, backedUp);

    SimulatedMac mac(scenario);
    QVERIFY(mac.ready);
    for (const QString &command : setup)
        QCOMPARE(mac.tool("macsim", command.split(';')).exitCode, 0);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";

    const Run run = runApplication(mac, servers.value(server), offlineImage, script);
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QString missing;
    QVERIFY2(inOrder(run.transcript, messages, &missing),
             qPrintable("not seen: " + missing + "\n" + run.transcript.join('\n')));
    QCOMPARE(run.exitCode, status);
    // A failed download is told once, by the download window.
    QCOMPARE(run.transcript.filter("box: A problem occurred when attempting to download").size(), 0);
    QCOMPARE(run.transcript.filter("box: The file hash is incorrect").size(), 0);

    // The run's log tells where it began, and that it ended only after an installation.
    QVERIFY(run.log.contains(" - start"));
    QCOMPARE(run.log.contains(" - end"), status == 0 && backedUp);
    // Its header names the updater, the system and the build's release settings.
    for (const char *field : {"]:-- Updater version: ", "]:-- System version: ", "]:-- Release server: ",
                              "]:-- Publisher key: "})
        QVERIFY2(run.log.contains(field), field);
    // No image is left attached, whatever happened.
    const QByteArray mount = mac.tool("mount").out;
    QVERIFY2(!mount.contains("TAVIK_Imager_") && !mount.contains("Not_A_Release") && !mount.contains("mode_root_"),
             mount.constData());
    QVERIFY(QDir(mac.tmp()).entryList({"mode_root_*"}, QDir::AllEntries | QDir::System).isEmpty());

    if (driveAfter == "failed") {
        // A failure says so to the operator and on the log's last line.
        QCOMPARE(run.transcript.filter("box: ").size(), 1);
        const QString told = run.transcript.filter("box: The update failed.").value(0);
        for (const char *part : {"Your data is back on the drive. Your backup is kept in",
                                 "What to do next: start the update again with this drive and, when the Mac asks, "
                                 "enter the name and password of an administrator of this Mac.",
                                 "For support: the installer said: Process returned exit code 252 \"Failure to "
                                 "authorize Image-Restore"})
            QVERIFY2(told.contains(QLatin1String(part)), qPrintable(told));
        // The run's last line; the updater's own end follows it.
        QVERIFY2(lastRunLine(run.log).contains("The update failed: Process returned exit code 252"),
                 run.log.right(600).constData());
        QVERIFY2(run.log.trimmed().endsWith("Ended with status 32"), run.log.right(600).constData());
    }
    if (driveAfter == "installed" || driveAfter == "testing" || driveAfter == "older" || driveAfter == "failed") {
        // The operator's data is back on the drive beside the release.
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"),
                 QByteArray("Survey notes of the operator.\n"));
        QCOMPARE(readAll(mainVolume + "/TAVIK_VOQ_Configurations/Operators/crew list.txt"),
                 QByteArray("A. Field\nB. Survey\n"));
    }
    if (driveAfter == "installed" || driveAfter == "testing" || driveAfter == "older") {
        QVERIFY(run.log.contains(" - end"));
        // The last message ejected the drive (the runner plugged it in again).
        QVERIFY(run.log.contains(": ejected; the Mac no longer lists the drive"));
        const QJsonObject settings = driveSettings(mainVolume);
        QCOMPARE(settings["version"].toString(),
                 QString(driveAfter == "testing" ? "5.0.0-testing" : driveAfter == "older" ? "3.9.0" : "5.0.0"));
        QVERIFY(settings["defaults"].toBool());
    } else if (driveAfter == "untouched") {
        QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("North field 7"));
    }
    // A cached image whose digest is wrong does not stay in the cache.
    if (server == "corrupt")
        QVERIFY(!QFileInfo::exists(mac.tmp() + "/TAVIK_IMAGER_Updater/TAVIK_Imager_5.0.0.dmg"));
    const QString backup = mac.home() + "/TAVIK_IMAGER_BACKUP";
    if (backedUp && !driveAfter.isEmpty() && driveAfter != "untouched") {
        // The operator's data, kept in the home folder.
        QCOMPARE(readAll(backup + "/VOQ/Field Notes/2026-11-30 survey.txt"),
                 QByteArray("Survey notes of the operator.\n"));
    }
    if (!backedUp)
        QVERIFY(!QFileInfo::exists(backup + "/VOQ/Field Notes"));
}

void TestWorkflow::lookAgain_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("messages"); // seen in this order
    QTest::addColumn<int>("looks");            // how often the disks were read
    QTest::addColumn<QString>("driveAfter");   // "installed", "untouched", or "" when there is no drive

    const QString noDrive = "question: TAVIK Imager Updater \u2013 No Drive Found | No usable TAVIK drive was found.";
    const QString refused = "question: TAVIK Imager Updater \u2013 Drive Not Usable | ";
    const QString buttons = "buttons: Quit | Look Again | default Look Again";
    const QString again = "status: Looking for the TAVIK drive again...";
    const QString plug = "run macsim attach-volume 'TAVIK VOQ' hfs --operator-data 'North field 7'";
    QTest::newRow("no drive, plugged in, Look Again: updated")
        << "no-drive"
        << QStringList{"choose 0", "ok", "await question", plug, "await text A usable drive is connected now",
                       "answer yes", "answer yes"}
        << 0
        << QStringList{noDrive, buttons, "ran: macsim attach-volume",
                       // The open question follows the drive watcher: it names the drive plugged in.
                       "A usable drive is connected now (Drive: \"TAVIK VOQ\", 32.0 GB, USB, USB Flash Disk). Press "
                       "Look Again to go on with it.",
                       again,
                       "Confirm Update | The TAVIK drive \"TAVIK VOQ\", 32.0 GB, USB, USB Flash Disk will be "
                       "updated with\\nTAVIK_Imager_5.0.0.dmg\\n\\nRelease on the drive now: 4.2.0\\n"
                       "Release to be installed: 5.0.0",
                       // Look Again was the default; erasing the drive never is.
                       "buttons: Cancel | Erase and Update | default Cancel", "box: The update is installed"}
        << 2 << "installed";
    QTest::newRow("two drives, Look Again: still refused, Quit")
        << "two-drives" << QStringList{"choose 0", "ok", "answer yes", "answer no"} << 32
        << QStringList{refused + "More than one TAVIK drive is connected", buttons, again,
                       refused + "More than one TAVIK drive is connected", "did: answer no"}
        << 2 << "untouched";
    QTest::newRow("no drive, an internal disk named like it, Look Again: the new reason")
        << "no-drive"
        << QStringList{"choose 0", "ok", "await question", "run macsim attach-volume 'TAVIK VOQ' hfs --internal",
                       "answer yes", "answer no"}
        << 32 << QStringList{noDrive, again, refused + "disk4 is an internal disk of this Mac; it is never written", "did: answer no"}
        << 2 << "";
    QTest::newRow("no drive, Quit") << "no-drive" << QStringList{"choose 0", "ok", "answer no"} << 32
                                    << QStringList{noDrive, buttons, "did: answer no"} << 1 << "";
    QTest::newRow("no drive, Escape quits") << "no-drive" << QStringList{"choose 0", "ok", "await question", "escape"}
                                            << 32 << QStringList{noDrive, "escape: "} << 1 << "";
}

void TestWorkflow::lookAgain()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, script);
    QFETCH(int, status);
    QFETCH(QStringList, messages);
    QFETCH(int, looks);
    QFETCH(QString, driveAfter);

    SimulatedMac mac(scenario);
    QVERIFY(mac.ready);
    const Run run = runApplication(mac, servers.value("good"), QString(), script);
    const QString transcript = run.transcript.join('\n');
    QVERIFY2(run.finished, qPrintable(transcript));
    QString missing;
    // The end of the transcript: messages are cut at a length.
    QVERIFY2(inOrder(run.transcript, messages, &missing),
             qPrintable("not seen: " + missing + "\n" + run.transcript.mid(run.transcript.size() - 12).join('\n')));
    QCOMPARE(run.exitCode, status);
    // Each Look Again read the disks anew, and the log says so.
    QCOMPARE(run.log.count("Looking for the drive again"), looks - 1);
    const int refusals = looks - (driveAfter == "installed" ? 1 : 0);
    // A question that named a drive plugged in while it was open is the same question.
    QStringList asked = run.transcript.filter(QRegularExpression("^question: .*(No Drive Found|Drive Not Usable)"));
    asked.erase(std::remove_if(asked.begin(), asked.end(),
                               [](const QString &line) { return line.contains("A usable drive is connected now"); }),
                asked.end());
    QCOMPARE(asked.size(), refusals);
    // Each look that found no usable drive is logged with the gate's reason.
    QCOMPARE(run.log.count("]:-- No usable drive: "), refusals);
    if (status == 32) {
        // Quit ends the run as before: refused, nothing written.
        QVERIFY2(run.log.contains("Result: refused: no usable drive: "), run.log.right(600).constData());
        QVERIFY(!run.log.contains(" - end"));
    }
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    if (driveAfter == "installed") {
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
    } else {
        // Nothing was backed up, nothing written.
        if (driveAfter == "untouched")
            QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("North field 7"));
        QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ/Field Notes"));
    }
}

void TestWorkflow::offlineOrigin_data()
{
    QTest::addColumn<QString>("offlineImage");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("messages"); // seen in this order
    QTest::addColumn<QStringList>("logged");   // in the run's log
    QTest::addColumn<bool>("installed");

    QTest::newRow("signed release list beside the image: verified, no question")
        << "beside/TAVIK_Imager_5.0.0.dmg" << QStringList{"choose 1", "ok", "file accept", "answer yes"}
        << QStringList{"question: TAVIK Imager Updater \u2013 Confirm Update | The TAVIK drive", "box: The update is installed"}
        << QStringList{"Image origin verified: the signed release list " + work.path() + "/beside/downloads.json names this image"}
        << true;
    QTest::newRow("no release list: warned, confirmed, logged")
        << "good/releases/TAVIK_Imager_5.0.0.dmg" << QStringList{"choose 1", "ok", "file accept", "answer yes", "answer yes"}
        << QStringList{"question: TAVIK Imager Updater \u2013 Unverified Image | The updater cannot check that this "
                       "image is a TAVIK release:\\n",
                       "buttons: Cancel | Use This Image | default Cancel",
                       "question: TAVIK Imager Updater \u2013 Confirm Update", "box: The update is installed"}
        << QStringList{"The image's origin cannot be checked: no signed release list is at hand",
                       "The operator confirmed the unverified image",
                       "The operator answered \"Unverified Image\" with Use This Image"}
        << true;
    QTest::newRow("mode-image look-alike with a stranger's script: declined, never run")
        << "Look_Alike.dmg" << QStringList{"choose 1", "ok", "file accept", "answer no", "cancel"}
        << QStringList{"question: TAVIK Imager Updater \u2013 Unverified Image | The updater cannot check that this image is a TAVIK release",
                       "did: cancel"}
        << QStringList{"The operator declined the unverified image"} << false;
}

void TestWorkflow::offlineOrigin()
{
    QFETCH(QString, offlineImage);
    QFETCH(QStringList, script);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, logged);
    QFETCH(bool, installed);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    QFile::remove(work.path() + "/lookalike-ran");
    const Run run = runApplication(mac, servers.value("good"), offlineImage, script);
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QString missing;
    QVERIFY2(inOrder(run.transcript, messages, &missing),
             qPrintable("not seen: " + missing + "\n" + run.transcript.join('\n')));
    QCOMPARE(run.exitCode, 0);
    for (const QString &text : logged)
        QVERIFY2(run.log.contains(text.toUtf8()), qPrintable(text + "\n" + QString::fromUtf8(run.log)));
    if (installed) {
        // The script that ran is the one whose digest the log names.
        const ToolRun inImage = runTool("tar", {"-xOf", work.path() + "/" + offlineImage, "launcher100.sh"});
        QCOMPARE(inImage.exitCode, 0);
        const QByteArray digest = QCryptographicHash::hash(inImage.out, QCryptographicHash::Sha256).toHex();
        QVERIFY2(run.log.contains("/launcher100.sh has the SHA-256 digest " + digest), run.log.constData());
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
    } else {
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["site"].toString(), QString("North field 7"));
        QVERIFY(!run.log.contains("Installer script "));
    }
    QVERIFY(!QFileInfo::exists(work.path() + "/lookalike-ran"));
    if (offlineImage.startsWith("beside"))
        QVERIFY(!run.transcript.join('\n').contains("Unverified Image"));
}

void TestWorkflow::unrelatedImageStaysAttached()
{
    // The operator has an image of their own attached, whose volume carries
    // the release file's name; an online update leaves it alone.
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString theirs = mac.scratch() + "/mine/TAVIK_Imager_5.0.0.dmg";
    QVERIFY(QDir().mkpath(QFileInfo(theirs).path()));
    QVERIFY(QFile::copy(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg", theirs));
    QCOMPARE(mac.tool("hdiutil", {"attach", theirs}).exitCode, 0);
    const Run run = runApplication(mac, servers.value("good"), QString(), {"choose 0", "ok", "answer yes"});
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
    const QByteArray info = mac.tool("hdiutil", {"info"}).out;
    QVERIFY2(info.contains("image-path      : " + theirs.toUtf8()), info.constData());
    QVERIFY(mac.tool("mount").out.contains("/Volumes/TAVIK_Imager_5.0.0 ("));
}

void TestWorkflow::linkAtTheLogPathIsNotFollowed()
{
    // Links wait where the log of this run will be, named after the next
    // seconds; the run writes its log elsewhere and says where.
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString folder = mac.home() + "/Desktop/TAVIKImagerUpdater_LOGS";
    QVERIFY(QDir().mkpath(folder));
    const QString target = mac.scratch() + "/precious.txt";
    writeFile(target, "keep me\n");
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < 60; ++i)
        QVERIFY(QFile::link(target, folder + "/" + now.addSecs(i).toString("yyyy-MMM-ddThh-mm-ss") + "_Updater.log"));
    const Run run = runApplication(mac, servers.value("good"), QString(), {"choose 0", "ok", "answer yes"});
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readAll(target), QByteArray("keep me\n"));
    // The closing message names the new folder and why.
    const QRegularExpression named(QRegularExpression::escape("The log of this run is:\\n" + folder + "-") + "\\w+/[^ ]+_Updater\\.log\\\\n"
                                   + QRegularExpression::escape("(the usual log folder " + folder
                                                                + " could not be used (something is already at"));
    QVERIFY2(named.match(run.transcript.join('\n')).hasMatch(), qPrintable(run.transcript.join('\n')));
    QVERIFY(run.log.contains(" - end"));
}

void TestWorkflow::noVolumesAtAll()
{
    // The disk tools list nothing at all: the updater says so and ends.
    SimulatedMac mac("no-drive");
    QVERIFY(mac.ready);
    QVERIFY(QFile::remove(mac.root + "/.macsim/state.json"));
    QDir(mac.volumes()).removeRecursively();
    const Run run = runApplication(mac, servers.value("good"), QString(), {"choose 0", "ok", "answer no"});
    QVERIFY(run.finished);
    QString missing;
    QVERIFY2(inOrder(run.transcript, {"No Drive Found | Failed to find any drive. Exiting.\\n\\nThe Mac lists no "
                                      "mounted volume at all"},
                     &missing),
             qPrintable(run.transcript.join('\n')));
    QCOMPARE(run.exitCode, 32);
}

QTEST_GUILESS_MAIN(TestWorkflow)
#include "tst_workflow.moc"
