// Telling a copy that macOS did not allow to read the drive from other copy
// errors, by what rsync printed; and the simulated Mac's rsync on a volume
// whose reads it denies.

#include "core/base/tavik_command_runner.h"
#include "core/custody/access_denied.h"
#include "core/custody/data_custody.h"
#include "sim/rsync_options.h"

#include <QtTest>

#include <cerrno>

class AccessDeniedTest : public QObject
{
    Q_OBJECT

private slots:
    void deniedPlace_data();
    void deniedPlace();
    void accessDeniedByMacOSNeedsAFailedRun_data();
    void accessDeniedByMacOSNeedsAFailedRun();
    void walk_data();
    void walk();
    void refusalDeniedPlace_data();
    void refusalDeniedPlace();
    void deniedText();
    void simulatedDenial_data();
    void simulatedDenial();
};

void AccessDeniedTest::deniedPlace_data()
{
    QTest::addColumn<QString>("errors");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("place"); // empty: no denial

    const QString end26 = "\nrsync error: some files could not be transferred (code 23) at "
                          "/BuildRoot/Library/Caches/com.apple.xbs/Sources/rsync/rsync-55/rsync/main.c(992) "
                          "[sender=2.6.9]";
    // rsync 2.6.9
    QTest::newRow("2.6.9: opendir of a folder")
        << "rsync: opendir \"/Volumes/TAVIK VOQ/Field Notes\" failed: Operation not permitted (1)" + end26 << 23
        << "/Volumes/TAVIK VOQ/Field Notes";
    QTest::newRow("2.6.9: opendir of the volume given with a slash")
        << "rsync: opendir \"/Volumes/TAVIK VOQ/.\" failed: Operation not permitted (1)" + end26 << 23
        << "/Volumes/TAVIK VOQ";
    QTest::newRow("2.6.9: a file that cannot be opened")
        << "rsync: send_files failed to open \"/Volumes/TAVIK VOQ/Field Notes/a.txt\": Operation not "
           "permitted (1)"
               + end26
        << 23 << "/Volumes/TAVIK VOQ/Field Notes/a.txt";
    QTest::newRow("2.6.9: after other lines, with CR LF")
        << "building file list ... \r\nrsync: opendir \"/Volumes/TAVIK VOQ/b\" failed: Operation not "
           "permitted (1)\r\n"
               + end26
        << 23 << "/Volumes/TAVIK VOQ/b";
    QTest::newRow("2.6.9: as the backup's refusal quotes it")
        << "rsync exited with code 23: rsync: opendir \"/Volumes/TAVIK VOQ/c\" failed: Operation not "
           "permitted (1)"
        << 23 << "/Volumes/TAVIK VOQ/c";
    // openrsync (macOS 15.4 and later)
    QTest::newRow("openrsync: unreadable folder")
        << "rsync: warning: /Volumes/TAVIK VOQ/Field Notes: unreadable directory: Operation not permitted" << 23
        << "/Volumes/TAVIK VOQ/Field Notes";
    QTest::newRow("openrsync: unreadable volume, named as openrsync")
        << "openrsync: warning: /Volumes/TAVIK VOQ/: unreadable directory: Operation not permitted" << 23
        << "/Volumes/TAVIK VOQ";
    QTest::newRow("openrsync: a file that cannot be opened")
        << "rsync: error: /Volumes/TAVIK VOQ/a.txt: open: Operation not permitted" << 23
        << "/Volumes/TAVIK VOQ/a.txt";
    // Lookalikes
    QTest::newRow("Permission denied (13)")
        << "rsync: opendir \"/Volumes/TAVIK VOQ/Field Notes\" failed: Permission denied (13)" + end26 << 23 << "";
    QTest::newRow("openrsync: Permission denied")
        << "rsync: warning: /Volumes/TAVIK VOQ/x: unreadable directory: Permission denied" << 23 << "";
    QTest::newRow("No space left on device")
        << "rsync: write failed on \"/Users/operator/TAVIK_IMAGER_BACKUP/VOQ/a.txt\": No space left on device "
           "(28)\nrsync error: error in file IO (code 11) at main.c(892) [receiver=2.6.9]"
        << 11 << "";
    QTest::newRow("a file named Operation not permitted")
        << "rsync: send_files failed to open \"/Volumes/TAVIK VOQ/Operation not permitted (1)\": Permission "
           "denied (13)"
               + end26
        << 23 << "";
    QTest::newRow("a file named like a denial line")
        << "rsync: opendir \"/Volumes/TAVIK VOQ/x\" failed: Operation not permitted (1)\": No such file or "
           "directory (2)"
        << 23 << "";
    QTest::newRow("openrsync: a file named Operation not permitted")
        << "rsync: error: /Volumes/TAVIK VOQ/Operation not permitted: open: No such file or directory" << 23 << "";
    QTest::newRow("openrsync: a file named like a denial line")
        << "rsync: error: /Volumes/TAVIK VOQ/x: open: Operation not permitted: open: No such file or directory"
        << 23 << "";
    QTest::newRow("writing the copy not permitted")
        << "rsync: mkstemp \"/Users/operator/TAVIK_IMAGER_BACKUP/VOQ/.a.txt.Xy12ab\" failed: Operation not "
           "permitted (1)"
               + end26
        << 23 << "";
    QTest::newRow("times of the copy not permitted")
        << "rsync: failed to set times on \"/Users/operator/TAVIK_IMAGER_BACKUP/VOQ/a\": Operation not "
           "permitted (1)"
        << 23 << "";
    QTest::newRow("the simulated fault") << "rsync error: simulated fault (code 23)" << 23 << "";
    QTest::newRow("nothing printed") << "" << 23 << "";
}

