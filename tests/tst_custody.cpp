// Data custody without any tool running: the decision table, the record on
// disk, the comparison of a backup with the drive, the texts, the updater lock
// and the options the simulated Mac's rsync accepts.

#include "core/custody/data_custody.h"
#include "core/custody/updater_lock.h"
#include "sim/rsync_options.h"

#include <QtTest>

#include "testsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace data_custody;
using testsupport::writeFile;

Q_DECLARE_METATYPE(data_custody::Phase)
Q_DECLARE_METATYPE(data_custody::Content)
Q_DECLARE_METATYPE(data_custody::Action)

namespace {

drive_gate::DriveIdentity identity(const QString &media, const QString &volumeUuid)
{
    drive_gate::DriveIdentity id;
    id.mediaName = media;
    id.protocol = QStringLiteral("USB");
    id.diskBytes = 64023257088;
    id.volumeUuid = volumeUuid;
    id.partitionUuid = volumeUuid + QStringLiteral("-p");
    return id;
}

Record sampleRecord()
{
    Record record;
    record.run = QStringLiteral("20261212-224012-4711");
    record.phase = Phase::InstallerEnded;
    record.drive = identity(QStringLiteral("SanDisk Extreme"), QStringLiteral("AAAA"));
    record.drive.serial = QStringLiteral("4C530001");
    record.drive.location = QStringLiteral("0x01100000");
    record.driveDescription = QStringLiteral("\"TAVIK VOQ\", 64.0 GB, USB, SanDisk Extreme");
    record.driveAfterInstaller = identity(QStringLiteral("SanDisk Extreme"), QStringLiteral("BBBB"));
    record.image = QStringLiteral("/private/var/tmp/TAVIK_IMAGER_Updater/TAVIK_Imager_5.0.0.dmg");
    record.imageVersion = QStringLiteral("5.0.0");
    record.backupFolder = QStringLiteral("/Users/operator/TAVIK_IMAGER_BACKUP/VOQ");
    record.installerCode = 252;
    record.replaced = QStringList{QStringLiteral("TAVIK_VOQ_Configurations/settings.json")};
    return record;
}

drive_gate::Verdict driveVerdict(const drive_gate::DriveIdentity &id)
{
    drive_gate::Verdict verdict;
    verdict.outcome = drive_gate::Verdict::Outcome::Drive;
    verdict.drive.node = QStringLiteral("/dev/disk4");
    verdict.drive.mainVolume = QStringLiteral("/Volumes/TAVIK VOQ");
    verdict.drive.identity = id;
    return verdict;
}

} // namespace

class TestCustody : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
    void sameDrive_data();
    void sameDrive();
    void recordRoundTrip_data();
    void recordRoundTrip();
    void recordNotAFile_data();
    void recordNotAFile();
    void recordRewrittenWhole();
    void recordWriteFails();
    void badRecords_data();
    void badRecords();
    void custodyFolderNames_data();
    void custodyFolderNames();
    void recordFolderRefusal_data();
    void recordFolderRefusal();
    void copyTemporaryNames_data();
    void copyTemporaryNames();
    void copyTemporariesRemoved();
    void names_data();
    void names();
    void trees_data();
    void trees();
    void unreadableTreeIsNotComplete();
    void sameContent_data();
    void sameContent();
    void texts();
    void keptBackupFolders_data();
    void keptBackupFolders();
    void earlierBackupsHoldData();
    void lock();
    void lockFileNotAFile_data();
    void lockFileNotAFile();
    void macRsyncOptions_data();
    void macRsyncOptions();
    void hostRsyncArguments_data();
    void hostRsyncArguments();
    void macRsyncRefusesAndRuns();
};

void TestCustody::decision_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<bool>("backupPresent");
    QTest::addColumn<bool>("driveFound");
    QTest::addColumn<bool>("sameDrive");
    QTest::addColumn<bool>("mounted");
    QTest::addColumn<Content>("content");
    QTest::addColumn<Action>("action");

    // The backup is gone (the operator removed it): nothing is held.
    QTest::newRow("backup gone") << Phase::InstallerEnded << false << true << true << true << Content::NotCompared
                                 << Action::ForgetRecord;
    // Verified on the recorded drive, whatever the phase: the backup may go.
    QTest::newRow("backed up, drive untouched") << Phase::BackedUp << true << true << true << true
                                                << Content::Complete << Action::RemoveBackup;
    QTest::newRow("killed while backing up, drive untouched") << Phase::BackingUp << true << true << true << true
                                                              << Content::Complete << Action::RemoveBackup;
    QTest::newRow("installer ended, data on the drive") << Phase::InstallerEnded << true << true << true << true
                                                        << Content::Complete << Action::RemoveBackup;
    QTest::newRow("restored, nothing replaced") << Phase::Restored << true << true << true << true
                                                << Content::Complete << Action::RemoveBackup;
    // Put back only once the installer may have touched the drive.
    QTest::newRow("installer started, data missing") << Phase::InstallerStarted << true << true << true << true
                                                     << Content::Lacking << Action::Restore;
    QTest::newRow("installer ended, data missing") << Phase::InstallerEnded << true << true << true << true
                                                   << Content::Lacking << Action::Restore;
    QTest::newRow("backed up, files missing from an untouched drive")
        << Phase::BackedUp << true << true << true << true << Content::Lacking << Action::KeepAndTell;
    // Never onto another drive, an unmounted volume, or no drive.
    QTest::newRow("another drive with the name") << Phase::InstallerEnded << true << true << false << true
                                                 << Content::NotCompared << Action::KeepAndTell;
    QTest::newRow("no drive") << Phase::InstallerStarted << true << false << false << false
                              << Content::NotCompared << Action::KeepAndTell;
    QTest::newRow("main volume not mounted") << Phase::InstallerEnded << true << true << true << false
                                             << Content::NotCompared << Action::KeepAndTell;
    QTest::newRow("content not compared on the same drive") << Phase::InstallerEnded << true << true << true
                                                            << true << Content::NotCompared
                                                            << Action::KeepAndTell;
    // Files the release replaced stay in the backup.
    QTest::newRow("installer ended, files replaced") << Phase::InstallerEnded << true << true << true << true
                                                     << Content::Replaced << Action::Restore;
    QTest::newRow("backed up, files changed on an untouched drive")
        << Phase::BackedUp << true << true << true << true << Content::Replaced << Action::KeepAndTell;
    QTest::newRow("restored, files replaced") << Phase::Restored << true << true << true << true
                                              << Content::Replaced << Action::Keep;
    QTest::newRow("restored, drive gone") << Phase::Restored << true << false << false << false
                                          << Content::NotCompared << Action::Keep;
}

