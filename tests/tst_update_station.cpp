// tavik-update --station, end to end: one drive after another on a simulated
// Mac, each updated, refused or failed on its own, told in a short line or a
// JSON event, with a tally at the end.

#include "helpers/cli_run.h"

using namespace testsupport;

class TestUpdateStation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void station_data();
    void station();
    void stationKeepsEachBackupWhereItsLineSays_data();
    void stationKeepsEachBackupWhereItsLineSays();

private:
    QTemporaryDir work;
    QMap<QString, QString> servers;
};

void TestUpdateStation::initTestCase()
{
    QVERIFY(QFileInfo::exists(updatePath()));
    QVERIFY(work.isValid());
    // Six steps; a case that acts while the installer runs holds it after the second.
    servers.insert("slow", serveRelease(work.path(), "slow", {"--steps", "6"}));
    QVERIFY(!servers.value("slow").isEmpty());
}

void TestUpdateStation::cleanupTestCase()
{
    for (const QString &name : servers.keys())
        runTool(releaseServerPath(), {"stop", work.path() + "/server-" + name});
}

void TestUpdateStation::station_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("lines") << false;
    QTest::newRow("--json events") << true;
}

// Two drives updated and an internal disk refused: one short line per
// drive, "unplug" only for the drives updated, a tally at the end, and
// the image downloaded once.
void TestUpdateStation::station()
{
    QFETCH(bool, json);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    // A release and server of its own, so its access log counts this run's downloads.
    const QString name = json ? "station-json" : "station-lines";
    const ToolRun release =
        runTool(macsimPath(), {"release", work.path() + "/" + name, "--version", "5.0.0", "--steps", "2", "--step-ms", "0"});
    QVERIFY2(release.exitCode == 0, release.err.constData());
    const ToolRun server = runTool(releaseServerPath(), {"start", work.path() + "/" + name, work.path() + "/server-" + name});
    QVERIFY2(server.exitCode == 0, server.err.constData());
    servers.insert(name, QString::fromUtf8(server.out).trimmed());
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    // Each updated drive is ejected by the station before it says to unplug it.
    const QByteArray unplug = json ? "\"event\":\"station-unplug\"" : "Ejected: unplug the drive.";
    const QByteArray waiting = json ? "\"for\":\"drive\"" : "Waiting for a drive...";
    const QByteArray change = json ? "\"for\":\"change\"" : "Waiting until the disks change...";

    QProcess process;
    process.setProcessEnvironment(cliEnvironment(mac, servers.value(name)));
    QStringList arguments{"--station", "--yes", "--online", "--poll-ms=200"};
    if (json)
        arguments << "--json";
    process.start(updatePath(), arguments);
    QByteArray out;

    // Drive 1, there from the start.
    QVERIFY2(waitForOutput(process, &out, unplug, 1), out.constData());
    QStringList parked;
    QString ejected = ejectedVolume(mac, &parked);
    QVERIFY2(!ejected.isEmpty() && !QFileInfo::exists(mainVolume), qPrintable(ejected));
    QCOMPARE(driveSettings(ejected)["version"].toString(), QString("5.0.0"));
    QCOMPARE(readAll(ejected + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));

    // Drive 2: another media, size and site.
    QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Second SSD", "--size",
                                 "32000000000", "--operator-data", "South site 2"}).exitCode,
             0);
    QVERIFY2(waitForOutput(process, &out, unplug, 2), out.constData());
    ejected = ejectedVolume(mac, &parked);
    QVERIFY2(!ejected.isEmpty() && !QFileInfo::exists(mainVolume), qPrintable(ejected));
    QCOMPARE(driveSettings(ejected)["version"].toString(), QString("5.0.0"));
    QCOMPARE(readAll(ejected + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
    if (json)
        QVERIFY2(out.count("\"ejected\":true") == 2, out.constData());

    // Drive 3: an internal disk named like the drive, refused and left
    // alone; nobody is told to unplug it.
    QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--internal", "--operator-data", "Office"}).exitCode,
             0);
    QVERIFY2(waitForOutput(process, &out, change, 1), out.constData());
    QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("Office"));
    QCOMPARE(mac.tool("macsim", {"detach-volume", "TAVIK VOQ"}).exitCode, 0);

    // Stopped between drives.
    QVERIFY2(waitForOutput(process, &out, waiting, 4), out.constData());
    process.terminate();
    QVERIFY(process.waitForFinished(30000));
    out += process.readAllStandardOutput();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 10); // the worst of its drives: one refused
    QCOMPARE(out.count(unplug), 2);
    // No tool's own output on the terminal, and the refusal's reason told once.
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(!err.contains("hdiutil") && !err.contains("[TAVIK Imager Updater]"), err.constData());
    QVERIFY2((out + err).count("is an internal disk") == 1, (out + err).constData());
    // The image was downloaded once for the three drives.
    const QByteArray access = readAll(work.path() + "/server-" + name + "/logs/access.log");
    QCOMPARE(access.count("GET /releases/TAVIK_Imager_5.0.0.dmg"), 1);
    // The station's log says which front end wrote it.
    QCOMPARE(logLines(mac).filter("]:-- Front end: tavik-update --station ").size(), 1);

    if (json) {
        QString bad;
        const QList<QJsonObject> all = events(out, &bad);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        const QString violations = schemaViolations(all);
        QVERIFY2(violations.isEmpty(), qPrintable(violations));
        QList<QJsonObject> drives;
        for (const QJsonObject &event : all)
            if (event["event"] == "station-drive")
                drives << event;
        QCOMPARE(drives.size(), 3);
        // Each drive as an object, the shape of a question's drive.
        QCOMPARE(drives.at(0)["kind"].toString(), QString("updated"));
        QCOMPARE(drives.at(0)["drive"].toObject()["media"].toString(), QString("Extreme SSD"));
        QCOMPARE(drives.at(0)["release"].toString(), QString("5.0.0"));
        // The files the release replaced are kept in the folder the drive's line names.
        QVERIFY(readAll(keptFolderIn(drives.at(0)["summary"].toString()) + "/TAVIK_VOQ_Configurations/settings.json")
                    .contains("North field 7"));
        QCOMPARE(drives.at(0)["backupFolder"].toString(), keptFolderIn(drives.at(0)["summary"].toString()));
        QCOMPARE(drives.at(1)["kind"].toString(), QString("updated"));
        QCOMPARE(drives.at(1)["drive"].toObject()["media"].toString(), QString("Second SSD"));
        QCOMPARE(drives.at(1)["drive"].toObject()["bytes"].toDouble(), 32000000000.0);
        QCOMPARE(drives.at(1)["drive"].toObject().keys(), lastOf(all, "station-unplug")["drive"].toObject().keys());
        QCOMPARE(drives.at(2)["kind"].toString(), QString("refused"));
        QCOMPARE(drives.at(2)["status"].toInt(), 10);
        QVERIFY(drives.at(2)["drive"].isNull());
        const QJsonObject tally = lastOf(all, "station-tally");
        QCOMPARE(tally["updated"].toInt(), 2);
        QCOMPARE(tally["failed"].toInt(), 0);
        QCOMPARE(tally["refused"].toInt(), 1);
        QCOMPARE(all.last()["event"].toString(), QString("result"));
        QVERIFY(all.last()["summary"].toString().endsWith("2 updated, 0 failed, 1 refused"));
    } else {
        QVERIFY2(out.contains("\nStation: 2 updated, 0 failed, 1 refused\n"), out.constData());
        // Each drive's line is short; the refused disk's reason is told once.
        static const QRegularExpression driveLine("^Drive (\\d): ([a-z-]+) \\(status (\\d+)\\) in [0-9.]+ s: (.*)$");
        QStringList kinds;
        const QList<QByteArray> lines = out.split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            const QRegularExpressionMatch match = driveLine.match(QString::fromUtf8(lines.at(i)));
            if (!match.hasMatch())
                continue;
            kinds << match.captured(2);
            QVERIFY2(lines.at(i).size() <= 120, lines.at(i).constData());
            QVERIFY(i + 1 < lines.size() && lines.at(i + 1).startsWith("  "));
            if (match.captured(2) == "refused") {
                QCOMPARE(match.captured(4), QString("a disk the drive gate refused"));
                const QByteArray reason = lines.at(i + 1).trimmed();
                QVERIFY2(reason.size() > 20, reason.constData());
                // No sentence of the reason comes twice.
                const QList<QByteArray> sentences = reason.split('.');
                for (const QByteArray &sentence : sentences)
                    if (sentence.trimmed().size() > 15)
                        QVERIFY2(reason.count(sentence.trimmed()) == 1, reason.constData());
            } else {
                QVERIFY2(match.captured(4).contains("(disk4)"), lines.at(i).constData());
            }
        }
        QCOMPARE(kinds, (QStringList{"updated", "updated", "refused"}));
    }
}