void AccessDeniedTest::deniedPlace()
{
    QFETCH(QString, errors);
    QFETCH(int, exitCode);
    QFETCH(QString, place);
    QCOMPARE(access_denied::deniedPlace(errors), place);

    CommandResult result;
    result.started = true;
    result.finished = true;
    result.exitCode = exitCode;
    result.errorOutput = errors;
    QCOMPARE(access_denied::accessDeniedByMacOS(result), !place.isEmpty());
    // The backup's refusal quotes rsync's output: it reads the same.
    QCOMPARE(access_denied::deniedPlace(data_custody::rsyncFailureText(result)), place);
}

// Only rsync's own failure counts: a run that succeeded, crashed, did
// not finish or never started is no denial, whatever it printed.
void AccessDeniedTest::accessDeniedByMacOSNeedsAFailedRun_data()
{
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("denied");
    QTest::newRow("exit code 23") << true << true << int(QProcess::NormalExit) << 23 << true;
    QTest::newRow("exit code 0") << true << true << int(QProcess::NormalExit) << 0 << false;
    QTest::newRow("crashed") << true << true << int(QProcess::CrashExit) << 23 << false;
    QTest::newRow("not finished") << true << false << int(QProcess::NormalExit) << 23 << false;
    QTest::newRow("not started") << false << false << int(QProcess::NormalExit) << 23 << false;
}

void AccessDeniedTest::accessDeniedByMacOSNeedsAFailedRun()
{
    QFETCH(bool, started);
    QFETCH(bool, finished);
    QFETCH(int, exitStatus);
    QFETCH(int, exitCode);
    QFETCH(bool, denied);
    CommandResult result;
    result.started = started;
    result.finished = finished;
    result.exitStatus = QProcess::ExitStatus(exitStatus);
    result.exitCode = exitCode;
    result.errorOutput = "rsync: opendir \"/Volumes/TAVIK VOQ/a\" failed: Operation not permitted (1)";
    QCOMPARE(access_denied::accessDeniedByMacOS(result), denied);
}

// The size walk before the copy keeps the first folder the system
// refused to open, and the backup's refusal names it.
void AccessDeniedTest::walk_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("kept");
    QTest::newRow("Operation not permitted (EPERM)") << EPERM << true;
    QTest::newRow("Permission denied (EACCES)") << EACCES << false;
    QTest::newRow("gone meanwhile (ENOENT)") << ENOENT << false;
    QTest::newRow("too many open files (EMFILE)") << EMFILE << false;
}

void AccessDeniedTest::walk()
{
    QFETCH(int, error);
    QFETCH(bool, kept);
    QByteArray denied;
    errno = error;
    access_denied::noteUnopenedFolder("/Volumes/TAVIK VOQ/Field Notes", &denied);
    QCOMPARE(denied, kept ? QByteArray("/Volumes/TAVIK VOQ/Field Notes") : QByteArray());
    // The first one stays.
    errno = error;
    access_denied::noteUnopenedFolder("/Volumes/TAVIK VOQ/Later", &denied);
    QCOMPARE(denied, kept ? QByteArray("/Volumes/TAVIK VOQ/Field Notes") : QByteArray());
    if (kept)
        QCOMPARE(access_denied::refusalDeniedPlace(access_denied::walkRefusal(denied)),
                 QString("/Volumes/TAVIK VOQ/Field Notes"));
}