void TestCustody::decision()
{
    QFETCH(Phase, phase);
    QFETCH(bool, backupPresent);
    QFETCH(bool, driveFound);
    QFETCH(bool, sameDrive);
    QFETCH(bool, mounted);
    QFETCH(Content, content);
    QFETCH(Action, action);
    Record record = sampleRecord();
    record.phase = phase;
    Observed observed;
    observed.backupPresent = backupPresent;
    observed.driveFound = driveFound;
    observed.sameDrive = sameDrive;
    observed.mainVolumeMounted = mounted;
    observed.content = content;
    QCOMPARE(actionName(nextAction(record, observed)), actionName(action));
}

void TestCustody::sameDrive_data()
{
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<QString>("media");
    QTest::addColumn<QString>("volumeUuid");
    QTest::addColumn<QString>("serialThen"); // the recorded drive's serial number
    QTest::addColumn<QString>("serialNow");
    QTest::addColumn<bool>("watched");       // the run watched the drive without a break
    QTest::addColumn<bool>("same");
    const QString s1 = QStringLiteral("4C530001");
    const QString s2 = QStringLiteral("4C530002");
    QTest::newRow("before the installer, same drive") << Phase::BackedUp << "SanDisk Extreme" << "AAAA" << s1 << s1
                                                      << false << true;
    QTest::newRow("before the installer, no serial, same volume") << Phase::BackedUp << "SanDisk Extreme" << "AAAA"
                                                                  << "" << "" << false << true;
    QTest::newRow("before the installer, new volume UUID") << Phase::BackedUp << "SanDisk Extreme" << "BBBB" << s1
                                                           << s1 << false << false;
    QTest::newRow("after the installer, new volume UUID") << Phase::InstallerStarted << "SanDisk Extreme"
                                                          << "BBBB" << s1 << s1 << false << true;
    QTest::newRow("after the installer, a twin") << Phase::InstallerEnded << "SanDisk Extreme" << "BBBB" << s1
                                                 << s2 << true << false;
    QTest::newRow("after the installer, serial no longer readable") << Phase::InstallerEnded << "SanDisk Extreme"
                                                                    << "BBBB" << s1 << "" << true << false;
    QTest::newRow("after the installer, no serial, watched all along") << Phase::InstallerEnded
                                                                       << "SanDisk Extreme" << "BBBB" << "" << ""
                                                                       << true << true;
    QTest::newRow("after the installer, no serial, not watched") << Phase::InstallerEnded << "SanDisk Extreme"
                                                                 << "BBBB" << "" << "" << false << false;
    QTest::newRow("after the installer, another drive") << Phase::InstallerEnded << "Kingston DataTraveler"
                                                        << "AAAA" << s1 << s1 << true << false;
}

void TestCustody::sameDrive()
{
    QFETCH(Phase, phase);
    QFETCH(QString, media);
    QFETCH(QString, volumeUuid);
    QFETCH(QString, serialThen);
    QFETCH(QString, serialNow);
    QFETCH(bool, watched);
    QFETCH(bool, same);
    Record record = sampleRecord();
    record.phase = phase;
    record.drive.serial = serialThen;
    drive_gate::DriveIdentity now = identity(media, volumeUuid);
    now.serial = serialNow;
    now.location = record.drive.location;
    const drive_gate::SameDrive result =
        sameDriveAs(record, driveVerdict(now), watched, watched ? QString() : QStringLiteral("it left the Mac"));
    QCOMPARE(result.same, same);
    QCOMPARE(result.reason.isEmpty(), same);
    if (!same)
        QVERIFY2(result.reason.contains(record.driveDescription), qPrintable(result.reason));

    drive_gate::Verdict none;
    none.reason = QStringLiteral("No TAVIK drive is connected.");
    const drive_gate::SameDrive absent = sameDriveAs(record, none, true);
    QVERIFY(!absent.same);
    QVERIFY(absent.reason.endsWith(none.reason));
}

void TestCustody::recordRoundTrip_data()
{
    QTest::addColumn<Phase>("phase");
    for (Phase phase : {Phase::BackingUp, Phase::BackedUp, Phase::InstallerStarted, Phase::InstallerEnded,
                        Phase::Restored})
        QTest::newRow(qPrintable(phaseName(phase))) << phase;
}

