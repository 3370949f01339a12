/*
 * Tests the updater's logging end to end. It covers the header lines built from gathered facts,
 * how function signatures shrink to operation names, the tagged line format and its two time
 * stamps, and the escaping that keeps one event on one file line. It also covers how the log file
 * is made: under HOME's Desktop folder, private to the user, unique for runs in the same second,
 * never written through a link, and moved to a private sibling folder when the usual one is unfit.
 * All tests share one process-wide log path set by prepare_log_file_path, so each test that writes
 * prepares or clears the file first, and HOME must point at the temporary folder before any path
 * is prepared.
 */
#include "core/base/log_header.h"
#include "core/base/tavik_log.h"
#include "platform/systeminfo.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Global because a Qt message handler is a plain function with no context to carry the list.
QStringList capturedMessages;

void captureHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Only debug messages are kept, since debug_normal sends its line to Qt's debug output.
    if (type == QtDebugMsg)
        capturedMessages.append(message);
}

} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void header_data();
    void header();
    void systemVersionOfTheHost();
    void operationName_data();
    void operationName();
    void logLine_data();
    void logLine();
    void stampHasTheLogFormat();
    void logFilePathInDesktopFolder();
    void sameSecondRunsKeepTheirOwnLogs();
    void lineStamp_data();
    void lineStamp();
    void linesReachDebugOutputAndFile();
    void escapedForTheFile_data();
    void escapedForTheFile();
    void oneEventOneLine();
    void linkAtTheLogPathIsNotFollowed();
    void unusableLogFolderGivesAPrivateOne_data();
    void unusableLogFolderGivesAPrivateOne();

private:
    QTemporaryDir home;
};

void TestLog::initTestCase()
{
    QVERIFY(home.isValid());
    // No path is prepared here, because logFilePathInDesktopFolder checks that the log folder does
    // not exist yet. No earlier test may create it.
    qputenv("HOME", QFile::encodeName(home.path()));
}

void TestLog::header_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("key");
    QTest::addColumn<QStringList>("expected");
    // With a built-in key the header shows its first 16 hex digits, lowercased and followed by
    // "...", and says releases are verified.
    QTest::newRow("release build") << "5.0.1" << "https://releases.example" << true
                                   << QStringList{"Updater version: 5.0.1", "System version: macOS 15.7.9",
                                                  "Release server: https://releases.example",
                                                  "Publisher key: built in (releases are verified), key "
                                                  "fb82c793e0f04cbd...",
                                                  "Front end: tavik-update (command line)"};
    // A version of a single blank counts as none, and an empty server is shown as "none".
    QTest::newRow("no bundle, no key") << " " << "" << false
                                       << QStringList{"Updater version: unknown (the bundle names none)",
                                                      "System version: macOS 15.7.9", "Release server: none",
                                                      "Publisher key: none (releases cannot be verified)",
                                                      "Front end: tavik-update (command line)"};
}

void TestLog::header()
{
    QFETCH(QString, version);
    QFETCH(QString, server);
    QFETCH(bool, key);
    QFETCH(QStringList, expected);
    // The facts are filled by hand, not gathered, so the expected lines do not depend on the host.
    log_header::facts f;
    f.updaterVersion = version;
    f.systemVersion = "macOS 15.7.9";
    f.serverRoot = server;
    f.publisherKeyBuiltIn = key;
    f.publisherKey = key ? QByteArray("FB82C793E0F04CBD5DE2153A3868C0145E48E3803F9154771BD0DA04FEFFA0AE") : QByteArray();
    f.frontEnd = log_header::kCommandLine;
    QCOMPARE(log_header::lines(f), expected);
}

// This host is no Mac, and its log says so.
void TestLog::systemVersionOfTheHost()
{
    const QString version = system_info::systemVersion();
    QVERIFY(version.startsWith(QSysInfo::prettyProductName()));
    QVERIFY(version.endsWith("(this host's system, not a Mac's)"));
    // In the gathered header the system version is the second line, right after the updater
    // version.
    const QStringList lines = log_header::lines(log_header::gather(log_header::kWindow));
    QCOMPARE(lines.at(1), "System version: " + version);
}

