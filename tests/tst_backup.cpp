// Backup of the field drive's main volume into the home folder and its
// restore, against a simulated Mac with the real rsync.

#include "core/base/tavik_command_runner.h"
#include "core/custody/custody.h"
#include "core/custody/data_backup.h"
#include "core/custody/data_custody.h"
#include "core/custody/startup_cleanup.h"
#include "core/disk/confirmed_drive.h"
#include "core/disk/drive_tracking.h"
#include "helpers/mac_metadata.h"
#include "helpers/recording_front_end.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "testsupport.h"

#include <sys/mount.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

using testsupport::MessageCapture;
using testsupport::SimulatedMac;
using testsupport::writeFile;
using namespace mac_metadata;

namespace {

// One line per entry below root: path, type, permissions, modification time,
// and the content's digest or the link's target.
QStringList treeListing(const QString &root)
{
    // Collects one line per entry, then sorts them, so two trees with the same content give equal
    // lists whatever order the file system lists them in.
    QStringList lines;
    // Hidden and system entries are listed as well, so dot files and odd file types on the volume
    // take part in every comparison; with no FollowSymlinks flag the iterator does not descend
    // through links to folders.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        // lstat rather than stat, so a link is described as a link with its own mode and time, not
        // by what it points to; an entry that cannot be examined still gives a line, so it shows
        // up as a difference.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            lines << path + " unreadable";
            continue;
        }
        QString what;
        if (S_ISLNK(st.st_mode)) {
            // readlink does not end the target with a NUL, so only the returned length is used; a
            // failure (-1) is clamped to 0, which gives a "link " line with an empty target.
            char target[4096];
            const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            what = "link " + QFile::decodeName(QByteArray(target, int(qMax<ssize_t>(length, 0))));
        } else if (S_ISDIR(st.st_mode)) {
            what = "folder";
        } else {
            // A regular file is read whole into memory and named by the SHA-256 of its content, so
            // equal lines mean equal bytes, not just equal sizes.
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            what = "file " + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        }
        // Folders carry no time in their line, so only files' and links' modification times are
        // compared between a volume and its copy.
        const QString mtime = S_ISDIR(st.st_mode) ? QString() : QString::number(qint64(st.st_mtime));
        // The path is cut to what follows root, so a volume and its backup list the same lines;
        // the mode keeps the permission and special bits in octal, e.g. a file at mode 0600 shows
        // "600".
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(path.mid(root.size()), what, QString::number(st.st_mode & 07777, 8), mtime);
    }
    lines.sort();
    return lines;
}

// The simulated Mac's record of a volume's custom icon.
bool customIconOf(const SimulatedMac &mac, const QString &volumeName)
{
    // The simulated Mac keeps its volumes' state in a JSON file under its root; with no such file,
    // no volume counts as having a custom icon.
    QFile state(mac.root + "/.macsim/state.json");
    if (!state.open(QIODevice::ReadOnly))
        return false;
    // Malformed JSON yields an empty object and so an empty volume array, which also ends in
    // false.
    const QJsonArray volumes = QJsonDocument::fromJson(state.readAll()).object().value("volumes").toArray();
    // The first volume with the given name decides; a volume with no customIcon key counts as
    // false.
    for (const QJsonValue &v : volumes)
        if (v.toObject().value("name").toString() == volumeName)
            return v.toObject().value("customIcon").toBool();
    return false;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as the marker "(missing)", so a comparison against real
    // content fails visibly, and an existing empty file, which gives an empty array, stays
    // distinct from an absent one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// An rsync in place of the machine's: it hands the arguments, less the one
// named, to the simulated rsync, then runs a shell command on the destination
// ("$dest"), as if something changed it between the copy and the check.
void standInRsync(const SimulatedMac &mac, const QString &drop, const QString &after)
{
    // Every argument equal to drop is left out of the call; an empty drop becomes "(none)", so no
    // real option matches. The real simulated rsync runs with the rest and its exit code is kept,
    // $dest is the last argument left, then after runs (":" when empty, a shell no-op), and the
    // script exits with rsync's own code. The copy therefore reports success, and only the
    // backup's own check can see the change. Example: drop "-E" with an empty after copies without
    // -E.
    QVERIFY(mac.replaceTool(mac_tools::Tool::Rsync,
                            QStringLiteral("#!/bin/bash\n"
                                           "args=()\n"
                                           "for a in \"$@\"; do [ \"$a\" = \"%1\" ] || args+=(\"$a\"); done\n"
                                           "\"%2/bin/rsync\" \"${args[@]}\"; code=$?\n"
                                           "dest=\"${args[-1]}\"\n"
                                           "%3\n"
                                           "exit $code\n")
                                .arg(drop.isEmpty() ? QStringLiteral("(none)") : drop, mac.root,
                                     after.isEmpty() ? QStringLiteral(":") : after)
                                .toUtf8()));
}

// The main volume of the drive the gate found last, the volume a backup
// copies; none when the gate found no drive.
QString mainVolumeFound(DriveTracking &drives)
{
    // Reads the verdict the last look() stored; when that verdict is no drive, the result is a
    // null string, and nothingToBackUp passes exactly that to backUp.
    const drive_gate::Verdict &found = drives.queries().fieldDrive;
    return found.isDrive() ? found.drive.mainVolume : QString();
}

// What a fresh start of the updater tells of the custody of earlier runs.
QString toldAtStart()
{
    // A fresh DriveTracking and Custody are made on each call, so nothing from the calling test's
    // Custody object carries over, only what the earlier runs left on disk.
    DriveTracking drives;
    return Custody(drives).resumeEarlierRuns();
}

} // namespace

// Each private slot is one test; the slots ending in _data supply rows to the slot of the same
// name without the suffix. init and cleanup run around each of them, so each case gets its own
// temporary home folder.
class TestBackup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fitsWithMargin_data();
    void fitsWithMargin();
    void pathPastTheLimit_data();
    void pathPastTheLimit();
    void spaceToCopy();
    void rsyncFailureText_data();
    void rsyncFailureText();
    void usableBackupFolder_data();
    void usableBackupFolder();
    void backupCopiesTheVolume();
    void secondBackupKeepsTheFirst();
    void backupIsPrivate_data();
    void backupIsPrivate();
    void earlierBackupWithoutRecord_data();
    void earlierBackupWithoutRecord();
    void earlierBackupThatCannotBeMoved();
    void recordOfAGoneBackupIsForgotten();
    void recordNamingAnotherFolder_data();
    void recordNamingAnotherFolder();
    void recordNamingAnotherFolderIsNotSettled();
    void unusableRecordKeptBesideItsData_data();
    void unusableRecordKeptBesideItsData();
    void unusableRecordWithoutDataStopsTheBackup();
    void backupFailures_data();
    void backupFailures();
    void homeOnASmallDisk_data();
    void homeOnASmallDisk();
    void nothingToBackUp();
    void dataPresent_data();
    void dataPresent();
    void restorePutsMissingFilesBack();
    void restoreFailureIsReported();
    void restoreReadsOnlyRealFolders_data();
    void restoreReadsOnlyRealFolders();
    void restoreWithoutMainVolume_data();
    void restoreWithoutMainVolume();
    void macMetadataKept_data();
    void macMetadataKept();
    void lostMetadataIsCaught_data();
    void lostMetadataIsCaught();
    void iconOnlyWhenTheReleaseLacksIt_data();
    void iconOnlyWhenTheReleaseLacksIt();
    void iconOnlyOnTheDrive_data();
    void iconOnlyOnTheDrive();

private:
    // Why a case about extended attributes cannot run here (the test's folders
    // cannot hold them), or an empty string.
    QString attributesUnsupported(const QString &item, const QString &volume)
    {
        // Only the extended-attribute case depends on what the file system supports; every other
        // item runs anywhere.
        if (item != "extended attributes")
            return QString();
        // Both the volume and the home folder must hold attributes, since the backup copies from
        // one to the other; the first reason found is returned.
        for (const QString &folder : {volume, home->path()}) {
            const QString why = attributesUnsupportedIn(folder);
            if (!why.isEmpty())
                return why;
        }
        return QString();
    }

    // The installer wrote the volume afresh: a new application, nothing else;
    // the updater runs from a bundle that holds the volume icon.
    void installRelease(const QString &volume)
    {
        // Empties the volume's top level, hidden entries included; each removal is checked, so a
        // leftover cannot pass itself off as restored data.
        for (const QString &name : QDir(volume).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            QVERIFY(QFileInfo(volume + "/" + name).isDir() ? QDir(volume + "/" + name).removeRecursively()
                                                          : QFile::remove(volume + "/" + name));
        // The new release's only content is this one Info.plist, whose text the restore tests
        // later expect to survive unchanged.
        writeFile(volume + "/TAVIK_VOQ.app/Contents/Info.plist", "release 5.0.0");
        const QString bin = home->path() + "/App.app/Contents/MacOS";
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QDir().mkpath(home->path() + "/App.app/Contents/Resources"));
        // QFile::copy does not overwrite an existing file, so an icon left by an earlier call is
        // removed first.
        QFile::remove(home->path() + "/App.app/Contents/Resources/TAVIK.icns");
        QVERIFY(QFile::copy(TAVIK_BUNDLE_DIR "/Contents/Resources/TAVIK.icns",
                            home->path() + "/App.app/Contents/Resources/TAVIK.icns"));
        // The working directory is set inside the bundle's MacOS folder; cleanup moves it back
        // before the temporary home is deleted.
        QVERIFY(QDir::setCurrent(bin));
    }

    // Created anew for each case in init and removed in cleanup; HOME points into it while the
    // case runs.
    QScopedPointer<QTemporaryDir> home;
    // The caller's HOME and PATH, kept by init and put back by cleanup so the cases do not leak
    // environment into one another.
    QByteArray savedHome;
    QByteArray savedPath;
};