void TestCustody::recordRoundTrip()
{
    QFETCH(Phase, phase);
    QTemporaryDir dir;
    Record record = sampleRecord();
    record.phase = phase;
    const QString path = dir.path() + "/VOQ.custody.json";
    QVERIFY(writeRecord(path, record));
    QVERIFY(!QFileInfo::exists(path + ".new"));
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    const std::optional<Record> back = readRecord(path);
    QVERIFY(back);
    QCOMPARE(back->run, record.run);
    QCOMPARE(back->phase, phase);
    QVERIFY(back->drive == record.drive);
    QCOMPARE(back->driveDescription, record.driveDescription);
    QCOMPARE(back->image, record.image);
    QCOMPARE(back->imageVersion, record.imageVersion);
    QCOMPARE(back->backupFolder, record.backupFolder);
    QCOMPARE(back->replaced, record.replaced);
    // What the installer did is part of the record only once it ended.
    const bool ended = phase >= Phase::InstallerEnded;
    QCOMPARE(back->installerCode, ended ? 252 : -1);
    QCOMPARE(back->driveAfterInstaller == record.driveAfterInstaller, ended);
    QCOMPARE(recordPaths(dir.path()), QStringList{path});
}

// A record is read only as a regular file of at most 1 MiB: a link is not
// followed, a named pipe not waited on, and the reason says which.
void TestCustody::recordNotAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // %1 the record's path
    QTest::newRow("a link to a good record")
        << "link" << "%1 is a link, which the updater does not follow: put the file itself there";
    QTest::newRow("a named pipe")
        << "fifo" << "%1 is a named pipe (FIFO), not a file: remove it and put the file itself there";
    QTest::newRow("past 1 MiB") << "large"
                                << "%1 is larger than 1048576 bytes (1048577 bytes), too large for what it should "
                                   "hold; it was not read";
}

void TestCustody::recordNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.path() + "/VOQ.custody.json";
    if (kind == "link") {
        QVERIFY(writeRecord(dir.path() + "/elsewhere.json", sampleRecord()));
        QVERIFY(QFile::link(dir.path() + "/elsewhere.json", path));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        writeFile(path, QByteArray(1048577, ' '));
    }
    QString why;
    QVERIFY(!readRecord(path, &why));
    QCOMPARE(why, error.arg(path));
}

void TestCustody::recordRewrittenWhole()
{
    // A later phase replaces the file by a rename: a reader holding the old
    // file still reads the old record whole.
    QTemporaryDir dir;
    const QString path = dir.path() + "/VOQ.custody.json";
    Record record = sampleRecord();
    record.phase = Phase::BackedUp;
    QVERIFY(writeRecord(path, record));
    QFile old(path);
    QVERIFY(old.open(QIODevice::ReadOnly));
    record.phase = Phase::InstallerStarted;
    QVERIFY(writeRecord(path, record));
    QCOMPARE(recordFromJson(old.readAll())->phase, Phase::BackedUp);
    QCOMPARE(readRecord(path)->phase, Phase::InstallerStarted);
    // A leftover of a write that was cut short does not stop the next one.
    writeFile(path + ".new", "{\"run\": \"cut sh");
    QVERIFY(writeRecord(path, record));
    QVERIFY(!QFileInfo::exists(path + ".new"));
    QCOMPARE(recordPaths(dir.path()), QStringList{path});
}

void TestCustody::recordWriteFails()
{
    QTemporaryDir dir;
    QString error;
    QVERIFY(!writeRecord(dir.path() + "/missing folder/VOQ.custody.json", sampleRecord(), &error));
    QVERIFY2(error.startsWith("cannot create "), qPrintable(error));
    // A link planted where the new file goes is not followed.
    const QString path = dir.path() + "/VOQ.custody.json";
    writeFile(dir.path() + "/target", "not ours");
    QVERIFY(QFile::link(dir.path() + "/target", path + ".new"));
    QVERIFY(writeRecord(path, sampleRecord()));
    QCOMPARE(QFile(dir.path() + "/target").size(), qint64(8));
}

void TestCustody::badRecords_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << QByteArray("{\"run\": \"x\"") << "not a JSON object";
    QTest::newRow("an array") << QByteArray("[]") << "not a JSON object";
    QTest::newRow("unknown phase") << QByteArray(R"({"run":"r","phase":"done","backupFolder":"/b"})")
                                   << "no known phase";
    QTest::newRow("no run") << QByteArray(R"({"phase":"installer-started","backupFolder":"/b"})") << "no run";
    QTest::newRow("relative backup folder")
        << QByteArray(R"({"run":"r","phase":"installer-started","backupFolder":"b"})") << "no backup folder";
}

void TestCustody::badRecords()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QString why;
    QVERIFY(!recordFromJson(json, &why));
    QVERIFY2(why.startsWith(error), qPrintable(why));
}

void TestCustody::custodyFolderNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("taken");
    QTest::newRow("the data folder") << "VOQ" << true;
    QTest::newRow("dated") << "VOQ-20261212-223000" << true;
    QTest::newRow("dated, second of the second") << "VOQ-20261212-223000-2" << true;
    QTest::newRow("other spelling") << "voq" << false;
    QTest::newRow("date cut short") << "VOQ-20261212" << false;
    QTest::newRow("more after the date") << "VOQ-20261212-223000-old" << false;
    QTest::newRow("another name") << "Documents" << false;
    QTest::newRow("the backup folder") << "TAVIK_IMAGER_BACKUP" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot-dot") << ".." << false;
}

