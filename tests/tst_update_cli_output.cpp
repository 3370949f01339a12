// What tavik-update prints, end to end: JSON events that fit their schema,
// the backup's and the restore's progress, lines rewritten on a terminal, the
// question on the terminal itself, --quiet and --verbose, and names with
// control characters escaped.

#include "helpers/cli_run.h"
#include "core/base/progress_text.h"

#include <QRegularExpression>

using namespace testsupport;

class TestUpdateCliOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void jsonEvents();
    void readmeNamesEveryEvent();
    void copyProgress_data();
    void copyProgress();
    void questionOnTheTerminal_data();
    void questionOnTheTerminal();
    void quietAndVerbose_data();
    void quietAndVerbose();
    void progressOnATerminal();
    void terminalEscapes_data();
    void terminalEscapes();

private:
    QTemporaryDir work;
    QMap<QString, QString> servers;
};

void TestUpdateCliOutput::initTestCase()
{
    QVERIFY(QFileInfo::exists(updatePath()));
    QVERIFY(work.isValid());
    servers.insert("good", serveRelease(work.path(), "good", {"--steps", "2"}));
    QVERIFY(!servers.value("good").isEmpty());
}

void TestUpdateCliOutput::cleanupTestCase()
{
    for (const QString &name : servers.keys())
        runTool(releaseServerPath(), {"stop", work.path() + "/server-" + name});
}

void TestUpdateCliOutput::jsonEvents()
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
    // Every event fits the schema the README points to: "v": 1 and a time stamp on each.
    const QString violations = schemaViolations(all);
    QVERIFY2(violations.isEmpty(), qPrintable(violations));
    QStringList stamps;
    for (const QJsonObject &event : all)
        stamps << event["ts"].toString();
    QVERIFY2(std::is_sorted(stamps.cbegin(), stamps.cend()), qPrintable(stamps.join(' ')));
    // The result names the release read back from the drive, the backup
    // folder and the log.
    const QJsonObject result = all.last();
    QCOMPARE(result["release"].toString(), QString("5.0.0"));
    QCOMPARE(result["backupFolder"].toString(), mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ");
    QCOMPARE(result["backupKept"].toBool(), QFileInfo::exists(result["backupFolder"].toString()));
    QVERIFY2(readAll(result["log"].toString()).contains("The operator confirmed"), qPrintable(result["log"].toString()));
}

// The README's table of events names exactly the events of the schema.
void TestUpdateCliOutput::readmeNamesEveryEvent()
{
    const QJsonObject schema =
        QJsonDocument::fromJson(readAll(QStringLiteral(TAVIK_SOURCE_DIR "/docs/events.schema.json"))).object();
    QStringList inSchema;
    for (const QJsonValue &choice : schema["oneOf"].toArray())
        inSchema << choice.toObject()["$ref"].toString().section('/', -1);
    QVERIFY(inSchema.size() >= 10);
    QStringList inReadme;
    static const QRegularExpression row("^\\| `([a-z-]+)` \\|", QRegularExpression::MultilineOption);
    // The events' table only: the README has other tables of names.
    const QString readme = QString::fromUtf8(readAll(TAVIK_SOURCE_DIR "/README.md"));
    const int table = readme.indexOf(QStringLiteral("| Event | Fields |"));
    QVERIFY(table >= 0);
    const int tableEnd = readme.indexOf(QStringLiteral("\n\n"), table);
    QRegularExpressionMatchIterator rows = row.globalMatch(readme.mid(table, tableEnd < 0 ? -1 : tableEnd - table));
    while (rows.hasNext())
        inReadme << rows.next().captured(1);
    inSchema.sort();
    inReadme.sort();
    QCOMPARE(inReadme, inSchema);
}

void TestUpdateCliOutput::copyProgress_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("lines") << false;
    QTest::newRow("--json events") << true;
}

// The backup's and the restore's progress, against totals known from the
// drive: the backup copies every file of the main volume, the restore
// those of the operator's files that the release does not bring.
void TestUpdateCliOutput::copyProgress()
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

