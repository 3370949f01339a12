// The operator's windows on small screens: the real application runs as a
// child against a simulated Mac and the local release server, with the
// scripted operator noting where every window lies and how the confirmation's
// buttons stand. Screens: the offscreen platform's own (800 x 600) and X
// servers of 1024 x 768 and 1280 x 800 (Xvfb, when installed).

#include "helpers/app_run.h"
#include "core/base/window_titles.h"
#include "testsupport.h"
#include "core/base/progress_text.h"

#include "core/image/release_versions.h"
#include "core/base/window_titles.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

using namespace testsupport;

namespace {

// A virtual X server of a given size, for as long as the object lives.
class XServer
{
public:
    explicit XServer(const QString &size)
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        // The server picks a free display and writes its number on the descriptor.
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), size + QStringLiteral("x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        if (!server.waitForStarted(10000))
            return;
        QByteArray number;
        while (!number.contains('\n') && server.waitForReadyRead(10000))
            number += server.readAllStandardOutput();
        if (!number.trimmed().isEmpty())
            display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
    ~XServer()
    {
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000)) {
                server.kill();
                server.waitForFinished();
            }
        }
    }

    // Runs the application on this server's screen.
    void use(AppOptions *options) const
    {
        options->environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        options->environment.insert(QStringLiteral("DISPLAY"), display);
        // The system's X keyboard library hands strndup a buffer without a
        // terminating NUL; a checked build must not stop the run there.
        options->environment.insert(QStringLiteral("ASAN_OPTIONS"),
                                    exitingChildEnvironment().value(QStringLiteral("ASAN_OPTIONS"))
                                        + QStringLiteral(":verify_asan_link_order=0:strict_string_checks=0"));
    }

    QString display;

private:
    QProcess server;
};

QJsonObject driveSettings(const QString &mainVolume)
{
    return QJsonDocument::fromJson(readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json")).object();
}

// The installer's steps take no time: it is held after its first step until
// the operator has seen the installer's window, and then goes on.
void holdInstallerUntilItsWindowIsSeen(AppOptions *options, InstallerHold *hold)
{
    options->pollMs = 20;
    options->stepIn = [hold](const QByteArray &transcript) {
        if (transcript.contains("\nplaced: CommandDialog "))
            hold->release();
        return false;
    };
}

} // namespace

class TestOperatorWindows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void lastMessage_data();
    void lastMessage();
    void windowsOnSmallScreens_data();
    void windowsOnSmallScreens();
    void noAtTheConfirmationReturnsToTheChooser_data();
    void noAtTheConfirmationReturnsToTheChooser();
    void confirmationFollowsTheDrive();
    void copyWindows_data();
    void copyWindows();

private:
    QTemporaryDir work;
    QString serverRoot;
    QString failingServerRoot;
};

void TestOperatorWindows::initTestCase()
{
    QVERIFY(QFileInfo::exists(operatorLibrary()));
    QVERIFY(work.isValid());
    const ToolRun built = runTool(macsimPath(), {"release", work.path() + "/good", "--version", "5.0.0",
                                                 "--steps", "2", "--step-ms", "0"});
    QVERIFY2(built.exitCode == 0, built.err.constData());
    const ToolRun server = runTool(releaseServerPath(), {"start", work.path() + "/good", work.path() + "/server"});
    QVERIFY2(server.exitCode == 0, server.err.constData());
    serverRoot = QString::fromUtf8(server.out).trimmed();
    // A release whose installer rewrites the drive and then fails.
    const ToolRun failing = runTool(macsimPath(), {"release", work.path() + "/fails", "--version", "5.0.0",
                                                   "--steps", "1", "--step-ms", "0", "--exit-code", "252"});
    QVERIFY2(failing.exitCode == 0, failing.err.constData());
    const ToolRun failingServer =
        runTool(releaseServerPath(), {"start", work.path() + "/fails", work.path() + "/server-fails"});
    QVERIFY2(failingServer.exitCode == 0, failingServer.err.constData());
    failingServerRoot = QString::fromUtf8(failingServer.out).trimmed();
}

void TestOperatorWindows::cleanupTestCase()
{
    runTool(releaseServerPath(), {"stop", work.path() + "/server"});
    runTool(releaseServerPath(), {"stop", work.path() + "/server-fails"});
}