void TestBackup::init()
{
    // A fresh temporary folder for each case, so no backup, record or dated folder is carried from
    // one case to the next.
    home.reset(new QTemporaryDir);
    QVERIFY(home->isValid());
    savedHome = qgetenv("HOME");
    // With HOME here, every backup folder the code under test derives from HOME lands inside the
    // temporary folder.
    qputenv("HOME", QFile::encodeName(home->path()));
    // Kept so that cleanup puts PATH back as it was before the case.
    savedPath = qgetenv("PATH");
}

void TestBackup::cleanup()
{
    // HOME and PATH are restored first, then the working directory leaves the temporary folder,
    // and only then is the folder deleted, so nothing is left running inside a removed folder.
    qputenv("HOME", savedHome);
    qputenv("PATH", savedPath);
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    home.reset();
}

void TestBackup::fitsWithMargin_data()
{
    // The margin is 5 per cent, rounded up: 100 bytes need 105, while 21 bytes need 22.05, which
    // rounds to 23, so 22 is not enough.
    QTest::addColumn<qint64>("needed");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<bool>("fits");
    QTest::newRow("exactly with the margin") << qint64(100) << qint64(105) << true;
    QTest::newRow("a byte short of the margin") << qint64(100) << qint64(104) << false;
    QTest::newRow("margin rounded up") << qint64(21) << qint64(22) << false;
    QTest::newRow("margin rounded up, fits") << qint64(21) << qint64(23) << true;
    // Zero bytes fit into zero; one byte needs 1.05, rounded up to 2, so one byte free is not
    // enough.
    QTest::newRow("nothing needed") << qint64(0) << qint64(0) << true;
    QTest::newRow("one byte, no room") << qint64(1) << qint64(1) << false;
    // 64 GB need 67.2 GB with the margin: 70 GB fit, 67 GB fall short.
    QTest::newRow("64 GB into 70 GB") << qint64(64000000000) << qint64(70000000000) << true;
    QTest::newRow("64 GB into 67 GB") << qint64(64000000000) << qint64(67000000000) << false;
}

void TestBackup::fitsWithMargin()
{
    QFETCH(qint64, needed);
    QFETCH(qint64, available);
    QFETCH(bool, fits);
    QCOMPARE(data_backup::fitsWithMargin(needed, available), fits);
}

// Every path must fit, with the longer of the two folders in front and
// its NUL, into the system's limit; the first too long in sorted order is named.
void TestBackup::pathPastTheLimit_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("copy");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("named");
    QTest::addColumn<int>("bytes");
    // Folders of 10 bytes and a limit of 32: a path of up to 20 bytes fits.
    const QString twenty(20, 'a');
    QTest::newRow("every path fits") << "/Volumes/V" << "/home/x/VO" << QStringList{"a", twenty} << QString() << 0;
    // 21 bytes give 33, one past the limit of 32.
    QTest::newRow("one byte too long") << "/Volumes/V" << "/home/x/VO" << QStringList{"a", twenty + "b"}
                                       << twenty + "b" << 33;
    // The copy's folder is 11 bytes, so 11 + 1 + 20 + 1 = 33; the longer of the two folders is the
    // one measured.
    QTest::newRow("the longer folder counts") << "/Volumes/V" << "/home/x/VOQ" << QStringList{twenty} << twenty << 33;
    // "b/" followed by twenty bytes is 22 bytes, so 10 + 1 + 22 + 1 = 34; it is named because it
    // sorts before the "z/" path of the same length.
    QTest::newRow("the first in sorted order") << "/Volumes/V" << "/home/x/VO"
                                               << QStringList{"z/" + twenty, "b/" + twenty, "a"} << "b/" + twenty
                                               << 34;
}

void TestBackup::pathPastTheLimit()
{
    QFETCH(QString, source);
    QFETCH(QString, copy);
    QFETCH(QStringList, paths);
    QFETCH(QString, named);
    QFETCH(int, bytes);
    // Starts at -1, so a case where nothing is found proves the function sets the count to 0
    // rather than leaving it alone.
    int counted = -1;
    const QString found = data_backup::pathPastTheLimit(source, copy, paths, 32, &counted);
    QCOMPARE(found, named);
    // The result is null exactly when no path is too long, so callers can test isNull.
    QCOMPARE(found.isNull(), named.isEmpty());
    // A path that fits exactly is no finding: 32 bytes are within the limit.
    if (named.isEmpty())
        QCOMPARE(counted, 0);
    else
        QCOMPARE(counted, bytes);
}

void TestBackup::spaceToCopy()
{
    // Built to hold each kind of entry: a one-byte file, a hidden file just over one block, an
    // empty file in a subfolder, and a link to a path that does not exist.
    const QString root = home->path() + "/volume";
    writeFile(root + "/one byte", "x");
    writeFile(root + "/.hidden", QByteArray(4097, 'h'));
    writeFile(root + "/sub/empty", "");
    QVERIFY(QFile::link("/nowhere", root + "/link"));
    // Folders root and sub, a link: a block each; files rounded up to blocks.
    QCOMPARE(data_backup::sizeToCopy(root, 4096).space, qint64(4096 * 2 + 4096 + 4096 + 8192 + 0));
    // At a block of 1, everything counts at its bytes, and each folder and the link count as 1.
    QCOMPARE(data_backup::sizeToCopy(root, 1).space, qint64(2 + 1 + 1 + 4097 + 0));
    // A trailing slash still names the folder itself: sub counts one block of 512, and its empty
    // file counts 0.
    QCOMPARE(data_backup::sizeToCopy(root + "/sub/", 512).space, qint64(512));
    // A file system that reports no block size counts in bytes.
    QCOMPARE(data_backup::sizeToCopy(root, 0).space, data_backup::sizeToCopy(root, 1).space);
    // Beside the space, the bytes rsync copies: the files' sizes alone.
    const data_backup::CopySize size = data_backup::sizeToCopy(root, 4096);
    QCOMPARE(size.space, qint64(4096 * 2 + 4096 + 4096 + 8192 + 0));
    // Only files' sizes count as bytes copied; folders and links add nothing, so 1 + 4097 + 0.
    QCOMPARE(size.bytes, qint64(1 + 4097 + 0));
    QCOMPARE(data_backup::sizeToCopy(root + "/sub", 4096).bytes, qint64(0));
    // From the walk the backup's check reuses, the same figures.
    const data_custody::TreeScan scan = data_custody::scanWithoutAttributes(root);
    QVERIFY(scan.complete);
    for (const qint64 block : {qint64(4096), qint64(1), qint64(0)}) {
        QCOMPARE(data_backup::sizeToCopy(scan.entries, block).space, data_backup::sizeToCopy(root, block).space);
        QCOMPARE(data_backup::sizeToCopy(scan.entries, block).bytes, data_backup::sizeToCopy(root, block).bytes);
    }
}

void TestBackup::rsyncFailureText_data()
{
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errors");
    QTest::addColumn<QString>("text");
    // Not started, not finished and crashed each give a fixed text, whatever the exit code; the
    // crash row passes 11 to show the code is not shown.
    QTest::newRow("not started") << false << false << 0 << -1 << "" << "rsync could not be started";
    QTest::newRow("not finished") << true << false << 0 << -1 << "" << "rsync did not finish";
    QTest::newRow("crashed") << true << true << int(QProcess::CrashExit) << 11 << "" << "rsync crashed";
    QTest::newRow("exit code and errors")
        << true << true << 0 << 23 << "rsync error: some files/attrs were not transferred (code 23)"
        << "rsync exited with code 23: rsync error: some files/attrs were not transferred (code 23)";
    // Error output longer than 4000 characters is cut to its first 4000 followed by " [...]";
    // exactly 4000 characters are kept whole.
    QTest::newRow("long errors cut") << true << true << 0 << 11 << QString(4001, 'e')
                                     << "rsync exited with code 11: " + QString(4000, 'e') + " [...]";
    QTest::newRow("errors at the limit") << true << true << 0 << 11 << QString(4000, 'e')
                                         << "rsync exited with code 11: " + QString(4000, 'e');
}