void TestUpdateCliOutput::questionOnTheTerminal_data()
{
    QTest::addColumn<bool>("terminal");     // the run has a terminal
    QTest::addColumn<QByteArray>("typed");  // on it, once asked
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed");   // on standard output
    QTest::newRow("confirmed, standard error to /dev/null") << true << QByteArray("disk4\n") << 0
                                                            << "Confirmed: typed on the terminal";
    QTest::newRow("not confirmed, standard error to /dev/null") << true << QByteArray("no\n") << 10
                                                                << "Refused: not confirmed on the terminal";
    QTest::newRow("no terminal and no --yes: refused at once") << false << QByteArray() << 10
                                                               << "Result: refused (exit status 10): no terminal";
}

// The question and its prompt are written on the terminal itself, so
// neither 2>/dev/null nor a pipe hides them; with no terminal at all the
// run is refused instead of waiting.
void TestUpdateCliOutput::questionOnTheTerminal()
{
    QFETCH(bool, terminal);
    QFETCH(QByteArray, typed);
    QFETCH(int, status);
    QFETCH(QString, printed);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    Child child;
    QVERIFY(child.start({"--online"}, cliEnvironment(mac, servers.value("good")), terminal, terminal));
    if (terminal) {
        QVERIFY2(child.readUntil("Type disk4 to go on, anything else to stop: "), child.run.tty.constData());
        QVERIFY2(child.run.tty.contains("will be updated with"), child.run.tty.constData());
        QVERIFY2(child.run.tty.contains("Go on?"), child.run.tty.constData());
        // Neither the question nor the prompt is on standard output.
        QVERIFY2(!child.run.out.contains("Go on?") && !child.run.out.contains("Type disk4"), child.run.out.constData());
        child.type(typed);
    }
    const CliRun run = child.finish();
    QCOMPARE(run.status, status);
    QVERIFY2(run.out.contains(printed.toUtf8()), run.printed().constData());
    if (!terminal) {
        QVERIFY2(run.err.contains("There is no terminal to ask on"), run.err.constData());
        // Refused before anything else: nothing was downloaded.
        QVERIFY2(!run.out.contains("Downloading"), run.out.constData());
    }
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(),
             QString(status == 0 ? "5.0.0" : "4.2.0"));
}

void TestUpdateCliOutput::quietAndVerbose_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("outHas");
    QTest::addColumn<QStringList>("outLacks");
    QTest::addColumn<QStringList>("errHas"); // empty: nothing at all on standard error

    // Diagnostic lines (the log's, Qt's, the tools' raw output) never
    // reach the terminal unless asked for.
    QTest::newRow("default") << ""
                             << QStringList{"Downloading files...", "download: ", "installer: ", "Go on?",
                                            "Confirmed: --yes --drive disk4", "Result: updated (exit status 0)"}
                             << QStringList{"[TAVIK Imager Updater]", "out_hdiutil"} << QStringList();
    QTest::newRow("--quiet: the question, errors and the result")
        << "--quiet" << QStringList{"Go on?", "Result: updated (exit status 0)", "Release on the drive: 5.0.0"}
        << QStringList{"Downloading files...", "download: ", "installer: ", "Confirmed:", "information:",
                       "[TAVIK Imager Updater]"}
        << QStringList();
    QTest::newRow("--verbose: the diagnostic lines on standard error")
        << "--verbose" << QStringList{"Downloading files...", "Result: updated (exit status 0)"}
        << QStringList{"[TAVIK Imager Updater]"}
        << QStringList{"[TAVIK Imager Updater]", "Mounting Image Path (mount_dmg_image)", "out_hdiutil Value"};
}

void TestUpdateCliOutput::quietAndVerbose()
{
    QFETCH(QString, option);
    QFETCH(QStringList, outHas);
    QFETCH(QStringList, outLacks);
    QFETCH(QStringList, errHas);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    QStringList arguments{"--online", "--yes", "--drive", "disk4"};
    if (!option.isEmpty())
        arguments << option;
    const CliRun run = runCli(mac, servers.value("good"), arguments);
    QCOMPARE(run.status, 0);
    for (const QString &text : outHas)
        QVERIFY2(run.out.contains(text.toUtf8()), qPrintable(text + " not in:\n" + run.out));
    for (const QString &text : outLacks)
        QVERIFY2(!run.out.contains(text.toUtf8()), qPrintable(text + " in:\n" + run.out));
    if (errHas.isEmpty())
        QVERIFY2(run.err.isEmpty(), run.err.constData());
    for (const QString &text : errHas)
        QVERIFY2(run.err.contains(text.toUtf8()), qPrintable(text + " not in:\n" + run.err.left(3000)));
    // The log has them all, whatever was printed: the log's lines and
    // what Qt and the tools printed.
    const QString log = logPathIn(run.out);
    QVERIFY2(log.startsWith(mac.home() + "/Desktop/TAVIKImagerUpdater_LOGS/"), run.out.constData());
    const QByteArray logged = readAll(log);
    for (const char *text : {"Mounting Image Path (mount_dmg_image)", "out_hdiutil Value", "The operator confirmed"})
        QVERIFY2(logged.contains(text), text);
}

