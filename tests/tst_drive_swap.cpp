// The drive the operator confirmed is the only one written: end-to-end runs in
// which, at each point of the update, the confirmed drive is unplugged and
// another field drive (same volume name, another size, media and UUIDs) is
// plugged in and gets the freed disk number and the same mount path.

#include "helpers/app_run.h"
#include "testsupport.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace testsupport;

namespace {

// The other drive: what macsim attaches in place of the confirmed one.
const char kSwap[] = "macsim unplug && macsim attach-volume 'TAVIK VOQ' hfs --media 'Other SSD' "
                     "--size 128000000000 --operator-data 'South field 2'";

QJsonObject settingsOf(const QString &mainVolume)
{
    return QJsonDocument::fromJson(readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json")).object();
}

// A stand-in for one of the machine's tools, put where the updater runs it,
// that can hold the run at a call: on call N given in GATE/TOOL.before (or
// .after, once the tool has done its work) it writes GATE/TOOL.held and waits
// for GATE/TOOL.go. The tool itself is the one it replaces, moved aside.
void holdTool(const SimulatedMac &mac, const QString &gate, const QString &tool)
{
    const QHash<QString, mac_tools::Tool> tools{
        {"hdiutil", mac_tools::Tool::Hdiutil}, {"rsync", mac_tools::Tool::Rsync}, {"mount", mac_tools::Tool::Mount}};
    QVERIFY2(tools.contains(tool), qPrintable(tool));
    const QString path = mac.toolPath(tools.value(tool));
    const QString held = mac.root + "/held";
    QDir().mkpath(held);
    const QString next = held + "/" + tool;
    QVERIFY(QFile::rename(path, next));
    QString script = QStringLiteral(
        "#!/bin/sh\n"
        "gate='@GATE@'\n"
        "n=$(cat \"$gate/@TOOL@.calls\" 2>/dev/null || echo 0); n=$((n + 1)); echo \"$n\" > \"$gate/@TOOL@.calls\"\n"
        "hold() { if [ -e \"$gate/@TOOL@.$1\" ] && [ \"$n\" = \"$(cat \"$gate/@TOOL@.$1\")\" ]; then\n"
        "  touch \"$gate/@TOOL@.held\"; while [ ! -e \"$gate/@TOOL@.go\" ]; do sleep 0.05; done; fi; }\n"
        "hold before\n"
        "'@NEXT@' \"$@\"; rc=$?\n"
        "hold after\n"
        "exit $rc\n");
    script.replace("@GATE@", gate).replace("@TOOL@", tool).replace("@NEXT@", next);
    QVERIFY(mac.replaceTool(tools.value(tool), script.toUtf8()));
}

} // namespace

class TestDriveSwap : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void swap_data();
    void swap();

private:
    QTemporaryDir work;
    QString serverRoot;
};

void TestDriveSwap::initTestCase()
{
    QVERIFY(QFileInfo::exists(operatorLibrary()));
    QVERIFY(work.isValid());
    const ToolRun release = runTool(macsimPath(), {"release", work.path() + "/rel", "--version", "5.0.0", "--steps", "1"});
    QVERIFY2(release.exitCode == 0, release.err.constData());
    const ToolRun server = runTool(releaseServerPath(), {"start", work.path() + "/rel", work.path() + "/srv"});
    QVERIFY2(server.exitCode == 0, server.err.constData());
    serverRoot = QString::fromUtf8(server.out).trimmed();
}

void TestDriveSwap::cleanupTestCase()
{
    runTool(releaseServerPath(), {"stop", work.path() + "/srv"});
}

void TestDriveSwap::swap_data()
{
    QTest::addColumn<QString>("hold");     // "tool.before|after=N": where the run waits for the swap; empty: the question
    QTest::addColumn<QStringList>("after"); // the operator's steps after the swap
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("when");     // the identity check that saw the other drive
    QTest::addColumn<QString>("told");     // what the operator is told of the data
    QTest::addColumn<QString>("earlier");  // how the message names the first drive

    QTest::newRow("while the image is obtained")
        << "hdiutil.before=1" << QStringList{"acknowledge", "cancel"} << 0 << "before the confirmation"
        << "nothing was written to either drive" << "the drive found when the update started";
    QTest::newRow("during the confirmation")
        << "" << QStringList{"answer yes", "acknowledge", "cancel"} << 0 << "before the backup"
        << "nothing was written to either drive" << "the drive you confirmed";
    // A copy made while the drive changed is no backup of the confirmed
    // drive: it is refused, and the operator hears that the drive changed.
    QTest::newRow("early in the backup") << "rsync.before=1" << QStringList{"acknowledge"} << 32
                                         << "after the backup" << "nothing was written to either drive"
                                         << "the drive you confirmed";
    QTest::newRow("late in the backup") << "rsync.after=1" << QStringList{"acknowledge"} << 32
                                        << "after the backup" << "nothing was written to either drive"
                                        << "the drive you confirmed";
    // The third look at the mount table after the backup's copy is the
    // one taken just before the installer starts (the copy's own check
    // and the one after the backup come first).
    QTest::newRow("between the backup and the installer")
        << "mount.before=+3" << QStringList{"acknowledge"} << 32 << "before the installer starts"
        << "neither drive was erased" << "the drive you confirmed";
}