void TestBackup::rsyncFailureText()
{
    QFETCH(bool, started);
    QFETCH(bool, finished);
    QFETCH(int, exitStatus);
    QFETCH(int, exitCode);
    QFETCH(QString, errors);
    QFETCH(QString, text);
    // The result is filled in by hand, so the text is tested without starting any process.
    CommandResult result;
    result.started = started;
    result.finished = finished;
    result.exitStatus = QProcess::ExitStatus(exitStatus);
    result.exitCode = exitCode;
    result.errorOutput = errors;
    QCOMPARE(data_custody::rsyncFailureText(result), text);
}

void TestBackup::usableBackupFolder_data()
{
    QTest::addColumn<QByteArray>("homeValue");
    QTest::addColumn<QString>("folder");
    // A usable HOME gives a fixed folder name inside it; an unset, empty or relative HOME, or the
    // top of the file system in either spelling, gives an empty result.
    QTest::newRow("home folder") << QByteArray("/Users/operator") << "/Users/operator/TAVIK_IMAGER_BACKUP";
    QTest::newRow("unset") << QByteArray() << "";
    QTest::newRow("empty") << QByteArray("") << "";
    QTest::newRow("relative") << QByteArray("operator") << "";
    QTest::newRow("top of the file system") << QByteArray("/") << "";
    QTest::newRow("top, written twice") << QByteArray("//") << "";
}

void TestBackup::usableBackupFolder()
{
    QFETCH(QByteArray, homeValue);
    QFETCH(QString, folder);
    // A null QByteArray marks the unset row, so "unset" and "set but empty" are tested apart.
    if (homeValue.isNull())
        qunsetenv("HOME");
    else
        qputenv("HOME", homeValue);
    QCOMPARE(data_custody::usableBackupFolder(), folder);
    // The data folder is the backup folder plus "/VOQ", and null whenever there is no backup
    // folder.
    QCOMPARE(data_custody::usableDataFolder(), folder.isEmpty() ? QString() : folder + "/VOQ");
}

void TestBackup::backupCopiesTheVolume()
{
    // The "hfs-drive" scenario gives a simulated Mac with one field drive whose main volume
    // already holds files; the test adds more kinds of entry to it.
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    // Nested folders with blanks, hidden entries, an empty folder, a relative link and a private
    // 0600 file: each must come through the copy as it is.
    writeFile(volume + "/Deep/er and/deeper/file with blanks.txt", "nested");
    writeFile(volume + "/.hidden folder/.hidden file", "hidden");
    QVERIFY(QDir().mkpath(volume + "/Empty Folder"));
    QVERIFY(QFile::link("TAVIK_VOQ_Configurations", volume + "/Configurations link"));
    const QString privateFile = volume + "/TAVIK_VOQ_Configurations/private key";
    writeFile(privateFile, "secret");
    QVERIFY(::chmod(QFile::encodeName(privateFile).constData(), 0600) == 0);
    const utimbuf old{1600000000, 1600000000};
    // The file already exists in the scenario (utime fails otherwise), and its time is set far in
    // the past, so the listing compare proves times are kept rather than set to the copy's moment.
    QVERIFY(::utime(QFile::encodeName(volume + "/Field Notes/100% complete.txt").constData(), &old) == 0);

    DriveTracking drives;
    Custody custody(drives);
    RecordingFrontEnd front;
    custody.setObserver(&front);
    // look() must run first: mainVolumeFound reads the verdict it stores.
    QVERIFY(drives.look().isDrive());
    MessageCapture log;
    // A default ConfirmedDrive and an empty last argument are passed here; other tests pass a
    // drive confirmed through DriveTracking.
    QVERIFY(custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));

    const QString data = home->path() + "/TAVIK_IMAGER_BACKUP/VOQ";
    // Equal listings mean the same paths, types, modes, file times, contents and link targets on
    // the drive and in the backup.
    QCOMPARE(treeListing(data), treeListing(volume));
    // Guards against a trivial pass where both listings are empty or short.
    QVERIFY(treeListing(data).size() > 15);
    // The link is copied as a link with its relative target, not replaced by the folder it points
    // to.
    QVERIFY(treeListing(data).filter("/Configurations link link TAVIK_VOQ_Configurations").size() == 1);
    QCOMPARE(log.containing("Backup of " + volume + " needs ").size(), 1);
    // The copy's own lines, then the status line back to the step's.
    QCOMPARE(front.statusLines,
             (QStringList{"Backing up the data of the field drive...", "Checking the backup...", QString()}));
}

void TestBackup::secondBackupKeepsTheFirst()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    const QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    const QString data = backup + "/VOQ";
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    // The first backup; its listing and one settings file are kept to compare with the folder this
    // run moves aside.
    QVERIFY(custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));
    const QStringList first = treeListing(data);
    const QByteArray siteSettings = readAll(volume + "/TAVIK_VOQ_Configurations/settings.json");
    QVERIFY(siteSettings.contains("North field 7"));

    // The volume is changed between the two backups, so the new copy and the earlier one must
    // differ.
    QVERIFY(QFile::remove(volume + "/Field Notes/2026-11-30 survey.txt"));
    writeFile(volume + "/Field Notes/2026-12-01 survey.txt", "second day");
    writeFile(volume + "/TAVIK_VOQ_Configurations/settings.json", "changed");
    QVERIFY(custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));

    // The current run's copy is the drive as it is now ...
    QCOMPARE(treeListing(data), treeListing(volume));
    QCOMPARE(readAll(data + "/TAVIK_VOQ_Configurations/settings.json"), QByteArray("changed"));
    // ... and the earlier one is kept whole beside it, with its record.
    const QStringList dated = QDir(backup).entryList({"VOQ-*"}, QDir::Dirs);
    QCOMPARE(dated.size(), 1);
    QCOMPARE(treeListing(backup + "/" + dated.first()), first);
    QCOMPARE(readAll(backup + "/" + dated.first() + "/TAVIK_VOQ_Configurations/settings.json"), siteSettings);
    // The record of the earlier backup is renamed along with it and now names the dated folder.
    const std::optional<data_custody::Record> record =
        data_custody::readRecord(backup + "/" + dated.first() + ".custody.json");
    QVERIFY(record);
    QCOMPARE(record->backupFolder, backup + "/" + dated.first());
    // No temporary ".new" record is left behind once the second backup is done.
    QVERIFY(!QFileInfo::exists(backup + "/VOQ.custody.json.new"));
    // The current data folder comes first, then the dated ones.
    QCOMPARE(data_custody::earlierBackups(backup), QStringList({data, backup + "/" + dated.first()}));
}

void TestBackup::backupIsPrivate_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("refusal"); // empty: backed up
    QTest::newRow("fresh folder") << "" << "";
    QTest::newRow("open folder of the operator's") << "mode 0755" << "";
    QTest::newRow("folder of another user") << "nobody" << "belongs to another user";
    QTest::newRow("home folder on the drive") << "home on drive" << "the home folder is on the field drive itself";
}

void TestBackup::backupIsPrivate()
{
    QFETCH(QString, setup);
    QFETCH(QString, refusal);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    // The folder is made beforehand and opened to 0755, so the test shows an existing folder is
    // accepted and tightened.
    if (setup == "mode 0755" || setup == "nobody") {
        QVERIFY(QDir().mkpath(backup));
        QVERIFY(::chmod(QFile::encodeName(backup).constData(), 0755) == 0);
    }
    if (setup == "nobody") {
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        // Ownership passes to the "nobody" user, which the backup must refuse as someone else's
        // folder.
        QVERIFY(::chown(QFile::encodeName(backup).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
    }
    if (setup == "home on drive") {
        // HOME is set inside the drive's own volume, so the backup would otherwise copy the drive
        // onto itself.
        qputenv("HOME", QFile::encodeName(volume + "/Users/operator"));
        QVERIFY(QDir().mkpath(volume + "/Users/operator"));
        backup = volume + "/Users/operator/TAVIK_IMAGER_BACKUP";
    }
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    MessageCapture log;
    // backUp succeeds exactly in the rows without a refusal.
    QCOMPARE(custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()), refusal.isEmpty());
    if (refusal.isEmpty()) {
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(backup).constData(), &st) == 0);
        // Whether made fresh or already open, the backup folder ends at mode 0700.
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QCOMPARE(treeListing(backup + "/VOQ"), treeListing(volume));
    } else {
        QCOMPARE(custody.refusal().contains(refusal), true);
        // A refusal is logged once, prefixed with "No backup: ".
        QCOMPARE(log.containing("No backup: " + custody.refusal()).size(), 1);
        QVERIFY(!QFileInfo::exists(backup + "/VOQ/Field Notes"));
        // A refused backup copies no data and writes no record.
        QVERIFY(!QFileInfo::exists(backup + "/VOQ.custody.json"));
        // Nothing is created on the drive.
        if (setup == "home on drive")
            QVERIFY(!QFileInfo::exists(backup));
    }
}