// On a terminal a progress line is rewritten in place and cleared to its
// end first, so a shorter line leaves nothing of a longer one.
void TestUpdateCliOutput::progressOnATerminal()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    Child child;
    QVERIFY(child.start({"--online", "--yes", "--drive", "disk4"}, cliEnvironment(mac, servers.value("good")), true,
                        false, true));
    const CliRun run = child.finish();
    QCOMPARE(run.status, 0);
    QVERIFY2(run.tty.contains("Result: updated (exit status 0)"), run.tty.constData());
    static const QRegularExpression rewritten("\r(download|digest|backup|restore): [^\r\n\x1b]*(\x1b\\[K)?");
    QRegularExpressionMatchIterator lines = rewritten.globalMatch(QString::fromUtf8(run.tty));
    QSet<QString> phases;
    while (lines.hasNext()) {
        const QRegularExpressionMatch line = lines.next();
        QVERIFY2(!line.captured(2).isEmpty(), qPrintable(line.captured(0)));
        phases << line.captured(1);
    }
    QCOMPARE(phases, (QSet<QString>{"download", "digest", "backup", "restore"}));
}

void TestUpdateCliOutput::terminalEscapes_data()
{
    QTest::addColumn<QString>("where"); // "media": the drive's media name; "file": the image's file name
    QTest::addColumn<bool>("json");
    QTest::newRow("media name, text") << "media" << false;
    QTest::newRow("media name, --json") << "media" << true;
    QTest::newRow("image file name, text") << "file" << false;
}

// Control characters in names reach the output escaped, as the log
// writes them: they cannot clear the screen or rewrite the question.
void TestUpdateCliOutput::terminalEscapes()
{
    QFETCH(QString, where);
    QFETCH(bool, json);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    // ESC [2J clears a screen, ESC ] 0 ; sets a window title, BEL ends it;
    // DEL, and CSI (U+009B) as a C1 control.
    const QString hostile = QStringLiteral("Evil\x1b[2J\x1b]0;pwned\x07\x7f") + QChar(0x9b) + QStringLiteral("1mSSD");
    QStringList arguments{"--yes", "--drive", "disk4"};
    if (where == "media") {
        QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
        QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", hostile, "--operator-data",
                                     "Hostile site"}).exitCode,
                 0);
        arguments << "--online";
    } else {
        const QString image = work.path() + "/" + hostile + ".dmg";
        QFile::remove(image);
        QVERIFY(QFile::copy(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg", image));
        arguments << "--offline" << image << "--accept-unverified-image";
    }
    if (json)
        arguments << "--json";
    const CliRun run = runCli(mac, servers.value("good"), arguments);
    QCOMPARE(run.status, 0);
    QVERIFY2(!holdsRawControls(run.out) && !holdsRawControls(run.err), run.printed().toPercentEncoding(" /\n").constData());
    // Escaped, not dropped: the name can still be told.
    const QByteArray escaped = "Evil\\u001b[2J\\u001b]0;pwned\\u0007\\u007f\\u009b1mSSD";
    QVERIFY2(run.out.contains(escaped), run.out.constData());
    if (json) {
        QString bad;
        const QList<QJsonObject> all = events(run.out, &bad);
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        const QJsonObject question = lastOf(all, "question");
        QCOMPARE(question["drive"].toObject()["media"].toString(), hostile);
    }
}

QTEST_GUILESS_MAIN(TestUpdateCliOutput)
#include "tst_update_cli_output.moc"