void TestOperatorWindows::lastMessage_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("fault");     // what goes wrong: "installer", "backup" or nothing
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("title");     // of the last message
    QTest::addColumn<QString>("lead");      // how its text begins
    QTest::addColumn<QStringList>("words"); // the release on the drive, where the data is, what to do next

    const QStringList update{"choose 0", "ok", "answer yes"};
    QTest::newRow("success") << "hfs-drive" << "" << update << 0 << window_titles::kUpdateComplete
                             << "The update is installed and your data is back on the drive."
                             << QStringList{"Release on the drive now: 5.0.0",
                                            "The drive is ready: eject it, then unplug it.",
                                            "your versions are kept in:\\n"
                                                                               + QString("HOME/TAVIK_IMAGER_BACKUP/VOQ"),
                                            "The log of this run is:\\nHOME/Desktop/TAVIKImagerUpdater_LOGS/"};
    // The installer rewrites the drive, then says it was not allowed to.
    QTest::newRow("installer failure")
        << "hfs-drive" << "installer" << update << 32 << window_titles::kUpdateFailed
        << "The update failed.\\n\\nThe installer was not allowed to write the drive"
        << QStringList{"The drive may be partly rewritten: the installer had begun to write it. It reads as the "
                       "release 5.0.0 now, but the installer did not finish",
                       "Your data is back on the drive. Your backup is kept in:\\nHOME/TAVIK_IMAGER_BACKUP/VOQ",
                       "What to do next: start the update again with this drive and, when the Mac asks, enter the "
                       "name and password of an administrator of this Mac.",
                       "For support: the installer said: Process returned exit code 252 \"Failure to authorize",
                       "The log of this run is:"};
    QTest::newRow("backup failure")
        << "hfs-drive" << "backup" << update << 32 << window_titles::kUpdateFailed
        << "The drive's data could not be backed up into HOME/TAVIK_IMAGER_BACKUP, so the drive was not changed."
        << QStringList{"Why: ", "rsync exited with code 24", "Release on the drive now: 4.2.0",
                       "What to do next: put right what is named above, then start the update again.",
                       "Details are in the log: HOME/Desktop/TAVIKImagerUpdater_LOGS/"};
    QTest::newRow("refusal") << "two-drives" << "" << QStringList{"choose 0", "ok", "answer no"} << 32
                             << window_titles::kDriveRefused << "More than one TAVIK drive is connected"
                             << QStringList{"Connect only the drive to update, then try again.",
                                            "Once that is done, press Look Again.", "nothing was written."};
}

