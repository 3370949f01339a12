// The installer's run without a window: the script runs once the last
// check says yes, its lines go to the log and to whoever watches, its end is
// read by the one table of exit codes.

#include "core/image/release_versions.h"
#include "core/install/installer_codes.h"
#include "core/install/installer_progress.h"
#include "core/install/installer_run.h"
#include "core/base/tavik_log.h"
#include "core/update/update_engine.h"
#include "helpers/recording_front_end.h"

#include "testsupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::writeFile;

namespace {

// Runs the script launcher100.sh in folder under /bin/sh as the engine runs
// an installer, watched by front; check is the last check before the start
// (yes unless given).
installer::Result runShown(RecordingFrontEnd &front, const QString &folder,
                           const installer::LastCheck &check = [](QString *) { return true; })
{
    // Uses a fresh engine for each run around the caller's recording front end, so a front end
    // made for one test records only that run. The job names /bin/sh as interpreter, the image
    // folder, the script and the destination disk4, which the log header line in
    // logKeepsTheInstallerOutput expects.
    update_flow::Engine engine(front);
    return engine.runInstaller(
        installer::scriptJob(QStringLiteral("/bin/sh"), folder, QStringLiteral("launcher100.sh"), QStringLiteral("disk4")),
        check);
}

// Reads the whole current log as bytes. If the file cannot be opened it returns an empty array, so
// each later contains() check fails instead of the test stopping. The path is the one prepared in
// initTestCase.
QByteArray readLog()
{
    QFile log(tavik_log::log_file_path());
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

} // namespace

// Each private slot is one test, and each slot ending in _data fills the rows for the test of the
// same name. Qt runs them in the order they are declared.
class TestInstallerRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exitCodeTexts_data();
    void exitCodeTexts();
    void logKeepsTheInstallerOutput();
    void startGuard_data();
    void startGuard();
    void logRecordsACrash();
    void installerSteps_data();
    void installerSteps();
    void linesReachTheObserver();
    void stopAskedAtTheLastCheck();

private:
    // Must outlive every test, because HOME points into it for the whole case and the log file is
    // kept under it.
    QTemporaryDir home;
};

void TestInstallerRun::initTestCase()
{
    QVERIFY(home.isValid());
    // HOME is set before prepare_log_file_path because the log folder is derived from HOME. The
    // log is then made inside the temporary home, as tst_log's Desktop test shows.
    qputenv("HOME", QFile::encodeName(home.path()));
    tavik_log::prepare_log_file_path();
}

void TestInstallerRun::exitCodeTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Codes without their own text share this message. Rows 1, 7, 127, 142, 144 and 250 sit just
    // beside the named codes, so they check that only 2–6, 143 and 251–255 get a specific text.
    const QString unknown = QStringLiteral("An unknown failure has occurred");
    QTest::newRow("1") << 1 << unknown;
    QTest::newRow("2") << 2 << "The command (with elevated privileges) returned a non-normal exit status";
    QTest::newRow("3") << 3 << "Failure related to calling the 'plutil' command to interpret plist content";
    QTest::newRow("4") << 4 << "Failure related to calling the 'jq' command to interpet json content";
    QTest::newRow("5") << 5 << "Failure related to determining the APFS physical store of a given disk";
    QTest::newRow("6") << 6 << "Failure related to locating the APFS volume with a given name";
    QTest::newRow("7") << 7 << unknown;
    QTest::newRow("127") << 127 << unknown;
    QTest::newRow("142") << 142 << unknown;
    QTest::newRow("143") << 143 << "Image-Restore received a SIGTERM signal and ended abruptly";
    QTest::newRow("144") << 144 << unknown;
    QTest::newRow("250") << 250 << unknown;
    QTest::newRow("251") << 251 << "Image-Restore was quit whilst performing an image restore operation";
    QTest::newRow("252") << 252 << "Failure to authorize Image-Restore to write to perform restore";
    QTest::newRow("253") << 253 << "Error from Image-Restore when unmounting source media volumes ";
    QTest::newRow("254") << 254 << "Error from Image-Restore when unmounting destination media volumes ";
    QTest::newRow("255") << 255 << "Error caught in passing arguments to Image-Restore";
}

void TestInstallerRun::exitCodeTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    // The comparison is exact, so any change of wording in the code table breaks the matching row.
    QCOMPARE(installer::describeExitCode(code), text);
}

