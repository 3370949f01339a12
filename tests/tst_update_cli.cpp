// tavik-update, end to end: the command-line updater runs as a child process
// against a simulated Mac and the local release server (which signs its
// release list with the simulator's test key). Each case checks the exit
// status, what it printed, the drive afterwards and the backup.

#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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
              const QByteArray &typed = QByteArray())
{
    QProcess process;
    process.setProcessEnvironment(cliEnvironment(mac, serverRoot));
    process.start(updatePath(), arguments);
    process.write(typed);
    process.closeWriteChannel();
    CliRun run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.status = process.exitCode();
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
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

} // namespace

class TestUpdateCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo::exists(updatePath()));
        QVERIFY(work.isValid());
        for (const QString &name : {QStringLiteral("good"), QStringLiteral("fails")}) {
            QStringList arguments{"release", work.path() + "/" + name, "--version", "5.0.0", "--steps", "2"};
            if (name == "fails")
                arguments << "--exit-code" << "252";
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

        QTest::newRow("online, --yes with the drive found") << "good" << QStringList{"--online", "--yes", "--drive", "disk4"}
                                                             << QByteArray() << 0
                                                             << "Result: updated (exit status 0)" << "installed";
        QTest::newRow("online, confirmed on the terminal") << "good" << QStringList{"--online"} << QByteArray("disk4\n")
                                                            << 0 << "Confirmed: typed on the terminal" << "installed";
        QTest::newRow("online, not confirmed on the terminal")
            << "good" << QStringList{"--online"} << QByteArray("no\n") << 10
            << "Result: declined (exit status 10): not confirmed; nothing was written" << "untouched";
        QTest::newRow("--yes with another --drive: refused")
            << "good" << QStringList{"--online", "--yes", "--drive", "disk9"} << QByteArray() << 10
            << "--drive disk9 does not name the drive found (disk4); nothing was written" << "untouched";
        QTest::newRow("offline, signed list beside the image")
            << "good" << QStringList{"--offline", "IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << 0 << "Result: updated" << "installed";
        QTest::newRow("offline, unknown origin, not accepted")
            << "good" << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << 10 << "--accept-unverified-image was not given; nothing was written" << "untouched";
        QTest::newRow("offline, unknown origin, accepted")
            << "good"
            << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4",
                           "--accept-unverified-image"}
            << QByteArray() << 0 << "Result: updated" << "installed";
        QTest::newRow("installer fails: data back on the drive")
            << "fails" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray() << 20
            << "Result: failed-data-on-drive (exit status 20): The update failed: Process returned exit code 252"
            << "failed";
        QTest::newRow("usage: --yes without --drive") << "good" << QStringList{"--online", "--yes"} << QByteArray()
                                                       << 64 << "" << "untouched";
        QTest::newRow("usage: no update type") << "good" << QStringList{"--testing"} << QByteArray() << 64 << ""
                                               << "untouched";
        QTest::newRow("usage: image missing") << "good" << QStringList{"--offline", "IMAGE/none.dmg"} << QByteArray()
                                              << 64 << "" << "untouched";
    }

    void update()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, typed);
        QFETCH(int, status);
        QFETCH(QString, printed);
        QFETCH(QString, driveAfter);

        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        for (QString &argument : arguments)
            argument.replace("IMAGE/", work.path() + "/");
        const CliRun run = runCli(mac, servers.value(server), arguments, typed);
        QCOMPARE(run.status, status);
        QVERIFY2(run.out.contains(printed.toUtf8()), run.out.constData());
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
        const QJsonObject question = *std::find_if(all.cbegin(), all.cend(), [](const QJsonObject &event) {
            return event["event"] == "question";
        });
        QCOMPARE(question["question"].toString(), QString("confirm-update"));
        QCOMPARE(question["drive"].toObject()["disk"].toString(), QString("disk4"));
        QVERIFY(!question["drive"].toObject()["volumeUuid"].toString().isEmpty());
        bool stepSeen = false;
        for (const QJsonObject &event : all)
            stepSeen = stepSeen || (event["event"] == "installer" && event["step"].toInt() == 2 && event["of"].toInt() == 2);
        QVERIFY(stepSeen);
        QCOMPARE(all.last()["event"].toString(), QString("result"));
        QCOMPARE(all.last()["kind"].toString(), QString("updated"));
        QCOMPARE(all.last()["status"].toInt(), 0);
    }

private:
    QTemporaryDir work;
    QMap<QString, QString> servers;
};

QTEST_GUILESS_MAIN(TestUpdateCli)
#include "tst_update_cli.moc"