void TestBackup::earlierBackupWithoutRecord_data()
{
    QTest::addColumn<bool>("holdsFiles");
    QTest::newRow("with the operator's files") << true;
    QTest::newRow("empty") << false;
}

void TestBackup::earlierBackupWithoutRecord()
{
    // A backup left by an older updater: no record beside it.
    QFETCH(bool, holdsFiles);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    if (holdsFiles)
        writeFile(backup + "/VOQ/TAVIK_VOQ_Configurations/settings.json", "the only copy");
    else
        QVERIFY(QDir().mkpath(backup + "/VOQ/Empty Folder"));
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    // In both rows the backup succeeds and the data folder then matches the drive.
    QVERIFY(custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));
    QCOMPARE(treeListing(backup + "/VOQ"), treeListing(mac.volumes() + "/TAVIK VOQ"));
    const QStringList dated = QDir(backup).entryList({"VOQ-*"}, QDir::Dirs);
    // Earlier files are moved aside into a dated folder; a folder holding only an empty folder
    // leaves no dated folder behind.
    QCOMPARE(dated.size(), holdsFiles ? 1 : 0);
    if (holdsFiles)
        QCOMPARE(readAll(backup + "/" + dated.first() + "/TAVIK_VOQ_Configurations/settings.json"),
                 QByteArray("the only copy"));
}

// An earlier backup that cannot be moved aside (here a file system mounted
// on it, which the system does not let go by a rename) stops the backup
// with that reason; its data stays where it is, untouched.
void TestBackup::earlierBackupThatCannotBeMoved()
{
    // Mounting needs root; without it the case is skipped, not failed.
    if (::getuid() != 0)
        QSKIP("needs root to mount a file system on the earlier backup");
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString data = home->path() + "/TAVIK_IMAGER_BACKUP/VOQ";
    QVERIFY(QDir().mkpath(data));
    // A small tmpfs over the data folder makes that folder a mount point, which cannot be renamed.
    QCOMPARE(::mount("tmpfs", QFile::encodeName(data).constData(), "tmpfs", 0, "size=1m"), 0);
    writeFile(data + "/TAVIK_VOQ_Configurations/settings.json", "the only copy");
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    const bool backedUp = custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString());
    // Read before unmounting, since the file lives on the tmpfs and disappears with it.
    const QByteArray kept = readAll(data + "/TAVIK_VOQ_Configurations/settings.json");
    // Unmounted before any check, so a failing QVERIFY, which returns at once, cannot leave the
    // mount in place.
    QVERIFY(::umount(QFile::encodeName(data).constData()) == 0);
    QVERIFY(!backedUp);
    QCOMPARE(custody.refusal(), "the earlier backup " + data + " could not be moved aside");
    QCOMPARE(kept, QByteArray("the only copy"));
    // A backup stopped at this step writes no record.
    QVERIFY(!custody.record());
}

void TestBackup::recordOfAGoneBackupIsForgotten()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    QVERIFY(custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));
    // The record is advanced as if the installer had finished, the phase at which the record is
    // settled.
    QVERIFY(custody.recordPhase(data_custody::Phase::InstallerEnded));
    const QString data = home->path() + "/TAVIK_IMAGER_BACKUP/VOQ";
    // The operator removed the backup by hand: nothing is held any more.
    QVERIFY(QDir(data).removeRecursively());
    // A copy of the custody's current record, handed to settleCustody as a later start would hand
    // it the record read from disk.
    data_custody::Record record = *custody.record();
    const data_custody::Settlement settled = custody.settleCustody(record);
    // Compared through their names, so a failure prints readable actions instead of enum values.
    QCOMPARE(data_custody::actionName(settled.action), data_custody::actionName(data_custody::Action::ForgetRecord));
    QVERIFY(!settled.backupKept);
    QVERIFY(!settled.tell);
    // With nothing left to hold, the record file itself is removed.
    QVERIFY(!QFileInfo::exists(data + ".custody.json"));
}

void TestBackup::recordNamingAnotherFolder_data()
{
    // The prefixes are replaced below, so rows can name places inside the test's temporary
    // folders.
    QTest::addColumn<QString>("named"); // what the record names; B/ for the backup folder, H/ for home
    QTest::addColumn<QString>("setup");
    QTest::newRow("a folder outside the backup folder") << "H/Documents/Survey" << "";
    // After cleanPath the ".." leads out of the backup folder into home.
    QTest::newRow("out of the backup folder with dot-dot") << "B/../Documents/Survey" << "";
    QTest::newRow("another folder of the backup folder") << "B/Photos" << "";
    // A dated folder of an earlier backup is still not the folder this record may name.
    QTest::newRow("the folder of another backup") << "B/VOQ-20261212-223000" << "";
    QTest::newRow("the data folder, a link to a folder outside") << "B/VOQ" << "link";
}

void TestBackup::recordNamingAnotherFolder()
{
    // Every file of the named folder is on the drive with the same
    // content: followed, the record would have it removed as verified.
    QFETCH(QString, named);
    QFETCH(QString, setup);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    const QString survey = "Field Notes/2026-11-30 survey.txt";
    const QByteArray notes = readAll(mac.volumes() + "/TAVIK VOQ/" + survey);
    QCOMPARE(notes, QByteArray("Survey notes of the operator.\n"));
    QVERIFY(QDir().mkpath(backup));
    QVERIFY(::chmod(QFile::encodeName(backup).constData(), 0700) == 0);
    // Only a leading "B/" or "H/" is replaced, since the patterns are anchored at the start.
    const QString folder = named.replace(QRegularExpression("^B/"), backup + "/")
                               .replace(QRegularExpression("^H/"), home->path() + "/");
    // In the link row the files live outside and VOQ points to them; otherwise they go into the
    // named folder with ".." resolved, e.g. B/../Documents/Survey becomes home/Documents/Survey.
    const QString real = setup == "link" ? home->path() + "/Documents/Survey" : QDir::cleanPath(folder);
    // The same content as on the drive, so a record that was followed would find the data verified
    // and remove it.
    writeFile(real + "/" + survey, notes);
    if (setup == "link")
        QVERIFY(QFile::link(real, backup + "/VOQ"));

    DriveTracking drives;
    const drive_gate::Verdict verdict = drives.look();
    QVERIFY(verdict.isDrive());
    // A record made by hand at InstallerEnded for this very drive, so only the named folder can
    // make it unacceptable.
    data_custody::Record record;
    record.run = "20261212-224012-4711";
    record.phase = data_custody::Phase::InstallerEnded;
    record.drive = verdict.drive.identity;
    record.driveAfterInstaller = verdict.drive.identity;
    record.driveDescription = verdict.drive.describe();
    record.backupFolder = folder;
    const QString recordPath = backup + "/VOQ.custody.json";
    QVERIFY(data_custody::writeRecord(recordPath, record));
    // Kept to prove the start leaves the record's bytes unchanged.
    const QByteArray recordBytes = readAll(recordPath);

    MessageCapture log;
    // A fresh start with no Custody of the test's own, as after a restart.
    const QString told = toldAtStart();
    // The folder, what a link points to and the record are as they were ...
    QCOMPARE(readAll(real + "/" + survey), notes);
    QCOMPARE(readAll(recordPath), recordBytes);
    if (setup == "link")
        QVERIFY(QFileInfo(backup + "/VOQ").isSymLink());
    // Nothing was removed as verified, in any row.
    QVERIFY(log.containing("Removed the backup").isEmpty());
    // ... and the refusal is logged and told.
    QCOMPARE(log.containing("Custody record " + recordPath + " not followed").size(), 1);
    QVERIFY2(told.contains("A custody record names a backup folder this updater does not take:\n" + recordPath),
             qPrintable(told));
    QVERIFY2(told.contains("What to do next:"), qPrintable(told));
}