void AccessDeniedTest::refusalDeniedPlace_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("place");
    QTest::newRow("the walk's") << access_denied::walkRefusal("/Volumes/TAVIK VOQ") << "/Volumes/TAVIK VOQ";
    QTest::newRow("rsync's")
        << "rsync exited with code 23: rsync: warning: /Volumes/TAVIK VOQ/: unreadable directory: Operation not "
           "permitted"
        << "/Volumes/TAVIK VOQ";
    QTest::newRow("the walk's words inside another refusal")
        << "the copy does not match the drive: the folder \"x\" could not be opened: Operation not permitted"
        << "";
    QTest::newRow("rsync's other error")
        << "rsync exited with code 23: rsync: opendir \"/Volumes/TAVIK VOQ/a\" failed: Permission denied (13)"
        << "";
    QTest::newRow("no room") << "100 bytes needed (and a margin of 5 per cent), 10 bytes free on the home "
                                "folder's volume"
                             << "";
}

void AccessDeniedTest::refusalDeniedPlace()
{
    QFETCH(QString, refusal);
    QFETCH(QString, place);
    QCOMPARE(access_denied::refusalDeniedPlace(refusal), place);
}

void AccessDeniedTest::deniedText()
{
    const QString text = access_denied::deniedText("/Volumes/TAVIK VOQ");
    QVERIFY(text.contains("macOS has not allowed TAVIK Imager Updater to read removable volumes"));
    QVERIFY(text.contains("\"/Volumes/TAVIK VOQ\": Operation not permitted"));
    QVERIFY(text.contains("Nothing was written to the drive"));
    QVERIFY(text.contains("System Settings › Privacy & Security › Files and Folders"));
    QVERIFY(text.contains("\"Removable Volumes\""));
    QVERIFY(text.contains("Full Disk Access"));
    QVERIFY(text.contains("then start the update again"));
}

// The simulated Mac's rsync prints what the Mac's prints, and the
// updater reads it as a denial, for each form.
void AccessDeniedTest::simulatedDenial_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("macos");
    QTest::addColumn<QString>("printed"); // empty: the copy is not denied
    const QString volume = "/sim/Volumes/TAVIK VOQ";
    QTest::newRow("backup, rsync 2.6.9")
        << QStringList{"-a", "--progress", volume + "/", "/home/op/TAVIK_IMAGER_BACKUP/VOQ"} << 12
        << "rsync: opendir \"/sim/Volumes/TAVIK VOQ/.\" failed: Operation not permitted (1)\n"
           "rsync error: some files could not be transferred (code 23) at "
           "/AppleInternal/Library/BuildRoots/rsync/rsync-55/rsync/main.c(992) [sender=2.6.9]\n";
    QTest::newRow("backup, openrsync")
        << QStringList{"-a", volume + "/", "/home/op/TAVIK_IMAGER_BACKUP/VOQ"} << 15
        << "rsync: warning: /sim/Volumes/TAVIK VOQ/: unreadable directory: Operation not permitted\n";
    QTest::newRow("a folder of the volume")
        << QStringList{"-a", volume + "/Field Notes", "/tmp/x"} << 12
        << "rsync: opendir \"/sim/Volumes/TAVIK VOQ/Field Notes\" failed: Operation not permitted (1)\n"
           "rsync error: some files could not be transferred (code 23) at "
           "/AppleInternal/Library/BuildRoots/rsync/rsync-55/rsync/main.c(992) [sender=2.6.9]\n";
    QTest::newRow("restore onto the volume") << QStringList{"-a", "/home/op/VOQ/", volume} << 15 << "";
    QTest::newRow("another volume with a like name")
        << QStringList{"-a", volume + " 1/", "/tmp/x"} << 15 << "";
    QTest::newRow("no destination") << QStringList{"-a", volume + "/"} << 15 << "";
}

void AccessDeniedTest::simulatedDenial()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, macos);
    QFETCH(QString, printed);
    const QString text = macsim::deniedReadError(arguments, "/sim/Volumes/TAVIK VOQ", macos);
    QCOMPARE(text, printed);
    CommandResult result;
    result.started = true;
    result.finished = true;
    result.exitCode = 23;
    result.errorOutput = text.trimmed();
    QCOMPARE(access_denied::accessDeniedByMacOS(result), !printed.isEmpty());
    QCOMPARE(macsim::deniedReadError(arguments, QString(), macos), QString());
}

QTEST_GUILESS_MAIN(AccessDeniedTest)
#include "tst_access_denied.moc"