void TestLog::operationName_data()
{
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("name");
    QTest::newRow("member with return type") << "void download_class::pub_start_download()"
                                             << "download_class::pub_start_download";
    QTest::newRow("static with arguments") << "static void tavik_static_functions::debug_normal(QString, QString)"
                                           << "tavik_static_functions::debug_normal";
    QTest::newRow("arguments with spaces and templates")
        << "QString FileHasher::computeHash(const QString &, std::function<void (qint64, qint64)>)"
        << "FileHasher::computeHash";
    QTest::newRow("constructor") << "MainWindow::MainWindow(QWidget *)" << "MainWindow::MainWindow";
    QTest::newRow("pointer return type") << "QWidget *A::b(int)" << "A::b";
    QTest::newRow("no parameter list, no spaces") << "A::b" << "A::b";
    QTest::newRow("surrounding blanks") << "  void A::b()  " << "A::b";
    QTest::newRow("empty") << "" << "";
}

void TestLog::operationName()
{
    QFETCH(QString, signature);
    QFETCH(QString, name);
    QCOMPARE(tavik_log::operation_name(signature), name);
}

void TestLog::logLine_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("line");
    const QString tag = "[TAVIK Imager Updater][2025-Mar-07T14-05-09]";
    QTest::newRow("normal") << "Starts" << "void download_class::pub_set_download_link(QString)"
                            << tag + "[download_class::pub_set_download_link]:-- Starts";
    // A message that is empty or only blanks gives the tag followed by the whole signature, with
    // no brackets. A message with content is kept as given, including padding and line breaks.
    QTest::newRow("blank message keeps whole signature")
        << "" << "bool download_class::pub_hash_local_file()" << tag + "bool download_class::pub_hash_local_file()";
    QTest::newRow("message of blanks") << "   \n " << "void A::b()" << tag + "void A::b()";
    QTest::newRow("blanks around message kept") << "  padded  " << "void A::b()" << tag + "[A::b]:--   padded  ";
    QTest::newRow("line break kept") << "Download File Path: /x\n" << "void A::b()"
                                     << tag + "[A::b]:-- Download File Path: /x\n";
    // An empty signature still gives the bracket pair, as "[]".
    QTest::newRow("empty signature") << "Starts" << "" << tag + "[]:-- Starts";
}

void TestLog::logLine()
{
    QFETCH(QString, message);
    QFETCH(QString, signature);
    QFETCH(QString, line);
    // The stamp is passed in, so the expected line is fixed.
    QCOMPARE(tavik_log::format_log_line(message, signature, "2025-Mar-07T14-05-09"), line);
}

void TestLog::stampHasTheLogFormat()
{
    // The run stamp uses hyphens instead of colons between hour, minute and second, and a month
    // token (MMM, as the path test parses it). This keeps it usable inside a file name.
    const QRegularExpression form("^\\d{4}-\\S+-\\d{2}T\\d{2}-\\d{2}-\\d{2}$");
    QVERIFY2(form.match(tavik_log::time_stamp()).hasMatch(),
             qPrintable(tavik_log::time_stamp()));
}

void TestLog::logFilePathInDesktopFolder()
{
    const QString folder = home.path() + "/Desktop/TAVIKImagerUpdater_LOGS/";
    // Relies on being the first test to prepare a path under this HOME.
    QVERIFY(!QFileInfo::exists(folder));
    tavik_log::prepare_log_file_path();
    QVERIFY(QFileInfo(folder).isDir());
    const QString path = tavik_log::log_file_path();
    QVERIFY2(path.startsWith(folder), qPrintable(path));
    QVERIFY(path.endsWith("_Updater.log"));
    const QString stamp = path.mid(folder.size()).chopped(QString("_Updater.log").size());
    // The part between the folder and the "_Updater.log" suffix must parse with the run stamp's
    // format.
    QCOMPARE(QDateTime::fromString(stamp, "yyyy-MMM-ddThh-mm-ss").isValid(), true);
    // The file is made at once, empty and this user's only: a run started
    // in the same second sees it taken.
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(QFileInfo(path).size(), qint64(0));
    // 0x0077 covers Qt's group and other permission bits, so zero means only the owner has access.
    QCOMPARE(int(QFileInfo(path).permissions() & 0x0077), 0);
    // The usual folder: the operator is told the path alone.
    QCOMPARE(tavik_log::log_file_description(), path);
}

