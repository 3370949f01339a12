/*
 * Tests for the tavik_cleanup removal helpers, using a temporary folder as HOME so that
 * HOME/TAVIK_IMAGER_BACKUP is a scratch area with a sibling Documents folder standing in for data
 * that must survive. Each test function builds a small tree of files, folders and symbolic links,
 * calls one helper, and then checks both the return value and what is left on disk. Data-driven
 * functions pair a _data table with a checking body, and init clears both folders before every row
 * so rows never see each other's leftovers.
 */
#include "core/base/tavik_cleanup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "testsupport.h"

#include <fcntl.h>
#include <unistd.h>

using testsupport::writeFile;

namespace {

// Counts every message seen by the handler installed in refusedRemovalIsSilent; it is a global
// because qInstallMessageHandler takes a plain function pointer, so the lambda cannot capture a
// local.
int messageCount = 0;

// Returns an empty array when the file cannot be opened, so a deleted or unreadable file fails a
// comparison against its expected content instead of crashing the test.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestCleanup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void pathGuard_data();
    void pathGuard();
    void emptiesTreeButNotWhatLinksPointAt();
    void backupFolderThatIsALinkIsNotEntered();
    void refusedPathsAreLeftAlone_data();
    void refusedPathsAreLeftAlone();
    void removeOneEntry_data();
    void removeOneEntry();
    void refusedRemovalIsSilent();
    void removeBackupFolder_data();
    void removeBackupFolder();
    void removeRegularFileAt_data();
    void removeRegularFileAt();
    void holdsFiles_data();
    void holdsFiles();

private:
    // Folder beside the backup folder that links point into; every test that touches it checks its
    // files are still intact.
    QString outside() const { return home.path() + "/Documents"; }

    // Deleted with the test object, taking everything the tests created with it.
    QTemporaryDir home;
    QString backup;
};

void TestCleanup::initTestCase()
{
    QVERIFY(home.isValid());
    // HOME is replaced before any test runs, and pathGuard expects the backup folder under this
    // temporary home to be accepted, so all rows here depend on this order.
    qputenv("HOME", QFile::encodeName(home.path()));
    backup = home.path() + "/TAVIK_IMAGER_BACKUP";
}

void TestCleanup::init()
{
    // Runs before every test function and before each data row, so a tree left by one row cannot
    // change the next row's result.
    QDir(backup).removeRecursively();
    QDir(outside()).removeRecursively();
}

void TestCleanup::pathGuard_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    const QString h = home.path();
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blanks") << "   " << false;
    QTest::newRow("root") << "/" << false;
    QTest::newRow("the backup folder") << h + "/TAVIK_IMAGER_BACKUP" << true;
    QTest::newRow("the backup folder with a slash") << h + "/TAVIK_IMAGER_BACKUP/" << true;
    QTest::newRow("under it") << h + "/TAVIK_IMAGER_BACKUP/voq/file.txt" << true;
    // The dot segments resolve to a folder still below the backup folder, so the row is accepted;
    // the next two rows resolve above it and are refused.
    QTest::newRow("dot segments staying inside") << h + "/TAVIK_IMAGER_BACKUP/./voq/../voq" << true;
    QTest::newRow("dot-dot escape") << h + "/TAVIK_IMAGER_BACKUP/../Documents" << false;
    QTest::newRow("deep escape") << h + "/TAVIK_IMAGER_BACKUP/voq/../../.." << false;
    // A plain string-prefix check would accept this name, so the expected refusal requires a match
    // on a whole path component.
    QTest::newRow("sibling with the same prefix") << h + "/TAVIK_IMAGER_BACKUP_old" << false;
    QTest::newRow("other folder of home") << h + "/Documents" << false;
    QTest::newRow("home itself") << h << false;
    QTest::newRow("relative") << "TAVIK_IMAGER_BACKUP" << false;
    // The leading blank is not trimmed away, so this counts as a path that does not start at the
    // root and is refused.
    QTest::newRow("leading blank") << " " + h + "/TAVIK_IMAGER_BACKUP" << false;
}

void TestCleanup::pathGuard()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(tavik_cleanup::is_removal_path_safe(path), safe);
}