void TestCustody::custodyFolderNames()
{
    QFETCH(QString, name);
    QFETCH(bool, taken);
    QCOMPARE(isCustodyFolderName(name), taken);
}

void TestCustody::recordFolderRefusal_data()
{
    QTest::addColumn<QString>("record");  // relative to the test's folder B
    QTest::addColumn<QString>("folder");  // what the record names; B/ for the test's folder
    QTest::addColumn<QString>("setup");   // what is at B/VOQ
    QTest::addColumn<QString>("refusal"); // empty: taken
    QTest::newRow("the data folder") << "VOQ.custody.json" << "B/VOQ" << "folder" << "";
    QTest::newRow("a dated folder") << "VOQ-20261212-223000.custody.json" << "B/VOQ-20261212-223000" << ""
                                    << "";
    QTest::newRow("gone") << "VOQ.custody.json" << "B/VOQ" << "" << "";
    QTest::newRow("a doubled slash") << "VOQ.custody.json" << "B//VOQ" << "folder" << "";
    QTest::newRow("outside the backup folder") << "VOQ.custody.json" << "/home/operator/Documents" << ""
                                               << "is not in";
    QTest::newRow("the backup folder itself") << "VOQ.custody.json" << "B" << "" << "is not in";
    QTest::newRow("another folder of it") << "VOQ.custody.json" << "B/Photos" << "" << "is not named VOQ";
    QTest::newRow("deeper down") << "VOQ.custody.json" << "B/VOQ/VOQ" << "folder" << "is not in";
    QTest::newRow("dot-dot out and back") << "VOQ.custody.json" << "B/../B/VOQ" << "folder"
                                          << "not written as a plain path";
    QTest::newRow("dot") << "VOQ.custody.json" << "B/./VOQ" << "folder" << "not written as a plain path";
    QTest::newRow("relative") << "VOQ.custody.json" << "VOQ" << "" << "not written as a plain path";
    QTest::newRow("another backup's folder") << "VOQ.custody.json" << "B/VOQ-20261212-223000" << ""
                                             << "the record is not the one of";
    QTest::newRow("a link") << "VOQ.custody.json" << "B/VOQ" << "link" << "is a link";
    QTest::newRow("a file") << "VOQ.custody.json" << "B/VOQ" << "file" << "is not a folder";
}

void TestCustody::recordFolderRefusal()
{
    QFETCH(QString, record);
    QFETCH(QString, folder);
    QFETCH(QString, setup);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString b = dir.path() + "/TAVIK_IMAGER_BACKUP";
    QVERIFY(QDir().mkpath(b));
    if (setup == "folder")
        QVERIFY(QDir().mkpath(b + "/VOQ/VOQ"));
    else if (setup == "link")
        QVERIFY(QFile::link(dir.path(), b + "/VOQ"));
    else if (setup == "file")
        writeFile(b + "/VOQ");
    if (folder.startsWith("B"))
        folder = b + folder.mid(1);
    const QString why = backupFolderRefusal(b + "/" + record, folder);
    QVERIFY2(refusal.isEmpty() ? why.isEmpty() : why.contains(refusal), qPrintable(why));
}

void TestCustody::copyTemporaryNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("folderBytes");
    QTest::addColumn<bool>("temporary");
    const QByteArray longName = QByteArray(250, 'x') + ".raw";
    const QByteArray cutName = "." + QByteArray(246, 'x') + ".AbC123";
    // 245 one-byte letters, then two-byte letters: the cut at 246 bytes falls inside one.
    const QByteArray wide = QByteArray(245, 'y') + QByteArray("\xc3\xa9").repeated(5);
    QTest::newRow("a file") << QByteArray(".survey.raw.AbC123") << QByteArray("survey.raw") << 11 << true;
    QTest::newRow("digits only") << QByteArray(".survey.raw.123456") << QByteArray("survey.raw") << 0 << true;
    QTest::newRow("a name with a leading dot") << QByteArray(".calibration.AbC123") << QByteArray(".calibration")
                                               << 0 << true;
    QTest::newRow("a doubled leading dot") << QByteArray("..calibration.AbC123") << QByteArray(".calibration")
                                           << 0 << false;
    QTest::newRow("a trailing dot dropped") << QByteArray(".notes.AbC123") << QByteArray("notes.") << 0 << true;
    QTest::newRow("a trailing dot kept (rsync 2.6.9)") << QByteArray(".notes..AbC123") << QByteArray("notes.") << 0
                                                       << true;
    QTest::newRow("a long name cut") << cutName << longName << 0 << true;
    QTest::newRow("a long name not cut") << "." + longName + ".AbC123" << longName << 0 << false;
    QTest::newRow("a long name cut inside a character")
        << "." + QByteArray(245, 'y') + ".AbC123" << wide << 0 << true;
    QTest::newRow("a long name cut for a deep folder (1024)")
        << "." + QByteArray(1024 - 900 - 2 - 7 - 1, 'x') + ".AbC123" << longName << 900 << true;
    QTest::newRow("five random letters") << QByteArray(".survey.raw.AbC12") << QByteArray("survey.raw") << 0 << false;
    QTest::newRow("seven random letters") << QByteArray(".survey.raw.AbC1234") << QByteArray("survey.raw") << 0
                                          << false;
    QTest::newRow("not a letter or digit") << QByteArray(".survey.raw.AbC-23") << QByteArray("survey.raw") << 0
                                           << false;
    QTest::newRow("no leading dot") << QByteArray("survey.raw.AbC123") << QByteArray("survey.raw") << 0 << false;
    QTest::newRow("another file's") << QByteArray(".survey.raw.AbC123") << QByteArray("survey.txt") << 0 << false;
    QTest::newRow("a shorter name") << QByteArray(".survey.ra.AbC123") << QByteArray("survey.raw") << 0 << false;
    QTest::newRow("the file itself") << QByteArray(".x.AbC123") << QByteArray(".x.AbC123") << 0 << false;
}