// Two runs started in one second each write a log of their own, side by
// side in the usual folder.
void TestLog::sameSecondRunsKeepTheirOwnLogs()
{
    tavik_log::prepare_log_file_path();
    const QString first = tavik_log::log_file_path();
    tavik_log::debug_normal("the first run", "void A::b()");
    tavik_log::prepare_log_file_path();
    const QString second = tavik_log::log_file_path();
    QVERIFY(second != first);
    QCOMPARE(QFileInfo(second).path(), QFileInfo(first).path());
    QCOMPARE(tavik_log::log_file_description(), second);
    const QString stamp = QFileInfo(first).fileName().chopped(QString("_Updater.log").size());
    // The clock may tick between the two calls and give a new stamp. The "-2" suffix is required
    // only when both runs got the same second.
    if (QFileInfo(second).fileName().startsWith(stamp))
        QCOMPARE(QFileInfo(second).fileName(), stamp + "-2_Updater.log");
    // Once a new path is prepared, writes go only to the new file, so the first log holds the
    // first line alone.
    tavik_log::debug_normal("the second run", "void A::b()");
    QFile file(first);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray firstLog = file.readAll();
    QVERIFY(firstLog.contains("the first run"));
    QVERIFY(!firstLog.contains("the second run"));
}

void TestLog::lineStamp_data()
{
    QTest::addColumn<QDateTime>("moment");
    QTest::addColumn<QString>("stamp");
    QTest::newRow("east of UTC") << QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9, 42), Qt::OffsetFromUTC, 3600)
                                 << "2025-03-07T14:05:09.042+01:00";
    QTest::newRow("west of UTC, half hours")
        << QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999), Qt::OffsetFromUTC, -(5 * 3600 + 1800))
        << "2025-12-31T23:59:59.999-05:30";
    QTest::newRow("UTC") << QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC) << "2026-01-02T03:04:05.006+00:00";
}

void TestLog::lineStamp()
{
    QFETCH(QDateTime, moment);
    QFETCH(QString, stamp);
    QCOMPARE(tavik_log::line_time_stamp(moment), stamp);
    // The overload without an argument uses the current moment and must match the same form.
    const QRegularExpression form("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}[+-]\\d{2}:\\d{2}$");
    QVERIFY2(form.match(tavik_log::line_time_stamp()).hasMatch(),
             qPrintable(tavik_log::line_time_stamp()));
}

void TestLog::linesReachDebugOutputAndFile()
{
    tavik_log::prepare_log_file_path();
    const QString path = tavik_log::log_file_path();
    // Removed so that the file holds only the three lines below; the first write makes it again.
    QFile::remove(path);

    capturedMessages.clear();
    // The capture handler is active only around the three calls and the previous one is put back
    // right after, so other output is not collected.
    QtMessageHandler previous = qInstallMessageHandler(captureHandler);
    tavik_log::debug_normal("Starts", "void download_class::pub_start_download()");
    tavik_log::debug_normal("", "bool download_class::pub_hash_local_file()");
    tavik_log::debug_normal("Ends", "void download_class::pub_start_download()");
    qInstallMessageHandler(previous);

    QCOMPARE(capturedMessages.size(), 3);
    QVERIFY(capturedMessages.at(0).endsWith("[download_class::pub_start_download]:-- Starts\""));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList fileLines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(fileLines.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Qt's debug output shows the line in quotes; the file holds it bare.
        QCOMPARE("\"" + fileLines.at(i) + "\"", capturedMessages.at(i));
    }
    // The empty message gives a line ending in the bare signature, right after the stamp's closing
    // bracket.
    QVERIFY(fileLines.at(1).endsWith("]bool download_class::pub_hash_local_file()"));
}

void TestLog::escapedForTheFile_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "Drive /dev/disk4 (15 GB, USB)" << "Drive /dev/disk4 (15 GB, USB)";
    QTest::newRow("line break from a manifest")
        << "Download link: http://x/a.dmg\n[TAVIK Imager Updater][2026][x]:-- forged"
        << "Download link: http://x/a.dmg\\n[TAVIK Imager Updater][2026][x]:-- forged";
    QTest::newRow("carriage return and tab") << "a\rb\tc" << "a\\rb\\tc";
    QTest::newRow("escape sequence and NUL") << QString("a\x1b[2J") + QChar(0) + "b" << "a\\u001b[2J\\u0000b";
    // A backslash is doubled, so a literal backslash followed by n stays distinct from an escaped
    // line break.
    QTest::newRow("backslash kept apart from escapes") << "C:\\n" << "C:\\\\n";
    QTest::newRow("DEL, C1 control and line separator")
        << QString("a") + QChar(0x7f) + QChar(0x85) + QChar(0x2028) << "a\\u007f\\u0085\\u2028";
    // Letters beyond ASCII are not escaped.
    QTest::newRow("other letters kept") << QString::fromUtf8("Feldnotizen ÄÖÜ é 測") << QString::fromUtf8("Feldnotizen ÄÖÜ é 測");
}