void TestBackup::recordNamingAnotherFolderIsNotSettled()
{
    // Settling a record goes by the same rule, whoever asks.
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString outside = home->path() + "/Documents/Survey";
    writeFile(outside + "/Field Notes/2026-11-30 survey.txt", "Survey notes of the operator.\n");
    DriveTracking drives;
    Custody custody(drives);
    const drive_gate::Verdict verdict = drives.look();
    QVERIFY(verdict.isDrive());
    data_custody::Record record;
    record.run = "20261212-224012-4711";
    record.phase = data_custody::Phase::InstallerEnded;
    record.drive = verdict.drive.identity;
    record.driveAfterInstaller = verdict.drive.identity;
    record.backupFolder = outside;
    // Called directly, without a start, to show the same refusal holds for this caller.
    const data_custody::Settlement settled = custody.settleCustody(record);
    QCOMPARE(readAll(outside + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
    QVERIFY(settled.refused);
    // The refused settlement does not claim the data is on the drive.
    QVERIFY(!settled.dataOnDrive);
    QVERIFY(settled.why.contains("is not in"));
}

void TestBackup::unusableRecordKeptBesideItsData_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("keptAs"); // the ending of the record kept beside the moved data
    // An unreadable record is kept under one ending, a record naming a folder outside under
    // another.
    QTest::newRow("empty record") << "empty" << ".custody.json.unreadable";
    QTest::newRow("record cut short") << "cut" << ".custody.json.unreadable";
    QTest::newRow("record naming a folder outside") << "outside" << ".custody.json.refused";
}

void TestBackup::unusableRecordKeptBesideItsData()
{
    QFETCH(QString, damage);
    QFETCH(QString, keptAs);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    const QString data = backup + "/VOQ";
    const QString recordPath = data + ".custody.json";
    {
        DriveTracking drives;
        Custody first(drives);
        QVERIFY(drives.look().isDrive());
        const ConfirmedDrive confirmed = drives.confirm(drives.queries().fieldDrive.drive);
        QVERIFY(first.backUp(confirmed, mainVolumeFound(drives), QString()));
        QVERIFY(first.recordPhase(data_custody::Phase::InstallerEnded));
    }
    const QStringList backedUp = treeListing(data);
    QByteArray damaged;
    // The cut row keeps the first half of the record's bytes; the empty row writes nothing at all.
    if (damage == "cut") {
        damaged = readAll(recordPath);
        damaged.truncate(damaged.size() / 2);
    } else if (damage == "outside") {
        // The data folder's path is replaced inside the record text by a folder outside the backup
        // folder.
        damaged = readAll(recordPath).replace(QFile::encodeName(data), QFile::encodeName(home->path() + "/Documents"));
    }
    writeFile(recordPath, damaged);

    // The start leaves the record and the data as they are (what it tells is checked below).
    const QString told = toldAtStart();
    QCOMPARE(readAll(recordPath), damaged);
    QCOMPARE(treeListing(data), backedUp);

    // The next update moves the data aside, and the record with it as it is.
    DriveTracking drives;
    Custody second(drives);
    QVERIFY(drives.look().isDrive());
    const ConfirmedDrive confirmed = drives.confirm(drives.queries().fieldDrive.drive);
    MessageCapture log;
    // Unlike unusableRecordWithoutDataStopsTheBackup, the data is here, so the backup goes ahead
    // and moves the data and the damaged record aside together.
    QVERIFY(second.backUp(confirmed, mainVolumeFound(drives), QString()));
    const QStringList dated = QDir(backup).entryList({"VOQ-*"}, QDir::Dirs);
    QCOMPARE(dated.size(), 1);
    const QString aside = backup + "/" + dated.first();
    QCOMPARE(treeListing(aside), backedUp);
    // The record moves with the data, renamed with its ending and its bytes unchanged; no
    // ".custody.json" sits beside the dated folder.
    QCOMPARE(readAll(aside + keptAs), damaged);
    QVERIFY(!QFileInfo::exists(aside + ".custody.json"));
    QCOMPARE(log.containing("kept as it is beside it: " + aside + keptAs).size(), 1);
    // This run writes a fresh, readable record naming the current data folder.
    QCOMPARE(data_custody::readRecord(recordPath)->backupFolder, data);

    // The first start told where the data is, and later starts name the data and its record.
    if (keptAs.endsWith(".unreadable")) {
        // For an unreadable record, the start names the record, why it cannot be read, and where
        // the data is.
        QVERIFY2(told.contains("A backup whose record cannot be read is kept beside " + recordPath + ". The record "
                               "cannot be read ("),
                 qPrintable(told));
        QVERIFY2(told.contains("The data is in:\n" + data + "\n\nWhat to do next: "), qPrintable(told));
    } else {
        QVERIFY2(told.contains("does not take:\n" + recordPath), qPrintable(told));
    }
    // A second start, after the data was moved aside, names the kept folder and the record kept
    // with it.
    const QString later = toldAtStart();
    QVERIFY2(later.contains(startup_cleanup::keptBackupMessage(aside)), qPrintable(later));
    QVERIFY2(later.contains("and is kept as it is beside it:\n" + aside + keptAs), qPrintable(later));
}

void TestBackup::unusableRecordWithoutDataStopsTheBackup()
{
    // A record that cannot be used where this run's record goes is not
    // overwritten: the backup stops, the drive untouched.
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString recordPath = home->path() + "/TAVIK_IMAGER_BACKUP/VOQ.custody.json";
    // An empty record where this run's record goes, with no data folder beside it.
    writeFile(recordPath, "");
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    QVERIFY(!custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));
    QVERIFY2(custody.refusal().contains("the custody record " + recordPath + " cannot be used"),
             qPrintable(custody.refusal()));
    // The unusable record is left in place, with its empty content unchanged.
    QVERIFY(QFileInfo::exists(recordPath));
    QCOMPARE(readAll(recordPath), QByteArray());
}

void TestBackup::backupFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("logged");
    // The fake rsync's two error lines end up in one log line after the exit code.
    QTest::newRow("rsync exits 23") << "rsync 23"
                                    << "No backup: rsync exited with code 23: rsync: [sender] send_files "
                                       "failed to open /Volumes/TAVIK VOQ/x: Permission denied (13)";
    QTest::newRow("rsync exits 11") << "rsync 11"
                                    << "No backup: rsync exited with code 11: rsync error: error in file IO "
                                       "(code 11)";
    QTest::newRow("rsync missing") << "no rsync" << "No backup: rsync could not be started";
    // An unset HOME and an empty HOME log the same text.
    QTest::newRow("HOME unset") << "no home" << "No backup: HOME is not set";
    QTest::newRow("HOME empty") << "empty home" << "No backup: HOME is not set";
    // Only the prefix is checked; the path follows it in the log.
    QTest::newRow("backup path is a file") << "backup file" << "No backup: not a folder: ";
    QTest::newRow("backup path is a link") << "backup link" << "No backup: not a folder: ";
    QTest::newRow("data folder is a link") << "data link" << "No backup: not a folder: ";
}

void TestBackup::backupFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, logged);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());

    const QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    const QString elsewhere = home->path() + "/Elsewhere";
    QVERIFY(QDir().mkpath(elsewhere));
    // Noted beforehand, so the last check applies only when no such folder existed at the top of
    // the file system before the case.
    const bool topExisted = QFileInfo::exists("/TAVIK_IMAGER_BACKUP");
    if (fault.startsWith("rsync ")) {
        // "rsync 23" gives the code "23".
        const QByteArray code = fault.mid(6).toLatin1();
        // The "\\n" reaches printf as \n, so code 23 writes two lines to standard error, as rsync
        // does.
        const QByteArray message =
            code == "23" ? "rsync: [sender] send_files failed to open /Volumes/TAVIK VOQ/x: Permission "
                           "denied (13)\\nrsync error: some files/attrs were not transferred (code 23)"
                         : "rsync error: error in file IO (code 11)";
        QVERIFY(mac.replaceTool(mac_tools::Tool::Rsync,
                                "#!/bin/sh\nprintf \"" + message + "\\n\" >&2\nexit " + code + "\n"));
    } else if (fault == "no rsync") {
        // The disk tools stay: which disk holds the home folder is asked first.
        QVERIFY(QFile::remove(mac.toolPath(mac_tools::Tool::Rsync)));
    } else if (fault == "no home") {
        qunsetenv("HOME");
    } else if (fault == "empty home") {
        qputenv("HOME", "");
    } else if (fault == "backup file") {
        // A plain file where the backup folder goes; its content must survive the refusal.
        writeFile(backup, "the operator's own file");
    } else if (fault == "backup link") {
        // The backup folder is a link to a folder outside; nothing may be written through it.
        QVERIFY(QFile::link(elsewhere, backup));
    } else if (fault == "data link") {
        QVERIFY(QDir().mkpath(backup));
        QVERIFY(QFile::link(elsewhere, backup + "/VOQ"));
    }

    MessageCapture log;
    QVERIFY(!custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));
    // Each fault is logged exactly once.
    QCOMPARE(log.containing(logged).size(), 1);
    if (fault == "rsync 23")
        QVERIFY(log.containing(logged).first().contains("some files/attrs were not transferred (code 23)"));
    // Nothing was copied anywhere.
    QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // If a data folder was made before the failure, it is left empty.
    if (QFileInfo(backup + "/VOQ").isDir())
        QVERIFY(QDir(backup + "/VOQ").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    if (fault == "backup file")
        QCOMPARE(readAll(backup), QByteArray("the operator's own file"));
    if (!topExisted)
        QVERIFY(!QFileInfo::exists("/TAVIK_IMAGER_BACKUP"));
}

