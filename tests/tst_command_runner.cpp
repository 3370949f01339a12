/*
 * Tests the command runner's entry points against the helper program tool_double, whose first
 * argument picks a behaviour: print, exit with a code, write to standard error, crash, sleep, hand
 * out output in steps, or read input. Each slot calls one entry point and checks either the
 * returned string or the fields of a CommandResult. Those checks cover trimmed output, the start,
 * finish and exit flags, kept error output, streamed pieces and time limits. Several tests set up
 * timers or queued calls before a run to show that the runner keeps the event loop turning while
 * it waits. Expected warnings are registered with ignoreMessage before the call that logs them, so
 * a test also fails if the runner stops logging them.
 */
#include "core/base/tavik_command_runner.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// The path is fixed at compile time from TAVIK_BINARY_DIR, so the helper must already be built
// into the tests folder of the build tree when these tests run.
const QString toolDouble = QStringLiteral(TAVIK_BINARY_DIR "/tests/tool_double");

} // namespace

class TestCommandRunner : public QObject
{
    Q_OBJECT

private slots:
    void output_data();
    void output();
    void outcome();
    void missingTool();
    void emptyProgramNameReturns();
    void crashingTool();
    void eventsDeliveredDuringTheWait();
    void nestedRunFromAnEvent();
    void streaming_data();
    void streaming();
    void streamingKeepsErrors_data();
    void streamingKeepsErrors();
    void streamingToolMissing();
    void timeLimit_data();
    void timeLimit();
    void errorsKeptOnlyWhenAsked();
    void toolReadingInputDoesNotHang();
};

void TestCommandRunner::output_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("result");
    // Escapes are passed as literal backslash text ("\\n"), and the expected column shows that the
    // tool turns them into bytes. Example: "disk4\\n" makes the tool print disk4 and a line break,
    // and trimming returns "disk4".
    QTest::newRow("trailing line break") << QStringList{"out", "disk4\\n"} << "disk4";
    QTest::newRow("only blanks and breaks") << QStringList{"out", "  \\n \\t\\n"} << "";
    QTest::newRow("nothing") << QStringList{"out", ""} << "";
    // Trimming touches only the ends. The leading blanks and the trailing "  \n" go, while the
    // inner breaks, the empty line and the two blanks before "second" stay.
    QTest::newRow("inner breaks kept") << QStringList{"out", "   first\\n  second\\n\\nthird  \\n"}
                                       << "first\n  second\n\nthird";
    // Output ends at the first NUL byte, so "after" never reaches the result.
    QTest::newRow("cut at a NUL byte") << QStringList{"out", "before\\0after"} << "before";
    // A non-zero exit does not clear the text: the plain-string helper still returns what the tool
    // printed.
    QTest::newRow("non-zero exit with output") << QStringList{"exit", "1", "text of a failure\\n"}
                                               << "text of a failure";
    // Only standard output is returned, so text written to standard error alone gives an empty
    // string.
    QTest::newRow("standard error only") << QStringList{"err", "only on stderr\\n"} << "";
    // Each argument reaches the tool as one unsplit value, an empty one included, and the "args"
    // mode echoes each argument inside brackets.
    QTest::newRow("blanks in an argument") << QStringList{"args", "/Volumes/TAVIK VOQ", "two  spaces", ""}
                                           << "[/Volumes/TAVIK VOQ]\n[two  spaces]\n[]";
    // The source bytes are UTF-8, and the result must hold é and the ellipsis character, so output
    // is decoded as UTF-8.
    QTest::newRow("utf-8 text") << QStringList{"out", "Caf\xc3\xa9 \xe2\x80\xa6\\n"} << "Caf\u00e9 \u2026";
}

void TestCommandRunner::output()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, result);
    QCOMPARE(tavik_command_runner::run_command_with_arguments(toolDouble, arguments), result);
}

void TestCommandRunner::outcome()
{
    // An exit code of 3 still counts as started and finished, but succeeded() is false and the
    // output is kept.
    const CommandResult failed = tavik_command_runner::run_command(toolDouble, {"exit", "3", "out"});
    QVERIFY(failed.started);
    QVERIFY(failed.finished);
    QCOMPARE(failed.exitCode, 3);
    QVERIFY(!failed.succeeded());
    QCOMPARE(failed.output, QString("out"));

    const CommandResult fine = tavik_command_runner::run_command(toolDouble, {"out", "ok"});
    QVERIFY(fine.succeeded());
}