void TestCustody::copyTemporaryNames()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, file);
    QFETCH(int, folderBytes);
    QFETCH(bool, temporary);
    QCOMPARE(isCopyTemporaryOf(name, file, folderBytes), temporary);
}

void TestCustody::copyTemporariesRemoved()
{
    // Only the temporaries of the backup's files in the same folder go;
    // links are not followed, on the drive or in the backup.
    QTemporaryDir dir;
    const QString backup = dir.path() + "/backup";
    const QString drive = dir.path() + "/drive";
    const QString elsewhere = dir.path() + "/elsewhere";
    for (const QString &file : {QStringLiteral("Field Notes/survey.raw"), QStringLiteral("Field Notes/.mine.txt.Own123"),
                                QStringLiteral("TAVIK_VOQ_Configurations/.calibration"), QStringLiteral("top.txt"),
                                QStringLiteral("Linked/inside.txt")})
        writeFile(backup + "/" + file, "backed up");
    const QStringList left{"Field Notes/.survey.raw.AbC123", "TAVIK_VOQ_Configurations/.calibration.Zz9Yy8",
                           ".top.txt.000000"};
    const QStringList kept{
        "Field Notes/.mine.txt.Own123",     // the operator's own, in the backup
        "Field Notes/.other.raw.AbC123",    // of no file in the backup
        ".survey.raw.AbC123",               // of a file in another folder
        "Field Notes/.survey.raw.AbC1234",  // not a name rsync gives
        "TAVIK_VOQ_Configurations/..calibration.Zz9Yy8",
    };
    for (const QString &file : left + kept)
        writeFile(drive + "/" + file, "on the drive");
    QVERIFY(QDir().mkpath(drive + "/Field Notes/.survey.raw.Fold01")); // a folder of that name
    writeFile(elsewhere + "/.inside.txt.AbC123", "not on the drive");
    QVERIFY(QFile::link(elsewhere, drive + "/Linked"));                  // the drive's folder is a link
    writeFile(elsewhere + "/target.txt", "pointed at");
    QVERIFY(QFile::link(elsewhere + "/target.txt", drive + "/.top.txt.Link01")); // a link of that name

    QStringList removed = removeCopyTemporaries(backup, drive);
    removed.sort();
    QStringList expected = left;
    expected.sort();
    QCOMPARE(removed, expected);
    for (const QString &file : left)
        QVERIFY(!QFileInfo::exists(drive + "/" + file));
    for (const QString &file : kept)
        QVERIFY2(QFileInfo::exists(drive + "/" + file), qPrintable(file));
    QVERIFY(QFileInfo(drive + "/Field Notes/.survey.raw.Fold01").isDir());
    QVERIFY(QFileInfo::exists(elsewhere + "/.inside.txt.AbC123"));
    QVERIFY(QFileInfo(drive + "/.top.txt.Link01").isSymLink());
    QVERIFY(QFileInfo::exists(elsewhere + "/target.txt"));
    // The backup is not changed.
    QVERIFY(QFileInfo::exists(backup + "/Field Notes/survey.raw"));
}

void TestCustody::names_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("version");
    QTest::newRow("release") << "/x/TAVIK_Imager_5.0.0.dmg" << "5.0.0";
    QTest::newRow("testing build") << "TAVIK_Imager_5.0.0-testing.dmg" << "5.0.0-testing";
    QTest::newRow("other name") << "/x/Other_5.0.0.dmg" << "";
    QTest::newRow("no version") << "TAVIK_Imager_.dmg" << "";
    QTest::newRow("another ending") << "TAVIK_Imager_5.0.0.dmg.part" << "";
}

void TestCustody::names()
{
    QFETCH(QString, image);
    QFETCH(QString, version);
    QCOMPARE(versionOfImage(image), version);
    const QDateTime when(QDate(2026, 12, 12), QTime(22, 40, 12));
    QCOMPARE(runName(when, 4711), QString("20261212-224012-4711"));
    QCOMPARE(datedFolderName(when), QString("VOQ-20261212-224012"));
    QCOMPARE(recordPathOf("/h/TAVIK_IMAGER_BACKUP/VOQ/"), QString("/h/TAVIK_IMAGER_BACKUP/VOQ.custody.json"));
}