void TestCleanup::emptiesTreeButNotWhatLinksPointAt()
{
    writeFile(backup + "/voq/TAVIK_VOQ_Configurations/settings.json");
    writeFile(backup + "/voq/.hidden");
    writeFile(backup + "/voq/deep/er/still/file.bin");
    writeFile(backup + "/.DS_Store");
    QDir().mkpath(backup + "/voq/empty folder");
    writeFile(outside() + "/precious.txt", "keep me");
    writeFile(outside() + "/sub/also.txt", "keep me too");
    // One link to a folder, one to a file and one dangling link; blanking must delete the links
    // themselves without following them into outside().
    QVERIFY(QFile::link(outside(), backup + "/voq/link-to-outside"));
    QVERIFY(QFile::link(outside() + "/precious.txt", backup + "/file-link"));
    QVERIFY(QFile::link(home.path() + "/nowhere", backup + "/dangling"));

    tavik_cleanup::do_directory_blank_completely(backup, "MainWindow::MainWindow(QWidget *)");

    // The backup folder itself survives as an empty directory; only its contents are removed,
    // hidden and system entries included.
    QVERIFY(QFileInfo(backup).isDir());
    QCOMPARE(QDir(backup).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    QFile precious(outside() + "/precious.txt");
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("keep me"));
    QVERIFY(QFileInfo::exists(outside() + "/sub/also.txt"));

    // Once emptied, the folder passes the empty-folder rule and can be removed.
    QVERIFY(tavik_cleanup::remove_safely_blank_dir_OR_file(backup, "caller"));
    QVERIFY(!QFileInfo::exists(backup));
}

void TestCleanup::backupFolderThatIsALinkIsNotEntered()
{
    writeFile(outside() + "/precious.txt");
    // The backup folder is itself a link to outside(), so blanking it must not walk into the
    // folder it points at.
    QVERIFY(QFile::link(outside(), backup));
    tavik_cleanup::do_directory_blank_completely(backup, "caller");
    QVERIFY(QFileInfo::exists(outside() + "/precious.txt"));
    // Removing it removes the link only.
    QVERIFY(tavik_cleanup::remove_safely_blank_dir_OR_file(backup, "caller"));
    // The link is gone and, per the next check, its target is not.
    QVERIFY(!QFileInfo(backup).isSymLink());
    QVERIFY(QFileInfo::exists(outside() + "/precious.txt"));
}

void TestCleanup::refusedPathsAreLeftAlone_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("dot-dot escape") << "TAVIK_IMAGER_BACKUP/../Documents";
    QTest::newRow("sibling") << "TAVIK_IMAGER_BACKUP_old";
}

void TestCleanup::refusedPathsAreLeftAlone()
{
    QFETCH(QString, relative);
    // cleanPath gives the real location on disk; the helpers receive the uncleaned path and must
    // refuse it.
    const QString target = QDir::cleanPath(home.path() + "/" + relative);
    writeFile(target + "/file.txt");
    QDir().mkpath(backup);
    tavik_cleanup::do_directory_blank_completely(home.path() + "/" + relative, "caller");
    QVERIFY(!tavik_cleanup::remove_safely_blank_dir_OR_file(home.path() + "/" + relative + "/file.txt", "caller"));
    QVERIFY(QFileInfo::exists(target + "/file.txt"));
    // Needed because init clears only the backup and outside folders, so the _old sibling would
    // otherwise outlive this test.
    QDir(target).removeRecursively();
}

void TestCleanup::removeOneEntry_data()
{
    // result is the return value, remains is whether anything exists at the path afterwards, and
    // logged is whether the does-not-exist debug line is expected.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("remains");
    QTest::addColumn<bool>("logged");
    QTest::newRow("file") << "file" << true << false << false;
    QTest::newRow("empty folder") << "empty-dir" << true << false << false;
    // A folder with any entry is kept and reported as a failure, even when that entry is a hidden
    // file.
    QTest::newRow("folder with a visible entry") << "full-dir" << false << true << false;
    QTest::newRow("folder with only a hidden entry") << "hidden-dir" << false << true << false;
    QTest::newRow("missing") << "missing" << false << false << true;
}

void TestCleanup::removeOneEntry()
{
    QFETCH(QString, setup);
    QFETCH(bool, result);
    QFETCH(bool, remains);
    QFETCH(bool, logged);
    const QString path = backup + "/entry";
    QDir().mkpath(backup);
    if (setup == "file")
        writeFile(path);
    else if (setup == "empty-dir")
        QDir().mkpath(path);
    else if (setup == "full-dir")
        writeFile(path + "/visible.txt");
    else if (setup == "hidden-dir")
        writeFile(path + "/.hidden");

    if (logged) {
        // QtTest fails the test if this message is not seen, and the path is escaped because
        // temporary paths can hold regex metacharacters such as dots.
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression("\\[tavik_static_functions::remove_safely_blank_dir_OR_file\\]:--  "
                                                "do not take tension return FALSE file does not exist : "
                                                + QRegularExpression::escape(path)));
    }
    QCOMPARE(tavik_cleanup::remove_safely_blank_dir_OR_file(path, "caller"), result);
    QCOMPARE(QFileInfo::exists(path), remains);
}