void TestOperatorWindows::lastMessage()
{
    QFETCH(QString, scenario);
    QFETCH(QString, fault);
    QFETCH(QStringList, script);
    QFETCH(int, status);
    QFETCH(QString, title);
    QFETCH(QString, lead);
    QFETCH(QStringList, words);

    XServer x("1024x768");
    if (x.display.isEmpty())
        QSKIP("No X server (Xvfb) to give the application a screen of 1024 x 768");
    SimulatedMac mac(scenario);
    QVERIFY(mac.ready);
    if (fault == "backup")
        writeFile(mac.root + "/.macsim/rsync-fault", "24");
    AppOptions options;
    options.serverRoot = fault == "installer" ? failingServerRoot : serverRoot;
    x.use(&options);
    const AppRun run = runApplication(mac, script, options);
    const QString transcript = run.transcript.join('\n');
    QVERIFY2(run.finished, qPrintable(transcript));
    QCOMPARE(run.exitCode, status);

    // The last message: a box that closes the run, or the refusal's question.
    const bool refused = title == window_titles::kDriveRefused;
    const QStringList shown = run.transcript.filter(QRegularExpression(refused ? "^question: " : "^box: "));
    QVERIFY2(!shown.isEmpty(), qPrintable(transcript));
    // After an update the last message offers to eject the drive; the
    // ejection's outcome follows it.
    const bool updated = title == window_titles::kUpdateComplete;
    QString last = updated && shown.size() >= 2 ? shown.at(shown.size() - 2) : shown.last();
    last.replace(mac.home(), "HOME");
    if (updated) {
        QString missing;
        QVERIFY2(inOrder(run.transcript,
                         {"box: " + lead, "box-buttons: Eject | Don't Eject | default Eject",
                          "did: acknowledge (unscripted)",
                          "box: The drive \"TAVIK VOQ\", 64.0 GB, USB, Extreme SSD is ejected. It is safe to unplug "
                          "it now."},
                         &missing),
                 qPrintable("not seen: " + missing + "\n" + transcript));
        QVERIFY(shown.last().startsWith("box: The drive \"TAVIK VOQ\""));
        // The simulated Mac no longer lists the drive; plugged in again, it carries the update.
        QVERIFY(!QString::fromUtf8(mac.tool("mount").out).contains("TAVIK VOQ"));
        QVERIFY(mac.tool("diskutil", {"info", "disk4"}).exitCode != 0);
        QVERIFY(run.log.contains("The operator chose to eject the drive"));
        QVERIFY(run.log.contains("diskutil eject /dev/disk4: exit code 0"));
        QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
    }
    const QString fullTitle = window_titles::title(title.toUtf8().constData());
    if (refused) {
        QVERIFY2(last.startsWith("question: " + fullTitle + " | " + lead), qPrintable(last));
    } else {
        QVERIFY2(last.startsWith("box: " + lead), qPrintable(last));
        // Its window carries the title, and it is the last window shown.
        const QStringList windows = run.transcript.filter(QRegularExpression("^window: "));
        QVERIFY2(!windows.isEmpty() && windows.last().endsWith(" | " + fullTitle), qPrintable(transcript));
    }
    for (const QString &word : words)
        QVERIFY2(last.contains(word), qPrintable(word + "\n" + last));
    if (!refused) {
        // Told once: nothing before the last message (no box after the
        // installer while the data was not back yet), and a failure's
        // release is said in words, never as a bare line after it.
        QVERIFY2(!transcript.contains("Process succeeded"), qPrintable(transcript));
        QCOMPARE(shown.size(), updated ? 2 : 1);
        if (fault == "installer")
            QVERIFY2(!last.contains("Release on the drive now"), qPrintable(last));
        // No step's words stand under the last message.
        const QStringList statuses = run.transcript.filter(QRegularExpression("^status: "));
        QVERIFY2(!statuses.isEmpty() && statuses.last() == "status: ", qPrintable(transcript));
    }
    // The verdicts are kept for runs that were updates: success names no failure and the other way round.
    QCOMPARE(transcript.contains(window_titles::title(window_titles::kUpdateComplete)), title == window_titles::kUpdateComplete);
    QCOMPARE(transcript.contains(window_titles::title(window_titles::kUpdateFailed)), title == window_titles::kUpdateFailed);
    QVERIFY(run.transcript.filter(QRegularExpression("^placed: .* OUTSIDE ")).isEmpty());
    // The release the message names is the one the drive carries.
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    for (const QString &word : words)
        if (word.startsWith("Release on the drive now: "))
            QCOMPARE(release_versions::driveReleaseLine(release_versions::releaseOnDrive(mainVolume)), word);
    // Where nothing was installed, the operator's data is as it was.
    if (fault == "backup" || refused)
        QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("North field 7"));
}

void TestOperatorWindows::windowsOnSmallScreens_data()
{
    QTest::addColumn<QString>("screen");      // "offscreen" or the X server's size
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("driveAfter");  // "installed" or "untouched"
    QTest::addColumn<QStringList>("expected"); // transcript lines seen, in this order

    const QStringList update{"choose 0", "ok", "answer yes"};
    // Back at the chooser after the "no", the operator quits there.
    const QStringList returnOnQuestion{"choose 0", "ok", "await question", "key return", "cancel"};
    const QStringList enterOnQuestion{"choose 0", "ok", "await question", "key enter", "cancel"};
    const QStringList confirmation{"question: TAVIK Imager Updater \u2013 Confirm Update | The TAVIK drive",
                                   "buttons: Cancel | Erase and Update | default Cancel"};
    for (const QString &screen : {QStringLiteral("offscreen"), QStringLiteral("1024x768"),
                                  QStringLiteral("1280x800")}) {
        const QByteArray at = screen.toLatin1();
        QTest::newRow(at + ", whole update") << screen << "hfs-drive" << update << 0 << "installed"
                                             << (confirmation + QStringList{"placed: CommandDialog",
                                                                            "box: The update is installed"});
        QTest::newRow(at + ", Return on the confirmation")
            << screen << "hfs-drive" << returnOnQuestion << 0 << "untouched"
            << (confirmation + QStringList{"key: return", "did: cancel"});
        QTest::newRow(at + ", two drives refused")
            << screen << "two-drives" << QStringList{"choose 0", "ok", "answer no"} << 32 << "untouched"
            << QStringList{"| More than one TAVIK drive is connected"};
    }
    QTest::newRow("1024x768, Enter on the confirmation")
        << "1024x768" << "hfs-drive" << enterOnQuestion << 0 << "untouched" << (confirmation + QStringList{"key: enter", "did: cancel"});
}