void TestCustody::trees_data()
{
    QTest::addColumn<QString>("change");      // what differs on the drive after the copy
    QTest::addColumn<QString>("copyDiffers"); // start of the copy check's first line, empty: matches
    QTest::addColumn<Content>("content");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QStringList>("replaced");
    QTest::addColumn<qint64>("missingBytes"); // what rsync --ignore-existing puts back
    QTest::newRow("identical") << "" << "" << Content::Complete << QStringList() << QStringList() << qint64(0);
    QTest::newRow("file missing from the drive")
        << "remove Field Notes/a.txt" << "missing from the copy: Field Notes/a.txt" << Content::Lacking
        << QStringList{"Field Notes/a.txt"} << QStringList() << qint64(5);
    QTest::newRow("same size, other content")
        << "write settings.json xxxxxx" << "" << Content::Replaced << QStringList() << QStringList{"settings.json"} << qint64(0);
    QTest::newRow("other size") << "write settings.json much longer"
                                << "settings.json: file of 6 bytes on the drive, file of 11 bytes in the copy"
                                << Content::Replaced << QStringList() << QStringList{"settings.json"} << qint64(0);
    QTest::newRow("link turned into a file")
        << "file link" << "link: link to settings.json on the drive, file of 4 bytes in the copy"
        << Content::Replaced << QStringList() << QStringList{"link"} << qint64(0);
    QTest::newRow("link to elsewhere") << "relink link" << "link: link to settings.json on the drive, link to other"
                                       << Content::Replaced
                                       << QStringList() << QStringList{"link"} << qint64(0);
    QTest::newRow("empty folder missing") << "remove Empty" << "missing from the copy: Empty" << Content::Lacking
                                          << QStringList{"Empty"} << QStringList() << qint64(0);
    QTest::newRow("only the system's own files differ")
        << "write .fseventsd/0001 events" << "" << Content::Complete << QStringList() << QStringList() << qint64(0);
    QTest::newRow("system file missing from the drive")
        << "remove .fseventsd/0001" << "" << Content::Complete << QStringList() << QStringList() << qint64(1);
}

void TestCustody::trees()
{
    QFETCH(QString, change);
    QFETCH(QString, copyDiffers);
    QFETCH(Content, content);
    QFETCH(QStringList, missing);
    QFETCH(QStringList, replaced);
    QFETCH(qint64, missingBytes);
    QTemporaryDir dir;
    const QString drive = dir.path() + "/drive";
    const QString backup = dir.path() + "/backup";
    for (const QString &root : {drive, backup}) {
        writeFile(root + "/settings.json", "site-7");
        writeFile(root + "/Field Notes/a.txt", "notes");
        writeFile(root + "/.fseventsd/0001", "e");
        QVERIFY(QDir().mkpath(root + "/Empty"));
        QVERIFY(QFile::link("settings.json", root + "/link"));
    }
    const QString verb = change.section(' ', 0, 0);
    const QString what = change.section(' ', 1, 1);
    const QString path = drive + "/" + (verb == "remove" ? change.section(' ', 1) : what);
    if (verb == "remove")
        QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
    else if (verb == "write")
        writeFile(path, change.section(' ', 2).toUtf8());
    else if (verb == "file") {
        QVERIFY(QFile::remove(path));
        writeFile(path, "file");
    } else if (verb == "relink") {
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::link("other", path));
    }

    // Both trees modified at one time: the rows are about kind, size and content.
    for (const QString &root : {drive, backup}) {
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        while (it.hasNext())
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(it.next()).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
    }

    // As a copy of the first tree, the second matches it by kind and size.
    const QStringList differences = copyDifferences(backup, drive);
    if (copyDiffers.isEmpty())
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));
    else
        QVERIFY2(differences.size() == 1 && differences.first().startsWith(copyDiffers),
                 qPrintable(differences.join('\n')));
    // The drive after the restore: the backup's files on it by content.
    const RestoreCheck check = checkOnDrive(backup, drive);
    QCOMPARE(int(check.content), int(content));
    QCOMPARE(check.missing, missing);
    QCOMPARE(check.replaced, replaced);
    QCOMPARE(check.missingBytes, missingBytes);
    // The quick look before a restore: the same verdict, without reading
    // contents once something is missing.
    const RestoreCheck quick = checkOnDrive(backup, drive, true);
    QCOMPARE(int(quick.content), int(content));
    QCOMPARE(quick.missing, missing);
    QCOMPARE(quick.missingBytes, missingBytes);
    if (missing.isEmpty())
        QCOMPARE(quick.replaced, replaced);
}

void TestCustody::unreadableTreeIsNotComplete()
{
    if (::geteuid() == 0)
        QSKIP("root reads every folder");
    QTemporaryDir dir;
    writeFile(dir.path() + "/backup/a/b.txt", "x");
    writeFile(dir.path() + "/drive/a/b.txt", "x");
    QVERIFY(::chmod(QFile::encodeName(dir.path() + "/drive/a").constData(), 0) == 0);
    QCOMPARE(int(checkOnDrive(dir.path() + "/backup", dir.path() + "/drive").content), int(Content::Lacking));
    ::chmod(QFile::encodeName(dir.path() + "/drive/a").constData(), 0755);
}

void TestCustody::sameContent_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");
    const QByteArray big(200000, 'x');
    QTest::newRow("empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("equal, several buffers") << big << big << true;
    QTest::newRow("last byte differs") << big << QByteArray(big).replace(199999, 1, "y") << false;
    QTest::newRow("b longer") << QByteArray("abc") << QByteArray("abcd") << false;
    QTest::newRow("a longer") << QByteArray("abcd") << QByteArray("abc") << false;
}

void TestCustody::sameContent()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    QTemporaryDir dir;
    writeFile(dir.path() + "/a", a);
    writeFile(dir.path() + "/b", b);
    QCOMPARE(data_custody::sameContent(dir.path() + "/a", dir.path() + "/b"), same);
    QVERIFY(!data_custody::sameContent(dir.path() + "/a", dir.path() + "/none"));
}