void TestLog::escapedForTheFile()
{
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(tavik_log::escape_for_log_file(text), line);
}

void TestLog::oneEventOneLine()
{
    tavik_log::prepare_log_file_path();
    const QString path = tavik_log::log_file_path();
    QFile::remove(path);
    // All three kinds of break are escaped, so the event takes exactly one line of the file.
    tavik_log::debug_normal("first\nsecond\rthird", "void A::b()");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 2); // one line and the empty rest after its break
    QVERIFY(lines.at(0).endsWith("[A::b]:-- first\\nsecond\\rthird"));
}

void TestLog::linkAtTheLogPathIsNotFollowed()
{
    // Another program of the operator's, or a race, put a link where the
    // log is to be: the line does not reach the link's target.
    tavik_log::prepare_log_file_path();
    const QString path = tavik_log::log_file_path();
    QFile::remove(path);
    const QString target = home.path() + "/precious.txt";
    QFile precious(target);
    QVERIFY(precious.open(QIODevice::WriteOnly));
    precious.write("keep me\n");
    precious.close();
    // The link is put exactly where the next write goes.
    QVERIFY(QFile::link(target, path));
    tavik_log::debug_normal("Starts", "void A::b()");
    // The target still holds only its 8 bytes, "keep me\n".
    QCOMPARE(QFile(target).size(), qint64(8));
    // The link itself is left in place rather than replaced by a new file. It is removed
    // afterwards so later tests find the path clear.
    QVERIFY(QFileInfo(path).isSymLink());
    QFile::remove(path);
}

void TestLog::unusableLogFolderGivesAPrivateOne_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // kind says how the usual folder is spoiled, and reason is the start of the explanation the
    // description must give.
    QTest::newRow("belongs to another user") << "nobody" << "it belongs to another user";
    QTest::newRow("others may write to it") << "open" << "other users may write to it";
    QTest::newRow("a link to elsewhere") << "link" << "it is a link";
    QTest::newRow("something already at the log's path") << "taken" << "something is already at ";
}

void TestLog::unusableLogFolderGivesAPrivateOne()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    if (kind == "nobody" && ::geteuid() != 0)
        QSKIP("making a folder belong to nobody needs root");
    QTemporaryDir otherHome;
    // HOME is switched for this row only and restored at the end, so the usual folder lies inside
    // otherHome.
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(otherHome.path()));
    const QString usual = otherHome.path() + "/Desktop/TAVIKImagerUpdater_LOGS";
    QVERIFY(QDir().mkpath(otherHome.path() + "/Desktop"));
    if (kind == "link") {
        QVERIFY(QDir().mkpath(otherHome.path() + "/elsewhere"));
        // The usual folder's name is made a link to another folder.
        QVERIFY(QFile::link(otherHome.path() + "/elsewhere", usual));
    } else {
        QVERIFY(QDir().mkpath(usual));
    }
    if (kind == "nobody")
        QCOMPARE(::chown(QFile::encodeName(usual).constData(), 65534, 65534), 0);
    if (kind == "open")
        QCOMPARE(::chmod(QFile::encodeName(usual).constData(), 0777), 0);
    if (kind == "taken") {
        // Every name of the next few seconds is taken by a link.
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < 5; ++i)
            QVERIFY(QFile::link(otherHome.path() + "/elsewhere-file",
                                usual + "/" + now.addSecs(i).toString("yyyy-MMM-ddThh-mm-ss") + "_Updater.log"));
    }
    tavik_log::prepare_log_file_path();
    const QString path = tavik_log::log_file_path();
    const QString folder = QFileInfo(path).path();
    // The fallback folder is named after the usual one with a "-" suffix and must be private to
    // the owner.
    QVERIFY2(folder.startsWith(usual + "-"), qPrintable(path));
    QCOMPARE(int(QFileInfo(folder).permissions() & 0x0077), 0);
    const QString description = tavik_log::log_file_description();
    // The description gives the path, then on a new line which usual folder could not be used and
    // why.
    QVERIFY2(description.startsWith(path + "\n(the usual log folder " + usual + " could not be used (" + reason),
             qPrintable(description));
    // The first line of the log says so too.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The log's own first line carries the same note.
    QVERIFY(file.readLine().contains("could not be used"));
    QVERIFY(!QFileInfo::exists(otherHome.path() + "/elsewhere-file"));
    qputenv("HOME", savedHome);
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