void TestCleanup::refusedRemovalIsSilent()
{
    // A refused path is neither touched nor logged, even when nothing exists there.
    messageCount = 0;
    // Counts messages of every type while the three refused calls run; the old handler is restored
    // before the checks so later output is not swallowed.
    QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &) { ++messageCount; });
    const bool empty = tavik_cleanup::remove_safely_blank_dir_OR_file("", "caller");
    const bool root = tavik_cleanup::remove_safely_blank_dir_OR_file("/", "caller");
    // Unlike the missing row of removeOneEntry, this path lies outside the backup folder, so it is
    // refused before any existence check and no message is written.
    const bool missing = tavik_cleanup::remove_safely_blank_dir_OR_file(home.path() + "/Missing", "caller");
    qInstallMessageHandler(previous);
    QVERIFY(!empty);
    QVERIFY(!root);
    QVERIFY(!missing);
    QCOMPARE(messageCount, 0);
}

void TestCleanup::removeBackupFolder_data()
{
    QTest::addColumn<QString>("setup");
    // Only a folder sitting directly inside the backup folder is expected to be removed.
    QTest::addColumn<QString>("path"); // relative to home
    QTest::addColumn<bool>("removed");
    QTest::newRow("a backup directly inside") << "" << "TAVIK_IMAGER_BACKUP/VOQ" << true;
    QTest::newRow("a dated backup") << "" << "TAVIK_IMAGER_BACKUP/VOQ-20261212-223000" << true;
    QTest::newRow("the backup folder itself") << "" << "TAVIK_IMAGER_BACKUP" << false;
    QTest::newRow("a folder deeper down") << "" << "TAVIK_IMAGER_BACKUP/VOQ/Field Notes" << false;
    QTest::newRow("outside the backup folder") << "" << "Documents/VOQ" << false;
    // Unlike pathGuard, which accepts dot segments that stay inside, this helper refuses the path
    // even though it cleans to an accepted one.
    QTest::newRow("dot-dot back inside") << "" << "TAVIK_IMAGER_BACKUP/VOQ/../VOQ" << false;
    QTest::newRow("dot-dot out of it") << "" << "TAVIK_IMAGER_BACKUP/../Outside" << false;
    QTest::newRow("a link to a folder outside") << "link" << "TAVIK_IMAGER_BACKUP/VOQ" << false;
    QTest::newRow("inside a backup folder that is a link") << "backup link" << "TAVIK_IMAGER_BACKUP/VOQ" << false;
    QTest::newRow("a file") << "file" << "TAVIK_IMAGER_BACKUP/VOQ" << false;
}

void TestCleanup::removeBackupFolder()
{
    QFETCH(QString, setup);
    QFETCH(QString, path);
    QFETCH(bool, removed);
    writeFile(outside() + "/precious.txt", "keep me");
    writeFile(outside() + "/VOQ/precious.txt", "keep me");
    if (setup == "link") {
        QDir().mkpath(backup);
        QVERIFY(QFile::link(outside(), backup + "/VOQ"));
    } else if (setup == "backup link") {
        QVERIFY(QFile::link(outside(), backup));
    } else if (setup == "file") {
        writeFile(backup + "/VOQ", "a file of that name");
    } else {
        // Each backup gets a nested folder, a hidden file and a link to outside(), so a removal
        // must handle all three without following the link.
        for (const QString &name : {QStringLiteral("VOQ"), QStringLiteral("VOQ-20261212-223000")}) {
            writeFile(backup + "/" + name + "/Field Notes/notes.txt", "data");
            writeFile(backup + "/" + name + "/.hidden", "data");
            QVERIFY(QFile::link(outside(), backup + "/" + name + "/a link"));
        }
    }
    const QString target = home.path() + "/" + path;
    const QString cleaned = QDir::cleanPath(target);
    // isSymLink is checked too because QFileInfo::exists follows links and would report a dangling
    // link as absent.
    const bool existed = QFileInfo::exists(cleaned) || QFileInfo(cleaned).isSymLink();
    QCOMPARE(tavik_cleanup::remove_backup_folder(target, "caller"), removed);
    // Whatever existed must still exist unless it was removed; for the backup folder itself,
    // existed is true and removed is false, so the folder must remain.
    QCOMPARE(QFileInfo::exists(cleaned) || QFileInfo(cleaned).isSymLink(), existed && !removed);
    // What a link points to is never touched, and nothing outside the
    // backup folder is.
    QCOMPARE(contentOf(outside() + "/precious.txt"), QByteArray("keep me"));
    QCOMPARE(contentOf(outside() + "/VOQ/precious.txt"), QByteArray("keep me"));
    // For refused rows that point into the default tree, the nested data of the first backup is
    // still intact.
    if (!removed && setup.isEmpty() && path.startsWith("TAVIK_IMAGER_BACKUP/VOQ"))
        QCOMPARE(contentOf(backup + "/VOQ/Field Notes/notes.txt"), QByteArray("data"));
    // Deletes the backup when a row left it as a link or a file; on a real directory this call
    // fails and init clears it instead.
    QFile::remove(backup);
}