// The transcript, the script's digest and the outcome stay in the log.
void TestInstallerRun::logKeepsTheInstallerOutput()
{
    QTemporaryDir image;
    const QString script = image.filePath(QStringLiteral("launcher100.sh"));
    // The script writes to both stdout and stderr, ends one line with CR LF, leaves the last line
    // unterminated and exits with 3. Each of these cases shows up as one expected log line below.
    writeFile(script, "echo 'line one'\nprintf 'carriage return\\r\\n'\necho 'line two' >&2\n"
                      "printf 'no newline at the end'\nexit 3\n");
    const testsupport::ToolRun sum = testsupport::runTool(QStringLiteral("sha256sum"), {script});
    // sha256sum prints the 64 hex digits of the digest first. The size check stops the test if the
    // tool's output is too short to hold a digest.
    const QByteArray digest = sum.out.left(64);
    QCOMPARE(digest.size(), 64);

    RecordingFrontEnd front;
    // The result is ignored here because only the log file is examined.
    runShown(front, image.path());

    const QByteArray text = readLog();
    // The CR has gone from the carriage-return line, the stderr line is logged like stdout, and
    // the unterminated last line still gets its line break. The final line gives exit code 3 with
    // its normal-exit status.
    for (const QByteArray &expected :
         {QByteArray("[TavikImagerUpdater::doImageRestore]:-- Installer " + script.toUtf8() + " sha256 " + digest
                     + ", destination disk4"),
          QByteArray("[TavikImagerUpdater::doImageRestore]:-- Installer: line one\n"),
          QByteArray("[TavikImagerUpdater::doImageRestore]:-- Installer: carriage return\n"),
          QByteArray("[TavikImagerUpdater::doImageRestore]:-- Installer: line two\n"),
          QByteArray("[TavikImagerUpdater::doImageRestore]:-- Installer: no newline at the end\n"),
          // The message's line breaks are escaped: the event stays one line.
          QByteArray("[TavikImagerUpdater::doImageRestore]:-- Installer ended with exit code 3 (normal exit): "
                     "Process returned exit code 3\\n\\n\"")})
        QVERIFY2(text.contains(expected), expected.constData());
}

// The last look at the drive decides whether the process starts at all.
void TestInstallerRun::startGuard_data()
{
    QTest::addColumn<bool>("same");
    QTest::newRow("the confirmed drive") << true;
    QTest::newRow("another drive") << false;
}

void TestInstallerRun::startGuard()
{
    QFETCH(bool, same);
    QTemporaryDir image;
    // The script creates ran in its working directory. The test looks for it in the image folder,
    // so the job is expected to run there.
    writeFile(image.filePath(QStringLiteral("launcher100.sh")), "touch ran\n");
    RecordingFrontEnd front;
    int asked = 0;
    testsupport::MessageCapture log;
    // The check may write a reason only when it refuses. result.refusal must then carry that
    // reason unchanged, and stay empty when the check says yes.
    const installer::Result result = runShown(front, image.path(), [&](QString *reason) {
        ++asked;
        if (!same)
            *reason = QStringLiteral("not the drive you confirmed");
        return same;
    });
    // The check is asked exactly once in both rows, with no second look before or after the start.
    QCOMPARE(asked, 1);
    QCOMPARE(result.started, same);
    QCOMPARE(QFileInfo::exists(image.filePath(QStringLiteral("ran"))), same);
    QCOMPARE(result.refusal, same ? QString() : QStringLiteral("not the drive you confirmed"));
    // Nothing shows a run that never started; one that started is shown to its end.
    QCOMPARE(front.installersStarted, same ? 1 : 0);
    QCOMPARE(front.installersEnded, same ? 1 : 0);
    QCOMPARE(log.containing("Installer not started: not the drive you confirmed").size(), same ? 0 : 1);
    // Matched by pattern because the milliseconds between the last look and the start differ from
    // run to run.
    QCOMPARE(log.messages.filter(QRegularExpression("Installer started [0-9]+ ms after the last look at the drive")).size(),
             same ? 1 : 0);
    QVERIFY(front.texts.isEmpty());
}

void TestInstallerRun::logRecordsACrash()
{
    QTemporaryDir image;
    // The shell kills itself ($$) with SIGKILL, so the process ends by signal without an exit
    // code. The log must call that a crash exit.
    writeFile(image.filePath(QStringLiteral("launcher100.sh")), "kill -KILL $$\n");
    RecordingFrontEnd front;
    runShown(front, image.path());
    QVERIFY(readLog().contains("(crash exit): Process terminated without an exit code\n"));
}

void TestInstallerRun::installerSteps_data()
{
    QTest::addColumn<QString>("line");
    // Rules the rows show: "step" is matched in either case and only as a whole word, with any run
    // of blanks between the parts. Numbers must be plain digits, not signed, not 11 digits long
    // and not spelled out. The step must lie from 1 to the total, the total must be above zero,
    // and when a line holds two matches the last one wins, so "step 1 of 4, step 2 of 4" gives 2
    // of 4.
    QTest::addColumn<int>("step"); // 0: no step reported
    QTest::addColumn<int>("total");
    QTest::newRow("sample installer") << "Restoring images to /dev/disk4: step 6 of 20" << 6 << 20;
    QTest::newRow("capital and extra blanks") << "Step  1   of 3" << 1 << 3;
    QTest::newRow("last step") << "step 20 of 20 done" << 20 << 20;
    QTest::newRow("two in a line: the last") << "step 1 of 4, step 2 of 4" << 2 << 4;
    QTest::newRow("beyond the total") << "step 21 of 20" << 0 << 0;
    QTest::newRow("step zero") << "step 0 of 20" << 0 << 0;
    QTest::newRow("total zero") << "step 0 of 0" << 0 << 0;
    QTest::newRow("part of a word") << "footstep 3 of 5" << 0 << 0;
    QTest::newRow("no numbers") << "step one of five" << 0 << 0;
    QTest::newRow("too many digits") << "step 1 of 12345678901" << 0 << 0;
    QTest::newRow("negative") << "step -1 of 5" << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("other output") << "Image-Restore 5.0.0: destination /dev/disk4" << 0 << 0;
}