void TestBackup::homeOnASmallDisk_data()
{
    QTest::addColumn<int>("mebibytes");
    QTest::addColumn<bool>("backedUp");
    // The tmpfs home holds 16 MiB: 12 MiB of data plus the margin and block rounding fit, 20 MiB
    // do not.
    QTest::newRow("data that fit") << 12 << true;
    QTest::newRow("data that do not fit") << 20 << false;
}

void TestBackup::homeOnASmallDisk()
{
    QFETCH(int, mebibytes);
    QFETCH(bool, backedUp);
    // Mounting needs root; without it the case is skipped.
    if (::getuid() != 0)
        QSKIP("needs root to mount a small file system as the home folder");
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    writeFile(volume + "/Recordings/big.bin", QByteArray(mebibytes * 1024 * 1024, 'r'));
    const QString small = home->path() + "/small";
    QVERIFY(QDir().mkpath(small));
    QCOMPARE(::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=16m"), 0);
    // HOME is the small file system itself, so the free space measured is the tmpfs's.
    qputenv("HOME", QFile::encodeName(small));

    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    MessageCapture log;
    const bool result = custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString());
    // Listed before unmounting, since the copy is on the tmpfs; a missing folder lists as empty.
    const QStringList listing = treeListing(small + "/TAVIK_IMAGER_BACKUP/VOQ");
    // Unmounted before the checks, so a failing check cannot leave the mount in place.
    QVERIFY(::umount(QFile::encodeName(small).constData()) == 0);

    QCOMPARE(result, backedUp);
    if (backedUp) {
        QCOMPARE(listing, treeListing(volume));
    } else {
        QCOMPARE(listing, QStringList());
        const QStringList refused = log.containing("No backup: ");
        QCOMPARE(refused.size(), 1);
        // 16 MiB is 16777216 bytes free; the needed figure has eight digits for 20 MiB of data.
        QVERIFY2(refused.first().contains(QRegularExpression(
                     "No backup: \\d{8} bytes needed \\(and a margin of 5 per cent\\), 16777216 bytes free on "
                     "the home folder's volume")),
                 qPrintable(refused.first()));
    }
}

void TestBackup::nothingToBackUp()
{
    // A scenario with no field drive, so the found main volume is empty.
    SimulatedMac mac("no-drive");
    QVERIFY(mac.ready);
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(!drives.look().isDrive());
    MessageCapture log;
    // No drive to copy counts as success, not as a refusal.
    QVERIFY(custody.backUp(ConfirmedDrive(), mainVolumeFound(drives), QString()));
    QCOMPARE(log.containing("Nothing to back up: the field drive's main volume is not mounted").size(), 1);
    // Passes whether the data folder is absent or empty.
    QVERIFY(QDir(home->path() + "/TAVIK_IMAGER_BACKUP/VOQ").isEmpty());
}

void TestBackup::dataPresent_data()
{
    QTest::addColumn<QString>("removed");
    QTest::addColumn<bool>("present");
    // Data counts as present only when both the application and the configurations folder are on
    // the volume.
    QTest::newRow("both") << "" << true;
    QTest::newRow("application missing") << "TAVIK_VOQ.app" << false;
    QTest::newRow("configurations missing") << "TAVIK_VOQ_Configurations" << false;
}

void TestBackup::dataPresent()
{
    QFETCH(QString, removed);
    QFETCH(bool, present);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    if (!removed.isEmpty())
        QVERIFY(QDir(mac.volumes() + "/TAVIK VOQ/" + removed).removeRecursively());
    DriveTracking drives;
    Custody custody(drives);
    // Asked without calling look() first.
    QCOMPARE(custody.isVoqDataPresent(), present);
}

void TestBackup::restorePutsMissingFilesBack()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    const QStringList before = treeListing(volume);
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    // Confirmed through DriveTracking, as the restore of the same run will expect.
    const ConfirmedDrive confirmed = drives.confirm(drives.queries().fieldDrive.drive);
    QVERIFY(custody.backUp(confirmed, mainVolumeFound(drives), QString()));

    // The installer wrote the volume afresh: a new application, nothing else.
    const QString plist = volume + "/TAVIK_VOQ.app/Contents/Info.plist";
    // Same emptying as installRelease, written out here to check the volume between the steps.
    for (const QString &name : QDir(volume).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        QVERIFY(QFileInfo(volume + "/" + name).isDir() ? QDir(volume + "/" + name).removeRecursively()
                                                      : QFile::remove(volume + "/" + name));
    writeFile(plist, "release 5.0.0");
    // With only the new plist, the data no longer counts as present.
    QVERIFY(!custody.isVoqDataPresent());

    const QString bin = home->path() + "/App.app/Contents/MacOS";
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QDir().mkpath(home->path() + "/App.app/Contents/Resources"));
    QVERIFY(QFile::copy(TAVIK_BUNDLE_DIR "/Contents/Resources/TAVIK.icns",
                        home->path() + "/App.app/Contents/Resources/TAVIK.icns"));
    QVERIFY(QDir::setCurrent(bin));

    // The volume has no custom icon before the restore.
    QVERIFY(!customIconOf(mac, "TAVIK VOQ"));
    // The phase moves to InstallerStarted before the restore, as in the updater's order of steps.
    QVERIFY(custody.recordPhase(data_custody::Phase::InstallerStarted));
    QVERIFY(custody.restoreVoqData());
    // The release's own application stays; the operator's is kept in the backup.
    QCOMPARE(custody.lastSettlement().replaced, QStringList({"TAVIK_VOQ.app/Contents/Info.plist"}));
    QVERIFY(custody.lastSettlement().backupKept);
    const QString data = home->path() + "/TAVIK_IMAGER_BACKUP/VOQ";
    // The backup still matches the drive as it was before, apart from any volume icon entry.
    QCOMPARE(treeListing(data).filter(QRegularExpression("^/(?!.VolumeIcon)")),
             before.filter(QRegularExpression("^/(?!.VolumeIcon)")));
    // After a restore that kept everything, the record moves on to Restored.
    QCOMPARE(data_custody::readRecord(data + ".custody.json")->phase, data_custody::Phase::Restored);

    QVERIFY(custody.isVoqDataPresent());
    QCOMPARE(readAll(plist), QByteArray("release 5.0.0"));
    QCOMPARE(readAll(volume + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
    QCOMPARE(readAll(volume + "/TAVIK_VOQ_Configurations/.calibration"), QByteArray("offset=0.0042\n"));
    // The volume icon is the bundle's icon, and the simulated Mac marks the volume as having a
    // custom icon.
    QCOMPARE(readAll(volume + "/.VolumeIcon.icns"), readAll(TAVIK_BUNDLE_DIR "/Contents/Resources/TAVIK.icns"));
    QVERIFY(customIconOf(mac, "TAVIK VOQ"));
    // Everything but the new application and the icon is as it was before.
    QStringList after = treeListing(volume);
    // Everything but the release's application and the icon is back exactly as before, times and
    // modes included.
    QCOMPARE(after.filter(QRegularExpression("^/(?!TAVIK_VOQ.app|.VolumeIcon)")),
             before.filter(QRegularExpression("^/(?!TAVIK_VOQ.app|.VolumeIcon)")));
}

void TestBackup::restoreFailureIsReported()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    const ConfirmedDrive confirmed = drives.confirm(drives.queries().fieldDrive.drive);
    QVERIFY(custody.backUp(confirmed, mainVolumeFound(drives), QString()));
    QVERIFY(custody.recordPhase(data_custody::Phase::InstallerStarted));
    // Files missing from the drive give the restore something to put back.
    QVERIFY(QDir(mac.volumes() + "/TAVIK VOQ/Field Notes").removeRecursively());
    // An rsync that always fails with code 23 is put in after the backup, so only the restore
    // meets it.
    QVERIFY(mac.replaceTool(mac_tools::Tool::Rsync,
                            "#!/bin/sh\necho 'rsync error: some files/attrs were not transferred (code 23)' >&2\nexit 23\n"));
    MessageCapture log;
    QVERIFY(!custody.restoreVoqData());
    QCOMPARE(log.containing("Restore: rsync exited with code 23: rsync error: some files/attrs").size(), 1);
    // Each file that did not reach the drive is logged as kept in the backup.
    QCOMPARE(log.containing("Not on the drive, kept in the backup: Field Notes/2026-11-30 survey.txt").size(), 1);
    QVERIFY(custody.lastSettlement().backupKept);
    // The backup's copy of the missing file is still whole.
    QCOMPARE(readAll(home->path() + "/TAVIK_IMAGER_BACKUP/VOQ/Field Notes/2026-11-30 survey.txt"),
             QByteArray("Survey notes of the operator.\n"));
}