void TestDriveSwap::swap()
{
    QFETCH(QString, hold);
    QFETCH(QStringList, after);
    QFETCH(int, status);
    QFETCH(QString, when);
    QFETCH(QString, told);
    QFETCH(QString, earlier);

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString gate = mac.scratch() + "/gate";
    QDir().mkpath(gate);
    const bool beforeQuestion = hold.startsWith("hdiutil");
    QStringList script{"choose 0", "ok"};
    if (!beforeQuestion)
        script << "await question";
    if (hold.isEmpty()) {
        script << QString("run %1").arg(kSwap);
    } else {
        const QString tool = hold.section('.', 0, 0);
        const QString point = hold.section('.', 1).section('=', 0, 0);
        const QString call = hold.section('=', 1);
        holdTool(mac, gate, "rsync");
        if (tool == "mount") {
            // Counted from the end of the backup's copy, which waits
            // until the count is set.
            holdTool(mac, gate, "mount");
            writeFile(gate + "/rsync.after", "1\n");
            const QString arm = QString("echo $(( $(cat '%1/mount.calls') %2 )) > '%1/mount.before'")
                                    .arg(gate, call);
            script << "answer yes" << "await file " + gate + "/rsync.held" << "run " + arm
                   << "run touch '" + gate + "/rsync.go'";
        } else {
            if (tool != "rsync")
                holdTool(mac, gate, tool);
            writeFile(gate + "/" + tool + "." + point, call.toUtf8() + "\n");
            if (!beforeQuestion)
                script << "answer yes";
        }
        script << "await file " + gate + "/" + tool + ".held" << QString("run %1").arg(kSwap)
               << "run touch '" + gate + "/" + tool + ".go'";
        after.removeAll("answer yes");
    }
    script << after;

    AppOptions options;
    options.serverRoot = serverRoot;
    const AppRun run = runApplication(mac, script, options);
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QString missing;
    QVERIFY2(inOrder(run.transcript, {beforeQuestion ? "status: " : "question: ", "is not " + earlier},
                     &missing),
             qPrintable("not seen: " + missing + "\n" + run.transcript.join('\n')));
    // One message names both drives and says where the data are.
    const QStringList refusal = run.transcript.filter("is not " + earlier);
    QCOMPARE(refusal.size(), 1);
    QVERIFY2(refusal.first().contains(told), qPrintable(refusal.first()));
    QVERIFY2(refusal.first().contains("(\"TAVIK VOQ\", 128.0 GB, USB, Other SSD) is not " + earlier
                                      + " (\"TAVIK VOQ\", 64.0 GB, USB, Extreme SSD)"),
             qPrintable(refusal.first()));
    QCOMPARE(run.exitCode, status);
    QVERIFY2(run.log.contains("Identity check " + when.toUtf8() + ": The drive connected now"), run.log.constData());
    QVERIFY(!run.log.contains("Installer started"));
    // One question was asked; while it was open it may have been told
    // that the drive changed, which shows it again with that line added.
    QStringList asked = run.transcript.filter("question: ");
    asked.erase(std::remove_if(asked.begin(), asked.end(),
                               [](const QString &line) { return line.contains("is not connected as it was"); }),
                asked.end());
    QCOMPARE(asked.size(), beforeQuestion ? 0 : 1);

    // The other drive was never written: its own data, as it came.
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    QCOMPARE(settingsOf(mainVolume)["site"].toString(), QString("South field 2"));
    QVERIFY(!settingsOf(mainVolume).contains("defaults"));
    QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));

    // The confirmed drive, plugged in again, holds all of its data.
    QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
    bool found = false;
    for (const QString &name : QDir(mac.volumes()).entryList({"TAVIK VOQ*"}, QDir::Dirs)) {
        const QString volume = mac.volumes() + "/" + name;
        if (settingsOf(volume)["site"].toString() != "North field 7")
            continue;
        found = true;
        QCOMPARE(readAll(volume + "/TAVIK_VOQ_Configurations/Operators/crew list.txt"),
                 QByteArray("A. Field\nB. Survey\n"));
        QCOMPARE(readAll(volume + "/TAVIK_VOQ_Configurations/.calibration"), QByteArray("offset=0.0042\n"));
    }
    QVERIFY2(found, "the confirmed drive's data are gone");
}

QTEST_GUILESS_MAIN(TestDriveSwap)
#include "tst_drive_swap.moc"