void TestCleanup::removeRegularFileAt_data()
{
    QTest::addColumn<QString>("setup");
    // The name is resolved relative to a directory descriptor, not as a path.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("removed");
    QTest::newRow("a file") << "file" << QByteArray(".notes.txt.AbC123") << true;
    QTest::newRow("a folder") << "folder" << QByteArray(".notes.txt.AbC123") << false;
    QTest::newRow("a link to a file") << "link" << QByteArray(".notes.txt.AbC123") << false;
    QTest::newRow("a name with a slash") << "deep" << QByteArray("sub/.notes.txt.AbC123") << false;
    QTest::newRow("dot-dot") << "file" << QByteArray("..") << false;
    QTest::newRow("missing") << "" << QByteArray(".notes.txt.AbC123") << false;
}

void TestCleanup::removeRegularFileAt()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, name);
    QFETCH(bool, removed);
    const QString folder = outside() + "/drive";
    QDir().mkpath(folder);
    writeFile(outside() + "/precious.txt", "keep me");
    const QString entry = folder + "/.notes.txt.AbC123";
    if (setup == "file")
        writeFile(entry, "left by a copy");
    else if (setup == "folder")
        writeFile(entry + "/inside.txt", "data");
    else if (setup == "link")
        QVERIFY(QFile::link(outside() + "/precious.txt", entry));
    else if (setup == "deep")
        writeFile(folder + "/sub/.notes.txt.AbC123", "data");
    // O_DIRECTORY makes the open fail unless folder is a directory, and the descriptor is closed
    // before any comparison can return early.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(fd >= 0);
    const bool result = tavik_cleanup::remove_regular_file_at(fd, name, "caller");
    ::close(fd);
    QCOMPARE(result, removed);
    // The entry remains exactly when something was made there and not removed: the link row leaves
    // its link in place, the dot-dot row leaves the real file, and the deep row never made
    // anything at entry.
    QCOMPARE(QFileInfo::exists(entry) || QFileInfo(entry).isSymLink(), !setup.isEmpty() && setup != "deep" && !removed);
    QCOMPARE(contentOf(outside() + "/precious.txt"), QByteArray("keep me"));
    if (setup == "deep")
        QVERIFY(QFileInfo::exists(folder + "/sub/.notes.txt.AbC123"));
    // The folder itself survives, so a name of .. did not remove anything above it.
    QVERIFY(QFileInfo(folder).isDir());
}

void TestCleanup::holdsFiles_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<bool>("holds");
    // Folders alone do not count; any file at any depth does, hidden files included.
    QTest::newRow("empty") << QStringList() << QStringList() << false;
    QTest::newRow("only folders") << QStringList() << QStringList{"a/b/c", "d"} << false;
    QTest::newRow("a hidden file deep down") << QStringList{"a/b/.x"} << QStringList() << true;
    QTest::newRow("a visible file") << QStringList{"voq/notes.txt"} << QStringList() << true;
}

void TestCleanup::holdsFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(bool, holds);
    // Created even for the empty row, so the helper always sees an existing folder rather than a
    // missing one.
    QDir().mkpath(backup);
    for (const QString &f : folders)
        QDir().mkpath(backup + "/" + f);
    for (const QString &f : files)
        writeFile(backup + "/" + f);
    QCOMPARE(tavik_cleanup::folder_holds_files(backup), holds);
}

// Builds main with a non-GUI application object; the moc include is needed because the Q_OBJECT
// class is declared in this source file.
QTEST_GUILESS_MAIN(TestCleanup)
#include "tst_cleanup.moc"