void TestBackup::restoreReadsOnlyRealFolders_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("backup folder is a link") << "TAVIK_IMAGER_BACKUP";
    QTest::newRow("data folder is a link") << "TAVIK_IMAGER_BACKUP/VOQ";
}

void TestBackup::restoreReadsOnlyRealFolders()
{
    QFETCH(QString, link);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    QVERIFY(QDir(volume + "/Field Notes").removeRecursively());
    const QString elsewhere = home->path() + "/Elsewhere";
    // Planted files in both layouts, so either link would offer a Field Notes folder to restore
    // from.
    writeFile(elsewhere + "/VOQ/Field Notes/planted.txt", "not the operator's");
    writeFile(elsewhere + "/Field Notes/planted.txt", "not the operator's");
    // For the data-folder row, the real backup folder is made so the link can sit inside it.
    if (link.endsWith("/VOQ"))
        QVERIFY(QDir().mkpath(home->path() + "/TAVIK_IMAGER_BACKUP"));
    QVERIFY(QFile::link(elsewhere, home->path() + "/" + link));
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    // The drive is confirmed, but this Custody made no backup, so it has nothing of its own to
    // restore.
    drives.confirm(drives.queries().fieldDrive.drive);
    MessageCapture log;
    QVERIFY(!custody.restoreVoqData());
    QCOMPARE(log.containing("Nothing restored: this run made no backup").size(), 1);
    // Nothing from the planted folders reaches the drive.
    QVERIFY(!QFileInfo::exists(volume + "/Field Notes"));
}

void TestBackup::restoreWithoutMainVolume_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("no drive") << "no-drive";
    // With no drive, or with two drives, no single main volume is found.
    QTest::newRow("two drives") << "two-drives";
}

void TestBackup::restoreWithoutMainVolume()
{
    QFETCH(QString, scenario);
    SimulatedMac mac(scenario);
    QVERIFY(mac.ready);
    // A backup left on disk, which this run did not make, must not be restored anywhere.
    writeFile(home->path() + "/TAVIK_IMAGER_BACKUP/VOQ/TAVIK_VOQ_Configurations/site.cfg", "backup");
    // The working directory is the build's real bundle, so an icon step would have a file to copy.
    QVERIFY(QDir::setCurrent(TAVIK_BUNDLE_DIR "/Contents/MacOS"));
    const QStringList machineBefore = treeListing(mac.root);
    const QStringList homeBefore = treeListing(home->path());
    // Noted beforehand so the last check applies only when there was no icon at the top of the
    // file system before.
    const bool topIconExisted = QFileInfo::exists("/.VolumeIcon.icns");

    DriveTracking drives;
    Custody custody(drives);
    MessageCapture log;
    QVERIFY(!custody.isVoqDataPresent());
    QVERIFY(!custody.restoreVoqData());
    QCOMPARE(log.containing("Nothing restored: this run made no backup").size(), 1);
    // Both lines are logged: there was no backup of this run, and no main volume to look for data
    // on.
    QCOMPARE(log.containing("The field drive's main volume was not found, so its data could not be looked for on it").size(), 1);

    // Neither the simulated machine nor the home folder changed at all.
    QCOMPARE(treeListing(mac.root), machineBefore);
    QCOMPARE(treeListing(home->path()), homeBefore);
    // Nothing was restored to the top of the file system, for lack of a volume path.
    QVERIFY(!QFileInfo::exists("/TAVIK_VOQ_Configurations/site.cfg"));
    if (!topIconExisted)
        QVERIFY(!QFileInfo::exists("/.VolumeIcon.icns"));
}

void TestBackup::macMetadataKept_data()
{
    QTest::addColumn<QString>("item");
    // Each value is a part of what itemState reports for the item on the drive.
    QTest::addColumn<QString>("state"); // part of what the original shows
    QTest::newRow("extended attributes, resource fork, Finder tags")
        << "extended attributes" << "user.com.apple.ResourceFork=";
    QTest::newRow("hard-linked pair") << "hard links" << "2 links, one file";
    QTest::newRow("sparse file of 200 MB") << "sparse file"
                                           << "200000000 bytes, at most 1 MiB on disk, holds calibration block";
    // The mode shows up as "600" in the state.
    QTest::newRow("mode 0600") << "mode 0600" << "600";
    QTest::newRow("old modification time") << "old modification time" << "1000000000";
}

void TestBackup::macMetadataKept()
{
    QFETCH(QString, item);
    QFETCH(QString, state);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    // Extended-attribute cases are skipped where the test's folders cannot hold attributes.
    const QString unsupported = attributesUnsupported(item, volume);
    if (!unsupported.isEmpty())
        QSKIP(qPrintable(unsupported));
    makeItem(volume, item);
    // makeItem checks with QVERIFY inside itself, which does not end this function, so a failure
    // there is caught here.
    if (QTest::currentTestFailed())
        return;
    const QString before = itemState(volume, item);
    // Confirms the item was made as the row expects before anything is copied.
    QVERIFY2(before.contains(state), qPrintable(before));

    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    const ConfirmedDrive confirmed = drives.confirm(drives.queries().fieldDrive.drive);
    // On failure the refusal is printed, to show which check stopped the backup.
    QVERIFY2(custody.backUp(confirmed, mainVolumeFound(drives), QString()), qPrintable(custody.refusal()));
    const QString data = home->path() + "/TAVIK_IMAGER_BACKUP/VOQ";
    QCOMPARE(itemState(data, item), before);

    installRelease(volume);
    // After the install, the item is gone: an attribute item reports none on the file and folder
    // and missing content, any other item reports "missing".
    QCOMPARE(itemState(volume, item), QString(item == "extended attributes" ? "none | folder none | content (missing)"
                                                                              : "missing"));
    QVERIFY(custody.recordPhase(data_custody::Phase::InstallerStarted));
    MessageCapture log;
    QVERIFY2(custody.restoreVoqData(), qPrintable(custody.lastSettlement().why));
    // The restore puts the item back exactly as it was on the drive.
    QCOMPARE(itemState(volume, item), before);
    // Nothing is reported as not kept on the drive.
    QCOMPARE(log.containing("Not kept on the drive").size(), 0);
    QCOMPARE(custody.lastSettlement().replaced, QStringList({"TAVIK_VOQ.app/Contents/Info.plist"}));
    QCOMPARE(data_custody::readRecord(data + ".custody.json")->phase, data_custody::Phase::Restored);
}