void TestOperatorWindows::windowsOnSmallScreens()
{
    QFETCH(QString, screen);
    QFETCH(QString, scenario);
    QFETCH(QStringList, script);
    QFETCH(int, status);
    QFETCH(QString, driveAfter);
    QFETCH(QStringList, expected);

    std::unique_ptr<XServer> x;
    if (screen != QLatin1String("offscreen")) {
        x.reset(new XServer(screen));
        if (x->display.isEmpty())
            QSKIP("No X server (Xvfb) to give the application a screen of this size");
    }
    SimulatedMac mac(scenario);
    QVERIFY(mac.ready);
    AppOptions options;
    options.serverRoot = serverRoot;
    if (x)
        x->use(&options);
    InstallerHold hold(mac, 1);
    QVERIFY(hold.held);
    holdInstallerUntilItsWindowIsSeen(&options, &hold);
    const AppRun run = runApplication(mac, script, options);
    const QString transcript = run.transcript.join('\n');
    QVERIFY2(run.finished, qPrintable(transcript));
    QCOMPARE(run.exitCode, status);

    // Every window shown lay wholly inside the screen's available area.
    const QStringList places = run.transcript.filter(QRegularExpression("^placed: "));
    QVERIFY2(!places.isEmpty(), qPrintable(transcript));
    QVERIFY2(run.transcript.filter(QRegularExpression("^placed: .* OUTSIDE ")).isEmpty(), qPrintable(transcript));
    if (x)
        QVERIFY2(places.first().endsWith("available 0,0 " + screen), qPrintable(places.first()));
    QString missing;
    QVERIFY2(inOrder(run.transcript, expected, &missing), qPrintable("not seen: " + missing + "\n" + transcript));

    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    if (driveAfter == "installed") {
        QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0); // ejected at the end
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
    } else {
        // Return or Enter on the confirmation erased nothing and backed nothing up.
        QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("North field 7"));
        QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ"));
    }
}

// However the operator says no to the confirmation, the window goes back
// to its chooser with nothing written; a second choice then updates.
void TestOperatorWindows::noAtTheConfirmationReturnsToTheChooser_data()
{
    QTest::addColumn<QString>("no");     // the step that says no
    QTest::addColumn<QString>("logged"); // how the log names the answer
    QTest::newRow("Cancel") << "answer no" << "with Cancel";
    QTest::newRow("Escape") << "escape" << "with Escape";
    QTest::newRow("Return") << "key return" << "with Cancel";
}

void TestOperatorWindows::noAtTheConfirmationReturnsToTheChooser()
{
    QFETCH(QString, no);
    QFETCH(QString, logged);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    AppOptions options;
    options.serverRoot = serverRoot;
    const AppRun run = runApplication(
        mac, {"choose 0", "ok", "await question", no, "choose 0", "ok", "await question", "answer yes"}, options);
    const QString transcript = run.transcript.join('\n');
    QVERIFY2(run.finished, qPrintable(transcript));
    QCOMPARE(run.exitCode, 0);
    const QString confirm = "question: " + window_titles::title(window_titles::kConfirmUpdate);
    QCOMPARE(run.transcript.filter(confirm).size(), 2);
    // The status line was cleared under each question and at the chooser.
    int questions = 0;
    QString lastStatus;
    for (const QString &line : run.transcript) {
        if (line.startsWith("status: "))
            lastStatus = line;
        if (line.startsWith(confirm)) {
            ++questions;
            QVERIFY2(lastStatus == "status: ", qPrintable(lastStatus + "\n" + transcript));
        }
    }
    QCOMPARE(questions, 2);
    QVERIFY(run.log.contains("The operator answered \"Confirm Update\" " + logged.toUtf8()));
    QVERIFY(run.log.contains("The operator answered \"Confirm Update\" with Erase and Update"));
    QVERIFY(run.log.contains("The operator chose \"Online Update (requires an internet connection)\" and pressed OK"));
    // The last message ejected the drive: plugged in again, it carries the update.
    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
}