void TestCommandRunner::missingTool()
{
    // Each failed start logs one warning, so an ignoreMessage is registered before each of the two
    // runs.
    QTest::ignoreMessage(QtWarningMsg, "Process error occurred: QProcess::FailedToStart");
    const CommandResult result =
        tavik_command_runner::run_command(QStringLiteral("no-such-tool-on-this-path"), {});
    QVERIFY(!result.started);
    QVERIFY(!result.finished);
    QCOMPARE(result.output, QString());
    QTest::ignoreMessage(QtWarningMsg, "Process error occurred: QProcess::FailedToStart");
    // The string helper reports a start failure only as an empty string.
    QCOMPARE(tavik_command_runner::run_command_without_arguments("/nonexistent/diskutil"), QString());
}

void TestCommandRunner::emptyProgramNameReturns()
{
    // The start fails before the wait begins; the wait must not begin at all.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // qFatal aborts the whole test binary, so a wait that never ends becomes a crash after ten
    // seconds instead of a hang.
    connect(&watchdog, &QTimer::timeout, [] { qFatal("the runner kept waiting for a tool that never started"); });
    watchdog.start(10000);
    QTest::ignoreMessage(QtWarningMsg, "Process error occurred: QProcess::FailedToStart");
    const CommandResult result = tavik_command_runner::run_command(QString(), {});
    watchdog.stop();
    QVERIFY(!result.started);
    QCOMPARE(result.output, QString());
}

void TestCommandRunner::crashingTool()
{
    QTest::ignoreMessage(QtWarningMsg, "Process error occurred: QProcess::Crashed");
    // The exit code in this message varies, so only the shape of the line is matched.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Process crashed with exit code: \\d+$"));
    const CommandResult result = tavik_command_runner::run_command(toolDouble, {"crash", "partial\\n"});
    QCOMPARE(result.exitStatus, QProcess::CrashExit);
    QVERIFY(result.started); // it ran, and crashed: not a start failure
    QVERIFY(!result.succeeded());
    // Output printed before the crash is still collected and trimmed.
    QCOMPARE(result.output, QString("partial"));
}

void TestCommandRunner::eventsDeliveredDuringTheWait()
{
    int ticks = 0;
    QTimer timer;
    // The 20 ms timer and the queued call fire only if the runner spins the event loop while it
    // waits. A blocking wait would leave ticks at 0 and queuedCallRan false.
    connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    bool queuedCallRan = false;
    QMetaObject::invokeMethod(this, [&] { queuedCallRan = true; }, Qt::QueuedConnection);
    QCOMPARE(tavik_command_runner::run_command_with_arguments(toolDouble, {"sleep", "400"}), QString("slept"));
    QVERIFY(queuedCallRan);
    // A 400 ms sleep allows about 20 ticks at 20 ms; requiring only 5 leaves room for slow
    // machines.
    QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
}

void TestCommandRunner::nestedRunFromAnEvent()
{
    // A handler that runs during the wait may itself run a tool.
    QString inner;
    // The shot fires 50 ms into the outer 300 ms sleep, so a second run starts inside the first
    // run's wait. It must return its own output without disturbing the outer run.
    QTimer::singleShot(50, [&] {
        inner = tavik_command_runner::run_command_with_arguments(toolDouble, {"out", "inner"});
    });
    QCOMPARE(tavik_command_runner::run_command_with_arguments(toolDouble, {"sleep", "300"}), QString("slept"));
    QCOMPARE(inner, QString("inner"));
}

void TestCommandRunner::streaming_data()
{
    QTest::addColumn<QString>("first");  // the tool's first piece; the second comes only once it is seen
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("streamed");
    // Streamed pieces are not trimmed: every line break and the carriage return must arrive
    // intact.
    QTest::newRow("two lines") << "sending incremental file list\\n" << "a.txt\\n" << "sending incremental file list\na.txt\n";
    QTest::newRow("a line cut in two") << "       1024 10%" << "   0.00kB/s    0:00:00\\r" << "       1024 10%   0.00kB/s    0:00:00\r";
    // The é is split between the pieces: the first piece ends in byte 0xC3 and the second starts
    // with 0xA9. The runner must hold the incomplete sequence until the rest comes.
    QTest::newRow("a character cut in two") << "Caf\\xc3" << "\\xa9.txt\\n" << "Caf\u00e9.txt\n";
}