void TestBackup::lostMetadataIsCaught_data()
{
    QTest::addColumn<QString>("item");
    // In a backup row the copy to the home folder loses the item; in a restore row, the copy back
    // to the drive.
    QTest::addColumn<QString>("phase"); // the copy that loses it: backup or restore
    QTest::addColumn<QString>("drop");  // an option that copy goes without
    QTest::addColumn<QString>("after"); // a change to the copy between the copy and its check
    QTest::addColumn<QString>("told");  // what the check names
    const QString tags = "extended attributes user.com.apple.ResourceFork, user.com.apple.metadata:_kMDItemUserTags";
    // Drops the file's extended attributes, keeping its content, mode and time.
    const QString strip = "f=\"$dest/Survey/tagged.txt\"; cat \"$f\" > \"$f.t\" && chmod --reference=\"$f\" \"$f.t\" "
                          "&& touch -r \"$f\" \"$f.t\" && mv \"$f.t\" \"$f\"";
    QTest::newRow("backup without -E") << "extended attributes" << "backup" << "-E" << ""
                                       << "Survey/tagged.txt: " + tags + " on the drive, none in the copy";
    QTest::newRow("backup: folder's attributes without -E")
        << "extended attributes" << "backup" << "-E" << ""
        << "Survey: extended attributes user.com.apple.FinderInfo on the drive, none in the copy";
    QTest::newRow("backup without -H")
        << "hard links" << "backup" << "-H" << ""
        << "Survey/take.wav: 2 links, data first named Survey/take (linked).wav on the drive, 1 link in the copy";
    QTest::newRow("backup without -S") << "sparse file" << "backup" << "-S" << ""
                                       << "Survey/disk.img: takes 4 KiB on disk on the drive, 190.7 MiB in the copy";
    QTest::newRow("backup: attributes stripped after the copy")
        << "extended attributes" << "backup" << "" << strip
        << "Survey/tagged.txt: " + tags + " on the drive, none in the copy";
    QTest::newRow("backup: mode changed after the copy")
        << "mode 0600" << "backup" << "" << "chmod 644 \"$dest/Survey/private.key\""
        << "Survey/private.key: mode 0600 on the drive, 0644 in the copy";
    // Only the start of the copy's time is checked, since it depends on when the case runs.
    QTest::newRow("backup: time changed after the copy")
        << "old modification time" << "backup" << "" << "touch \"$dest/Survey/2001 notes.txt\""
        << "Survey/2001 notes.txt: modified at 2001-09-09T01:46:40Z on the drive, at 20";
    QTest::newRow("restore without -E") << "extended attributes" << "restore" << "-E" << ""
                                        << "Survey/tagged.txt: " + tags + " in the backup, none on the drive";
    QTest::newRow("restore without -H")
        << "hard links" << "restore" << "-H" << ""
        << "Survey/take.wav: 2 links, data first named Survey/take (linked).wav in the backup, 1 link on the drive";
    QTest::newRow("restore without -S") << "sparse file" << "restore" << "-S" << ""
                                        << "Survey/disk.img: takes 4 KiB on disk in the backup, 190.7 MiB on the drive";
    QTest::newRow("restore: attributes stripped after the copy")
        << "extended attributes" << "restore" << "" << strip
        << "Survey/tagged.txt: " + tags + " in the backup, none on the drive";
    QTest::newRow("restore: mode changed after the copy")
        << "mode 0600" << "restore" << "" << "chmod 644 \"$dest/Survey/private.key\""
        << "Survey/private.key: mode 0600 in the backup, 0644 on the drive";
}

void TestBackup::lostMetadataIsCaught()
{
    QFETCH(QString, item);
    QFETCH(QString, phase);
    QFETCH(QString, drop);
    QFETCH(QString, after);
    QFETCH(QString, told);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    // Extended-attribute rows are skipped where attributes cannot be held.
    const QString unsupported = attributesUnsupported(item, volume);
    if (!unsupported.isEmpty())
        QSKIP(qPrintable(unsupported));
    makeItem(volume, item);
    if (QTest::currentTestFailed())
        return;
    const QString before = itemState(volume, item);
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    const ConfirmedDrive confirmed = drives.confirm(drives.queries().fieldDrive.drive);
    const QString data = home->path() + "/TAVIK_IMAGER_BACKUP/VOQ";
    if (phase == "backup") {
        standInRsync(mac, drop, after);
        QVERIFY(!custody.backUp(confirmed, mainVolumeFound(drives), QString()));
        // The refusal begins with a fixed text and names the lost item.
        QVERIFY2(custody.refusal().startsWith("the copy does not match the drive: "),
                 qPrintable(custody.refusal()));
        QVERIFY2(custody.refusal().contains(told), qPrintable(custody.refusal()));
        // The drive is untouched.
        QCOMPARE(itemState(volume, item), before);
        return;
    }
    QVERIFY2(custody.backUp(confirmed, mainVolumeFound(drives), QString()), qPrintable(custody.refusal()));
    installRelease(volume);
    QVERIFY(custody.recordPhase(data_custody::Phase::InstallerStarted));
    // Installed after the install and the phase change, so only the restore's copy is affected.
    standInRsync(mac, drop, after);
    MessageCapture log;
    QVERIFY(!custody.restoreVoqData());
    // The settlement names the loss and says the drive did not keep everything.
    QVERIFY2(custody.lastSettlement().why.contains(told), qPrintable(custody.lastSettlement().why));
    QVERIFY2(custody.lastSettlement().why.contains("did not keep everything on the drive"),
             qPrintable(custody.lastSettlement().why));
    // The data does not count as being on the drive; the backup is kept, and the operator is to be
    // told.
    QVERIFY(!custody.lastSettlement().dataOnDrive);
    QVERIFY(custody.lastSettlement().backupKept);
    QVERIFY(custody.lastSettlement().tell);
    QCOMPARE(log.containing("Not kept on the drive, whole in the backup: " + told).size(), 1);
    // Never called back: the record stays before the restore, the backup whole.
    QVERIFY(data_custody::readRecord(data + ".custody.json")->phase != data_custody::Phase::Restored);
    // The backup still holds the item as it was before.
    QCOMPARE(itemState(data, item), before);
}

void TestBackup::iconOnlyWhenTheReleaseLacksIt_data()
{
    // Empty: no icon file; "ours": the bundle's own icon bytes; any other text: a different icon
    // file.
    QTest::addColumn<QString>("releaseIcon"); // what the release puts at .VolumeIcon.icns
    QTest::addColumn<bool>("setAgain");
    QTest::newRow("release without an icon") << "" << true;
    QTest::newRow("release with another icon") << "another icon" << true;
    QTest::newRow("release with the updater's icon") << "ours" << false;
}

void TestBackup::iconOnlyWhenTheReleaseLacksIt()
{
    QFETCH(QString, releaseIcon);
    QFETCH(bool, setAgain);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    const ConfirmedDrive confirmed = drives.confirm(drives.queries().fieldDrive.drive);
    QVERIFY(custody.backUp(confirmed, mainVolumeFound(drives), QString()));
    installRelease(volume);
    const QByteArray ours = readAll(TAVIK_BUNDLE_DIR "/Contents/Resources/TAVIK.icns");
    // The release's own icon, if any, is written after installRelease has emptied the volume.
    if (!releaseIcon.isEmpty())
        writeFile(volume + "/.VolumeIcon.icns", releaseIcon == "ours" ? ours : releaseIcon.toUtf8());
    // The volume has no custom icon mark before the restore.
    QVERIFY(!customIconOf(mac, "TAVIK VOQ"));
    QVERIFY(custody.recordPhase(data_custody::Phase::InstallerStarted));
    QVERIFY2(custody.restoreVoqData(), qPrintable(custody.lastSettlement().why));
    // SetFile marks the volume only when the updater set the icon.
    QCOMPARE(customIconOf(mac, "TAVIK VOQ"), setAgain);
    // In every row the volume ends with the bundle's icon, including the row where another icon
    // was there first.
    QCOMPARE(readAll(volume + "/.VolumeIcon.icns"), ours);
    // No ".partial" icon file is left on the volume.
    QVERIFY(!QFileInfo::exists(volume + "/.VolumeIcon.icns.partial"));
}

void TestBackup::iconOnlyOnTheDrive_data()
{
    QTest::addColumn<QString>("volume");
    QTest::newRow("another volume") << "Other Disk";
    QTest::newRow("empty path") << "";
    // An empty path and a path of blanks are refused like a volume of another disk.
    QTest::newRow("blank path") << "   ";
}

void TestBackup::iconOnlyOnTheDrive()
{
    QFETCH(QString, volume);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString other = mac.volumes() + "/Other Disk";
    QVERIFY(QDir().mkpath(other));
    // The "Other Disk" row uses an existing folder among the simulated volumes; the other rows
    // pass the text as it is.
    const QString path = volume == "Other Disk" ? other : volume;
    DriveTracking drives;
    Custody custody(drives);
    QVERIFY(drives.look().isDrive());
    MessageCapture log;
    // A path that is not a volume of the field drive is refused with one log line naming it.
    custody.setVolumeIcon(path, TAVIK_BUNDLE_DIR "/Contents/Resources/TAVIK.icns");
    QCOMPARE(log.containing("No icon set, not a volume of the field drive: " + path).size(), 1);
    // No icon file is written on the other volume or on the drive.
    QVERIFY(!QFileInfo::exists(other + "/.VolumeIcon.icns"));
    QVERIFY(!QFileInfo::exists(mac.volumes() + "/TAVIK VOQ/.VolumeIcon.icns"));

    // The same call on the drive's main volume writes the icon file and marks the volume.
    custody.setVolumeIcon(mac.volumes() + "/TAVIK VOQ", TAVIK_BUNDLE_DIR "/Contents/Resources/TAVIK.icns");
    QVERIFY(QFileInfo::exists(mac.volumes() + "/TAVIK VOQ/.VolumeIcon.icns"));
    QVERIFY(customIconOf(mac, "TAVIK VOQ"));
}

// Runs the tests with a QCoreApplication and no GUI; cleanup needs the application for
// applicationDirPath.
QTEST_GUILESS_MAIN(TestBackup)
#include "tst_backup.moc"