void TestCustody::texts()
{
    QCOMPARE(earlierBackupSentence({}), QString());
    QCOMPARE(earlierBackupSentence({"/h/TAVIK_IMAGER_BACKUP/VOQ"}),
             QString("A backup from an earlier update is kept in /h/TAVIK_IMAGER_BACKUP/VOQ; this update does "
                     "not change it."));
    QCOMPARE(earlierBackupSentence({"/h/B/VOQ", "/h/B/VOQ-20261212-224012"}),
             QString("2 backups from earlier updates are kept in /h/B; this update does not change them."));
    QCOMPARE(restoredText("/h/B/VOQ", 0), QString("The update is installed and your data is back on the drive."));
    QCOMPARE(restoredText(QString(), 0), QString("The update is installed."));
    QVERIFY(restoredText("/h/B/VOQ", 2).contains("replaced 2 of your files with its own; your versions are kept "
                                                 "in:\n/h/B/VOQ\n"));
    QCOMPARE(failedUpdateText("Process returned exit code 2", false, "/h/B/VOQ", true),
             QString("The update failed.\n\nProcess returned exit code 2\n\nYour data is NOT on the drive. Your "
                     "backup is kept in:\n/h/B/VOQ\n\n")
                 + restoreAdvice("/h/B/VOQ"));
    // Whoever keeps a backup is told how to put it back.
    QVERIFY(restoreAdvice("/h/B/VOQ-20261212-224012")
                .contains("tavik-update --restore \"/h/B/VOQ-20261212-224012\" --drive diskN"));
    QVERIFY(keptBackupWarning("/h/B/VOQ", "the drive is gone").endsWith(restoreAdvice("/h/B/VOQ")));
    QCOMPARE(failedUpdateText("x", true, "/h/B/VOQ", false),
             QString("The update failed.\n\nx\n\nYour data is back on the drive."));
}

// Only a folder the updater keeps is ever put back and let go.
void TestCustody::keptBackupFolders_data()
{
    QTest::addColumn<QString>("name"); // below the test's backup folder
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the data folder") << "VOQ" << true;
    QTest::newRow("a dated one") << "VOQ-20261212-224012" << true;
    QTest::newRow("a dated one of the same second") << "VOQ-20261212-224012-2" << true;
    QTest::newRow("another name") << "Photos" << false;
    QTest::newRow("a name that only starts alike") << "VOQ-old" << false;
    QTest::newRow("one level deeper") << "sub/VOQ" << false;
    QTest::newRow("beside the backup folder") << "../VOQ" << false;
    QTest::newRow("a link named VOQ") << "link:VOQ" << false;
    QTest::newRow("missing") << "missing:VOQ" << false;
}

void TestCustody::keptBackupFolders()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    const QString root = dir.path() + "/TAVIK_IMAGER_BACKUP";
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(dir.path() + "/elsewhere"));
    QString folder;
    if (name.startsWith("link:")) {
        folder = root + "/" + name.mid(5);
        QVERIFY(QFile::link(dir.path() + "/elsewhere", folder));
    } else if (name.startsWith("missing:")) {
        folder = root + "/" + name.mid(8);
    } else {
        folder = root + "/" + name;
        QVERIFY(QDir().mkpath(folder));
    }
    QString why;
    const QString kept = keptBackupFolder(folder, root, &why);
    QCOMPARE(!kept.isEmpty(), accepted);
    QCOMPARE(why.isEmpty(), accepted);
    if (accepted)
        QCOMPARE(kept, QDir::cleanPath(folder));
    QVERIFY(keptBackupFolder(folder, QString(), &why).isEmpty());
}

void TestCustody::earlierBackupsHoldData()
{
    QTemporaryDir dir;
    writeFile(dir.path() + "/VOQ/a.txt");
    writeFile(dir.path() + "/VOQ-20261212-224012/b.txt");
    QVERIFY(QDir().mkpath(dir.path() + "/VOQ-20261201-000000/empty"));
    writeFile(dir.path() + "/Other/c.txt");
    writeFile(dir.path() + "/VOQ.custody.json", "{}");
    QVERIFY(QFile::link(dir.path() + "/Other", dir.path() + "/VOQ-link"));
    QCOMPARE(earlierBackups(dir.path()),
             QStringList({dir.path() + "/VOQ", dir.path() + "/VOQ-20261212-224012"}));
    QCOMPARE(earlierBackups(QString()), QStringList());
}

void TestCustody::lock()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/.lock";
    // A holder that runs: the second taker is refused and told its process.
    const pid_t holder = ::fork();
    if (holder == 0) {
        const updater_lock::Outcome held = updater_lock::acquire(path);
        ::sleep(held.held ? 30 : 0);
        ::_exit(held.held ? 0 : 1);
    }
    QTRY_VERIFY(QFile(path).size() > 0);
    const updater_lock::Outcome refused = updater_lock::acquire(path);
    QVERIFY(!refused.held);
    QCOMPARE(refused.holder, qint64(holder));
    QVERIFY(updater_lock::refusalText(refused).startsWith(
        QStringLiteral("Another TAVIK updater is running (process %1).").arg(holder)));
    // The holder dies: its lock is taken over.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const updater_lock::Outcome taken = updater_lock::acquire(path);
    QVERIFY(taken.held);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed().toLongLong(), qint64(::getpid()));
    QCOMPARE(updater_lock::acquire(QString()).held, false);
}

// Something else than a regular file in the lock's place is neither
// followed nor waited on, and is told as what it is, with its path and
// what to do, never as another updater running.
void TestCustody::lockFileNotAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("a link to nothing") << "dangling" << "a link";
    QTest::newRow("a link to a file") << "link" << "a link";
    QTest::newRow("a named pipe") << "fifo" << "a named pipe (FIFO)";
    QTest::newRow("a folder") << "folder" << "a folder";
}