void TestInstallerRun::installerSteps()
{
    QFETCH(QString, line);
    QFETCH(int, step);
    QFETCH(int, total);
    const std::optional<InstallerStep> parsed = parseInstallerStep(line);
    // A 0 in the step column stands for no step, so has_value must match step != 0.
    QCOMPARE(parsed.has_value(), step != 0);
    if (parsed)
        QCOMPARE(*parsed, (InstallerStep{step, total}));
}

// Each line the installer prints reaches whoever watches, in order, the
// last one without its line break too.
void TestInstallerRun::linesReachTheObserver()
{
    QTemporaryDir image;
    writeFile(image.filePath(QStringLiteral("launcher100.sh")),
              "echo one\necho two >&2\nprintf 'step 1 of 2\\r\\n'\nprintf 'last'\n");
    RecordingFrontEnd front;
    const installer::Result result = runShown(front, image.path());
    QVERIFY(result.started);
    QVERIFY(result.succeeded());
    // Counts one because exactly one printed line ("step 1 of 2") parses as a step.
    QCOMPARE(result.stepsStarted, 1);
    QCOMPARE(front.installersStarted, 1);
    QCOMPARE(front.installersEnded, 1);
    QCOMPARE(front.installerLines.size(), 4);
    QCOMPARE(front.installerLines.first(), QStringLiteral("one"));
    // Only the presence of the stderr line and the step line is checked, not their position among
    // the four.
    QVERIFY(front.installerLines.contains(QStringLiteral("two")));
    QVERIFY(front.installerLines.contains(QStringLiteral("step 1 of 2")));
    QCOMPARE(front.installerLines.last(), QStringLiteral("last"));
}

// A stop asked as the installer is about to start (at the last check, after
// the backup) is honoured: the installer never starts, the drive keeps its
// release, and the run ends as stopped with nothing written.
void TestInstallerRun::stopAskedAtTheLastCheck()
{
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    const QString release = mac.scratch() + QStringLiteral("/release");
    const testsupport::ToolRun built = testsupport::runTool(
        testsupport::macsimPath(), {QStringLiteral("release"), release, QStringLiteral("--version"),
                                    QStringLiteral("5.0.0"), QStringLiteral("--steps"), QStringLiteral("0")});
    QVERIFY2(built.exitCode == 0, built.err.constData());
    const QString mainVolume = mac.volumes() + QStringLiteral("/TAVIK VOQ");
    // Remembered so the end of the test can show that the drive's release did not change.
    const QString before = release_versions::releaseOnDrive(mainVolume);
    // Asks to stop once the update says the installer starts.
    class StopAtTheLastCheck : public RecordingFrontEnd
    {
    public:
        bool stopRequested() override
        {
            // Says stop only after the installing status has been shown. Earlier stop checks in
            // the update see no request, so the run reaches the installer's last check.
            return statuses.contains(QStringLiteral("Installing Update to Destination Media..."));
        }
    } front;
    // The image of unknown origin (its signed list lies elsewhere) is used,
    // and the update confirmed.
    front.answers = {true, true};
    update_flow::Engine engine(front);
    update_flow::Request request;
    request.offline = true;
    request.imagePath = release + QStringLiteral("/releases/TAVIK_Imager_5.0.0.dmg");
    const update_flow::Result result = engine.run(request);
    QCOMPARE(front.questions.size(), 2);
    QCOMPARE(front.installersStarted, 0);
    // A stop at the last check ends the run as Refused, with the summary naming the stop before
    // the installer started.
    QVERIFY2(result.kind == update_flow::Result::Kind::Refused, qPrintable(result.summary));
    QVERIFY2(result.summary.contains(QStringLiteral("stopped on request before the installer started")),
             qPrintable(result.summary));
    QCOMPARE(release_versions::releaseOnDrive(mainVolume), before);
    // The installer step is known, so the run reached it, yet it never started.
    QVERIFY(engine.lastRun().installer().known() && !engine.lastRun().installer()->started);
}

QTEST_GUILESS_MAIN(TestInstallerRun)
#include "tst_installer_run.moc"