void TestCommandRunner::streaming()
{
    // The tool prints its second piece only when the first has reached
    // the caller: output that waited for the tool's end would never come.
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, streamed);
    // The temporary folder supplies the "seen" file that the callback creates to signal that a
    // piece has arrived.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString seen = dir.filePath("seen");
    QStringList pieces;
    const CommandResult result = tavik_command_runner::run_command_streaming(
        toolDouble, {"handshake", seen, first, second}, [&](const QString &piece) {
            pieces << piece;
            // Creating the file releases the tool to print its second piece. A failed QVERIFY here
            // only records the failure and leaves the lambda.
            QFile mark(seen);
            QVERIFY(mark.open(QIODevice::WriteOnly));
        });
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.succeeded());
    // How the output splits into pieces depends on timing, so only a minimum of two pieces is
    // required and the joined text is compared.
    QVERIFY2(pieces.size() >= 2, qPrintable(pieces.join('|')));
    QCOMPARE(pieces.join(QString()), streamed);
    // Streamed text goes to the callback and never into result.output.
    QCOMPARE(result.output, QString());
}

void TestCommandRunner::streamingKeepsErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("streamed");
    QTest::addColumn<QString>("errors");
    QTest::addColumn<int>("status");
    // The "mixed" mode takes standard output, standard error and the exit code, in that order.
    // errorOutput comes back trimmed, so the complaint loses its line break.
    QTest::newRow("failure with a complaint") << QStringList{"mixed", "partial\\n", "rsync error: some files could not be transferred (code 23)\\n", "23"}
                                              << "partial\n" << "rsync error: some files could not be transferred (code 23)" << 23;
    QTest::newRow("success, nothing on stderr") << QStringList{"mixed", "done\\n", "", "0"} << "done\n" << "" << 0;
    QTest::newRow("nothing at all") << QStringList{"mixed", "", "", "0"} << "" << "" << 0;
}

void TestCommandRunner::streamingKeepsErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, streamed);
    QFETCH(QString, errors);
    QFETCH(int, status);
    QString all;
    const CommandResult result = tavik_command_runner::run_command_streaming(
        toolDouble, arguments, [&](const QString &piece) { all += piece; });
    QVERIFY(result.started);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, status);
    QCOMPARE(all, streamed);
    // Streaming keeps standard error without being asked.
    QCOMPARE(result.errorOutput, errors);
}

void TestCommandRunner::streamingToolMissing()
{
    QTest::ignoreMessage(QtWarningMsg, "Process error occurred: QProcess::FailedToStart");
    bool called = false;
    const CommandResult result = tavik_command_runner::run_command_streaming(
        QStringLiteral("no-such-tool-on-this-path"), {}, [&](const QString &) { called = true; });
    QVERIFY(!result.started);
    QVERIFY(!result.finished);
    QVERIFY(!result.succeeded());
    // The callback must never run when the tool did not start.
    QVERIFY(!called);
}

void TestCommandRunner::timeLimit_data()
{
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("timedOut");
    // A 200 ms limit expires during the 1500 ms sleep, while 20000 ms outlasts it.
    QTest::newRow("passes while the tool runs") << 200 << true;
    QTest::newRow("the tool ends first") << 20000 << false;
}

void TestCommandRunner::timeLimit()
{
    QFETCH(int, limitMs);
    QFETCH(bool, timedOut);
    if (timedOut)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Process timed out after"));
    const CommandResult result = tavik_command_runner::run_command(toolDouble, {"sleep", "1500"}, limitMs);
    QCOMPARE(result.timedOut, timedOut);
    QVERIFY(result.started);
    // A run cut off by the limit counts as started but not finished. The tool prints "slept" only
    // at its end, so a cut-off run has no output.
    QCOMPARE(result.finished, !timedOut);
    QCOMPARE(result.output, timedOut ? QString() : QString("slept"));
}

void TestCommandRunner::errorsKeptOnlyWhenAsked()
{
    const QStringList arguments{"mixed", "out\\n", "complaint\\n", "1"};
    QCOMPARE(tavik_command_runner::run_command_keeping_errors(toolDouble, arguments).errorOutput,
             QString("complaint"));
    // Plain run_command leaves errorOutput empty; only run_command_keeping_errors fills it.
    QCOMPARE(tavik_command_runner::run_command(toolDouble, arguments).errorOutput, QString());
}

void TestCommandRunner::toolReadingInputDoesNotHang()
{
    // The "stdin" mode reads standard input, so this call returns only if the tool's input ends
    // rather than staying open.
    QCOMPARE(tavik_command_runner::run_command_with_arguments(toolDouble, {"stdin"}), QString());
}

// QTEST_GUILESS_MAIN uses a QCoreApplication, so the runs have an event loop but no GUI.
QTEST_GUILESS_MAIN(TestCommandRunner)
#include "tst_command_runner.moc"