// The confirmation follows the drive watcher: a drive unplugged while it
// is open is said in the question, and a "yes" then writes nothing.
void TestOperatorWindows::confirmationFollowsTheDrive()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    AppOptions options;
    options.serverRoot = serverRoot;
    const AppRun run = runApplication(mac,
                                      {"choose 0", "ok", "await question", "run macsim unplug",
                                       "await text The drive asked about is not connected as it was", "answer yes",
                                       "acknowledge", "cancel"},
                                      options);
    const QString transcript = run.transcript.join('\n');
    QVERIFY2(run.finished, qPrintable(transcript));
    QCOMPARE(run.exitCode, 0);
    QString missing;
    QVERIFY2(inOrder(run.transcript,
                     {"question: " + window_titles::title(window_titles::kConfirmUpdate), "ran: macsim unplug",
                      // What the watcher saw in the drive's place (no drive, or a busy Mac's silent tools).
                      "The drive asked about is not connected as it was: now ",
                      "did: answer yes", "box: ", "did: cancel"},
                     &missing),
             qPrintable("not seen: " + missing + "\n" + transcript));
    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["site"].toString(), QString("North field 7"));
    QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ/Field Notes"));
}

void TestOperatorWindows::copyWindows_data()
{
    QTest::addColumn<QString>("screen");
    QTest::newRow("offscreen") << "offscreen";
    QTest::newRow("1024x768") << "1024x768";
}

// The backup's and the restore's copy windows: up for the whole copy (a
// slow disk keeps them up long enough to be seen), inside the screen,
// with the total of what each copies.
void TestOperatorWindows::copyWindows()
{
    QFETCH(QString, screen);
    std::unique_ptr<XServer> x;
    if (screen != QLatin1String("offscreen")) {
        x.reset(new XServer(screen));
        if (x->display.isEmpty())
            QSKIP("No X server (Xvfb) to give the application a screen of this size");
    }
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const CopyTotals totals = sampleReleaseCopyTotals(mac.volumes() + "/TAVIK VOQ");
    writeFile(mac.root + "/.macsim/rsync-delay", "1");
    AppOptions options;
    options.serverRoot = serverRoot;
    if (x)
        x->use(&options);
    InstallerHold hold(mac, 1);
    QVERIFY(hold.held);
    holdInstallerUntilItsWindowIsSeen(&options, &hold);
    const AppRun run = runApplication(mac, {"choose 0", "ok", "answer yes"}, options);
    const QString transcript = run.transcript.join('\n');
    QVERIFY2(run.finished, qPrintable(transcript));
    QCOMPARE(run.exitCode, 0);

    const QString backingUp = window_titles::compose(window_titles::kFallbackProduct, window_titles::kBackingUp);
    const QString restoring = window_titles::compose(window_titles::kFallbackProduct, window_titles::kRestoring);
    const QStringList expected{
        "window: copy_progress_dialog | " + backingUp,
        "copy: " + backingUp + " | 0 bytes of " + progress_text::bytes(totals.backup),
        "placed: CommandDialog",
        "window: copy_progress_dialog | " + restoring,
        "copy: " + restoring + " | 0 bytes of " + progress_text::bytes(totals.restore)};
    QString missing;
    QVERIFY2(inOrder(run.transcript, expected, &missing), qPrintable("not seen: " + missing + "\n" + transcript));
    const QStringList places = run.transcript.filter(QRegularExpression("^placed: copy_progress_dialog "));
    QVERIFY2(!places.isEmpty(), qPrintable(transcript));
    for (const QString &place : places) {
        QVERIFY2(place.contains(" inside available "), qPrintable(place));
        if (x)
            QVERIFY2(place.endsWith("available 0,0 " + screen), qPrintable(place));
    }
    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0); // ejected at the end
    QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
}

QTEST_GUILESS_MAIN(TestOperatorWindows)
#include "tst_operator_windows.moc"