void TestUpdateStation::stationKeepsEachBackupWhereItsLineSays_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("lines") << false;
    QTest::newRow("--json events") << true;
}

// Drive 1 is pulled out while its installer runs: its data stays in a
// backup. Drive 2 is updated after it. Drive 1's line names the folder
// its data is in, and that folder still holds drive 1's data at the end.
void TestUpdateStation::stationKeepsEachBackupWhereItsLineSays()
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
    // Drive 1 failed and is only to be unplugged; drive 2 is ejected first.
    const QByteArray unplug = json ? "\"event\":\"station-unplug\"" : "nplug the drive.";

    // Drive 1's installer waits after its second step until the drive is out.
    InstallerHold hold(mac, 2);
    QVERIFY(hold.held);
    QProcess process;
    process.setProcessEnvironment(cliEnvironment(mac, servers.value("slow")));
    process.start(updatePath(), arguments);
    QByteArray out;
    QVERIFY2(waitForOutput(process, &out, step, 1), out.constData());
    QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    hold.release();
    QVERIFY2(waitForOutput(process, &out, unplug, 1), out.constData());
    QVERIFY2(!out.contains(json ? "\"ejected\":true" : "Ejected: "), out.constData());
    QStringList parked;
    ejectedVolume(mac, &parked); // drive 1, unplugged
    QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Second SSD", "--operator-data",
                                 "South site 2"}).exitCode,
             0);
    QVERIFY2(waitForOutput(process, &out, unplug, 2), out.constData());
    QVERIFY2(out.contains(json ? "\"ejected\":true" : "Ejected: unplug the drive."), out.constData());
    const QString ejected = ejectedVolume(mac, &parked);
    QVERIFY2(!ejected.isEmpty(), qPrintable(parked.join(' ')));
    QCOMPARE(driveSettings(ejected)["version"].toString(), QString("5.0.0"));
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
            // "Drive N: KIND (status S) in T s: DRIVE", then the summary indented.
            static const QRegularExpression drive("^Drive \\d+: ([a-z-]+) \\(status \\d+\\) in [0-9.]+ s: .*$");
            const QRegularExpressionMatch match = drive.match(QString::fromUtf8(line));
            if (match.hasMatch())
                drives << qMakePair(match.captured(1), QString());
            else if (line.startsWith("  ") && !drives.isEmpty() && drives.last().second.isEmpty())
                drives.last().second = QString::fromUtf8(line.trimmed());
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

QTEST_GUILESS_MAIN(TestUpdateStation)
#include "tst_update_station.moc"