void TestCustody::lockFileNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString path = dir.path() + "/.TAVIK_IMAGER_Updater.lock";
    const QString elsewhere = dir.path() + "/elsewhere";
    if (kind == "link")
        writeFile(elsewhere, "kept");
    if (kind == "dangling" || kind == "link")
        QVERIFY(QFile::link(elsewhere, path));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QDir().mkpath(path));
    const updater_lock::Outcome planted = updater_lock::acquire(path);
    QVERIFY(!planted.held);
    QVERIFY(planted.unsafe);
    QCOMPARE(updater_lock::refusalText(planted),
             QStringLiteral("The updater's lock file %1 is %2, not a file of the updater's own, so the updater "
                            "cannot make sure it is the only one running and does not start; nothing was written. "
                            "It is not another updater. Remove %1 (it holds nothing of value) and start the "
                            "updater again.").arg(path, said));
    QCOMPARE(updater_lock::refusalSummary(planted),
             QStringLiteral("the lock file %1 is %2; nothing was written").arg(path, said));
    // The link's target is neither made nor changed.
    QCOMPARE(QFileInfo::exists(elsewhere), kind == "link");
    if (kind == "link") {
        QFile target(elsewhere);
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("kept"));
    }
}

void TestCustody::macRsyncOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("refused");
    QTest::newRow("archive copy") << QStringList{"-a", "/Volumes/TAVIK VOQ/", "/h/VOQ"} << "";
    QTest::newRow("restore") << QStringList{"-a", "--ignore-existing", "/h/VOQ/", "/Volumes/TAVIK VOQ"} << "";
    QTest::newRow("flags together") << QStringList{"-acnv", "--progress", "a", "b"} << "";
    QTest::newRow("info is Linux rsync's") << QStringList{"-a", "--info=progress2", "a", "b"}
                                           << "--info=progress2";
    QTest::newRow("no long option with a value") << QStringList{"--exclude=x", "a", "b"} << "--exclude=x";
    QTest::newRow("metadata a Mac keeps") << QStringList{"-aEHS", "--progress", "a", "b"} << "";
    QTest::newRow("metadata, long") << QStringList{"-a", "--extended-attributes", "--hard-links", "--sparse", "a", "b"}
                                    << "";
    QTest::newRow("-X is Linux rsync's") << QStringList{"-aX", "a", "b"} << "-aX";
    QTest::newRow("--xattrs is Linux rsync's") << QStringList{"-a", "--xattrs", "a", "b"} << "--xattrs";
    QTest::newRow("ACLs: neither Mac rsync") << QStringList{"-aA", "a", "b"} << "-aA";
    QTest::newRow("after --, names") << QStringList{"-a", "--", "--info", "b"} << "";
    QTest::newRow("a file named -") << QStringList{"-a", "-", "b"} << "";
}

void TestCustody::macRsyncOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, refused);
    QCOMPARE(macsim::refusedRsyncOption(arguments), refused);
}

void TestCustody::hostRsyncArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("host");
    QTest::newRow("-E alone") << QStringList{"-a", "-E", "a/", "b"} << QStringList{"-a", "-X", "a/", "b"};
    QTest::newRow("-E among flags") << QStringList{"-aEHS", "a/", "b"} << QStringList{"-aXHS", "a/", "b"};
    QTest::newRow("long form") << QStringList{"--extended-attributes", "a/", "b"} << QStringList{"--xattrs", "a/", "b"};
    QTest::newRow("paths keep their E") << QStringList{"-a", "Extra/", "E"} << QStringList{"-a", "Extra/", "E"};
    QTest::newRow("after --, names") << QStringList{"-a", "--", "-E", "b"} << QStringList{"-a", "--", "-E", "b"};
}

void TestCustody::hostRsyncArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, host);
    QCOMPARE(macsim::hostRsyncArguments(arguments), host);
}

void TestCustody::macRsyncRefusesAndRuns()
{
    // The simulated Mac's rsync, started through its link.
    testsupport::SimulatedMac mac("no-drive");
    QVERIFY(mac.ready);
    const testsupport::ToolRun refused = mac.tool("rsync", {"-a", "--info=progress2", "/nonexistent/", "/tmp/x"});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(refused.err.contains("--info=progress2"));
    QTemporaryDir dir;
    writeFile(dir.path() + "/from/a.txt", "copied");
    const testsupport::ToolRun copied = mac.tool("rsync", {"-a", dir.path() + "/from/", dir.path() + "/to"});
    QCOMPARE(copied.exitCode, 0);
    QFile file(dir.path() + "/to/a.txt");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("copied"));
    file.close();

    // A slow disk still copies what it is given.
    writeFile(mac.root + "/.macsim/rsync-kib-per-second", "4096");
    writeFile(dir.path() + "/from/b.txt", "slowly");
    const testsupport::ToolRun slow = mac.tool("rsync", {"-a", "--progress", dir.path() + "/from/", dir.path() + "/slow"});
    QVERIFY2(slow.exitCode == 0, slow.err.constData());
    QVERIFY(slow.out.contains("b.txt"));
    QFile slowFile(dir.path() + "/slow/b.txt");
    QVERIFY(slowFile.open(QIODevice::ReadOnly));
    QCOMPARE(slowFile.readAll(), QByteArray("slowly"));
}

QTEST_GUILESS_MAIN(TestCustody)
#include "tst_custody.moc"
