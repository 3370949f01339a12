// The completion step that ends a run, and the removal of the image mount
// folders and the backup folder at completion and at start-up.

#include "core/custody/data_custody.h"
#include "core/custody/startup_cleanup.h"
#include "gui/tavikimagerupdater.h"
#include "core/image/temp_folders.h"
#include "core/base/tavik_cleanup.h"
#include "platform/mountpoints.h"
#include "gui/maindialog.h"
#include "ui_maindialog.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "testsupport.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::MessageCapture;
using testsupport::SimulatedMac;
using testsupport::exitingChildEnvironment;
using testsupport::writeFile;

namespace {

// These are the user and group that the root branch of unreadableFolderHoldsData switches to, so
// that permission bits apply to the check.
const uid_t kNobody = 65534;

// The completion step, run in a child copy of this program: it reports the
// chooser's state and the text of every message box, and answers them.
int runChild()
{
    TavikImagerUpdater updater;
    // The drive found now stands for the one the operator confirmed.
    const drive_gate::Verdict found = updater.engine().drives().look();
    // With no drive, as in the "no-drive" scenario, nothing is confirmed and the completion step
    // runs without one.
    if (found.isDrive())
        updater.engine().confirmDrive(found.drive);
    updater.show();
    // showStatus prints only once, from whichever comes first: the zero-delay shot or the first
    // closer tick. That makes the chooser's first state the first line of output.
    bool statusShown = false;
    QTimer closer;
    auto showStatus = [&] {
        if (!statusShown) {
            statusShown = true;
            printf("status: %s, shown: %d\n", qPrintable(updater.chooser()->form()->label_progress_bar->text()),
                   int(updater.chooser()->isVisible()));
            // Each line is flushed at once because standard output is a pipe read by the parent
            // after the child ends.
            fflush(stdout);
        }
    };
    // Every 10 ms the closer prints the text of any open message box and clicks Ok. This keeps
    // modal boxes from blocking the child, and the parent looks for these "told:" lines.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        showStatus();
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            printf("told: %s\n", qPrintable(box->text()));
            fflush(stdout);
            box->button(QMessageBox::Ok)->click();
        }
    });
    // A run that held the drive's data up to a phase: the real backup, then
    // what the installer would have done to the drive.
    const QString phase = qEnvironmentVariable("TAVIK_TEST_CUSTODY");
    // Only with TAVIK_TEST_CUSTODY set does the child make a real backup and record the named
    // phase. The result of phaseOfName is dereferenced, so the name must be one it knows. A failed
    // lookup, backup or record ends the child with 99, which fails the parent's status check.
    if (!phase.isEmpty()) {
        const drive_gate::Verdict drive = updater.engine().drives().look();
        if (!drive.isDrive() || !updater.backUpVoqData()
            || !updater.engine().custody().recordPhase(*data_custody::phaseOfName(phase)))
            return 99;
        const QString volume = drive.drive.mainVolume;
        // Removing both folders leaves a drive without the operator's data after the backup, which
        // the completion step must notice.
        if (!qEnvironmentVariableIsEmpty("TAVIK_TEST_ERASE")) {
            QDir(volume + "/TAVIK_VOQ_Configurations").removeRecursively();
            QDir(volume + "/Field Notes").removeRecursively();
        }
        // From here on the machine's rsync is the stand-in script named.
        const QString standIn = qEnvironmentVariable("TAVIK_TEST_STAND_IN");
        // The rsync path under the simulated root comes from mac_tools, so the script lands where
        // the runner looks. A failed remove or copy ends the child with 98.
        const QString rsync =
            qEnvironmentVariable("TAVIK_SIM_ROOT") + QString::fromLatin1(mac_tools::path(mac_tools::Tool::Rsync));
        if (!standIn.isEmpty() && (!QFile::remove(rsync) || !QFile::copy(standIn, rsync)))
            return 98;
    }
    // The chooser's state as the window first shows it, however short the settling.
    QTimer::singleShot(0, &updater, showStatus);
    closer.start(10);
    // The completion work starts before exec, and exec's return value becomes the child's exit
    // status, which the tests expect to be 32.
    updater.doExitWorkAndQuit(QString::fromUtf8(qgetenv("TAVIK_TEST_EXIT_PATH")));
    return QApplication::exec();
}

struct ChildRun
{
    // status stays -1 when the child times out or crashes, so any comparison against 32 fails.
    int status = -1;
    QString out;
    QString err;
};

ChildRun runCompletion(const QString &path, const QMap<QString, QString> &extra = {})
{
    // The child is this same test binary. TAVIK_TEST_CHILD=exit makes main run runChild, and the
    // offscreen platform lets the window exist without a display.
    QProcess child;
    QProcessEnvironment env = exitingChildEnvironment();
    env.insert("TAVIK_TEST_CHILD", "exit");
    env.insert("TAVIK_TEST_EXIT_PATH", path);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        env.insert(it.key(), it.value());
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(TAVIK_BUNDLE_DIR "/Contents/MacOS");
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    ChildRun run;
    // The wait allows two minutes. On a timeout or crash the run comes back with status -1 and no
    // captured text.
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = child.exitCode();
    run.out = QString::fromUtf8(child.readAllStandardOutput());
    run.err = QString::fromUtf8(child.readAllStandardError());
    return run;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as "(missing)", so a failed comparison shows the absence
    // instead of matching empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

bool isMounted(const QString &path)
{
    const std::optional<QStringList> mounts = host_mounts::mountPoints();
    // A mount table that cannot be read (nullopt) counts as not mounted.
    return mounts && mounts->contains(path);
}

// Undoes the mounts a test made, also when it fails half-way.
struct Mounts
{
    // Points are prepended, so the destructor undoes the latest mount first, a mount inside
    // another folder before that folder's own.
    QStringList points;
    bool bind(const QString &source, const QString &target)
    {
        QDir().mkpath(target);
        // MS_BIND makes the source folder appear at the target. It needs root, which each caller
        // checks with getuid before mounting.
        if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), nullptr, MS_BIND,
                    nullptr)
            != 0)
            return false;
        points.prepend(target);
        return true;
    }
    bool tmpfs(const QString &target)
    {
        QDir().mkpath(target);
        // A 1 MB tmpfs gives the folder a file system of its own, so it shows up as a separate
        // mount point.
        if (::mount("tmpfs", QFile::encodeName(target).constData(), "tmpfs", 0, "size=1m") != 0)
            return false;
        points.prepend(target);
        return true;
    }
    ~Mounts()
    {
        // MNT_DETACH takes the mount off even while it is busy, so the temporary home can still be
        // deleted afterwards.
        for (const QString &point : points)
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    }
};

} // namespace

class TestCompletion : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void mountInfo();
    void mountPointsAtOrBelow();
    void mountFolderPath_data();
    void mountFolderPath();
    void completion_data();
    void completion();
    void completionWithAnImageFolder_data();
    void completionWithAnImageFolder();
    void completionEjectsTheImage();
    void completionLeavesMountedFoldersAlone();
    void removeTree();
    void ejectedFolderIsRemoved_data();
    void ejectedFolderIsRemoved();
    void startupLeavesMountedFoldersAlone();
    void backupPathThatIsNoFolder();
    void unreadableFolderHoldsData();

private:
    QScopedPointer<QTemporaryDir> home;
    QByteArray savedHome;
    QByteArray savedPath;
};

void TestCompletion::init()
{
    // Each test gets a fresh temporary HOME, so the backup folder and any files placed under HOME
    // stay out of the real home. PATH is saved alongside so cleanup can restore both.
    home.reset(new QTemporaryDir);
    QVERIFY(home->isValid());
    savedHome = qgetenv("HOME");
    savedPath = qgetenv("PATH");
    qputenv("HOME", QFile::encodeName(home->path()));
}

void TestCompletion::cleanup()
{
    qputenv("HOME", savedHome);
    qputenv("PATH", savedPath);
    home.reset();
}

void TestCompletion::mountInfo()
{
    // Rows follow the Linux mountinfo layout, with the mount point in the fifth field and octal
    // escapes: \040 blank, \134 backslash, \011 tab. The expected list drops the short line and
    // the relative mount point, and keeps the incomplete "\04" as written.
    const QString table = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                          "36 35 98:0 /mnt1 /mnt/with\\040blank rw,noatime master:1 - ext3 /dev/root rw\n"
                          "37 35 98:0 / /mnt/back\\134slash\\011tab rw - ext3 /dev/root rw\n"
                          "short line\n"
                          "38 35 98:0 / relative rw - ext3 /dev/root rw\n"
                          "39 35 98:0 / /end\\04 rw - ext3 /dev/root rw\n";
    QCOMPARE(host_mounts::mountPointsFromMountInfo(table),
             QStringList({"/proc", "/mnt/with blank", "/mnt/back\\slash\ttab", "/end\\04"}));
    // The live mount table must at least contain the root.
    const std::optional<QStringList> real = host_mounts::mountPoints();
    QVERIFY(real);
    QVERIFY(real->contains("/"));
}

void TestCompletion::mountPointsAtOrBelow()
{
    const QStringList mounts{"/a/b", "/a/bc", "/a/b/c d", "/x", "/a"};
    // Matching is by whole path components: "/a/bc" is not under "/a/b", the query's trailing
    // slash is ignored, and "/a" above it is left out.
    QCOMPARE(host_mounts::mountPointsAtOrBelow(mounts, "/a/b/"), QStringList({"/a/b", "/a/b/c d"}));
    // A mount point above the queried path does not count, so a path below every listed mount
    // gives an empty list.
    QCOMPARE(host_mounts::mountPointsAtOrBelow(mounts, "/a/b/c d/e"), QStringList());
}

void TestCompletion::mountFolderPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    // The rows accept only a direct child of the temporary folder whose name starts with the exact
    // lower-case "mode_root_", judged after ".." is resolved. A trailing slash is allowed.
    const QString tmp = "/sim/private/var/tmp/";
    QTest::newRow("image mount folder") << tmp + "mode_root_1733430000" << true;
    QTest::newRow("with a slash after it") << tmp + "mode_root_1733430000/" << true;
    QTest::newRow("a name after the prefix") << tmp + "mode_root_x" << true;
    QTest::newRow("resolved into the folder") << "/sim/private/var/other/../tmp/mode_root_1" << true;
    QTest::newRow("inside an image mount folder") << tmp + "mode_root_1/sub" << false;
    QTest::newRow("climbing out") << tmp + "mode_root_1/../.." << false;
    QTest::newRow("the folder itself") << tmp << false;
    QTest::newRow("another folder") << "/Users/operator/mode_root_1" << false;
    QTest::newRow("upper case") << tmp + "Mode_root_1" << false;
    QTest::newRow("prefix at the end") << tmp + "x_mode_root_" << false;
    QTest::newRow("blank") << "   " << false;
    QTest::newRow("empty") << "" << false;
}

void TestCompletion::mountFolderPath()
{
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    QCOMPARE(temp_folders::isMountFolderPath(path, "/sim/private/var/tmp/"), accepted);
    // An empty temporary folder rejects every path, so an unset folder cannot widen the match.
    QVERIFY(!temp_folders::isMountFolderPath(path, ""));
}

void TestCompletion::completion_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("custody");  // the phase this run reached; empty: no backup of its own
    QTest::addColumn<bool>("erased");      // the drive lost the operator's data
    QTest::addColumn<bool>("rsyncFails");  // after the backup
    QTest::addColumn<bool>("backupKept");
    QTest::addColumn<bool>("told");
    // Each row gives the reached phase, whether the drive's data is removed and whether rsync
    // fails after the backup. It expects whether the backup folder survives and whether the
    // operator is told.
    QTest::newRow("no backup of this run, an earlier one kept")
        << "hfs-drive" << "" << false << false << true << false;
    QTest::newRow("backed up, drive untouched") << "hfs-drive" << "backed-up-and-verified" << false << false
                                                << false << false;
    QTest::newRow("installer started, data put back") << "hfs-drive" << "installer-started" << true << false
                                                       << false << false;
    // The data is gone and cannot be restored, so the backup is kept and the operator told.
    QTest::newRow("installer started, data not put back") << "hfs-drive" << "installer-started" << true << true
                                                          << true << true;
    // A verified backup exists, yet the drive lost its data without the installer starting, so the
    // backup is kept and the operator told.
    QTest::newRow("backed up, drive changed by another hand") << "hfs-drive" << "backed-up-and-verified" << true
                                                              << false << true << true;
    QTest::newRow("no main volume") << "no-drive" << "" << false << false << true << false;
}

void TestCompletion::completion()
{
    QFETCH(QString, scenario);
    QFETCH(QString, custody);
    QFETCH(bool, erased);
    QFETCH(bool, rsyncFails);
    QFETCH(bool, backupKept);
    QFETCH(bool, told);
    SimulatedMac mac(scenario);
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    const QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    if (custody.isEmpty()) {
        // A backup that no record of this run holds: never removed here.
        writeFile(backup + "/VOQ/TAVIK_VOQ_Configurations/settings.json", "the only copy");
    }
    QMap<QString, QString> extra;
    if (!custody.isEmpty())
        extra.insert("TAVIK_TEST_CUSTODY", custody);
    if (erased)
        extra.insert("TAVIK_TEST_ERASE", "1");
    // The script writes an rsync error to standard error and exits 23, so putting the data back
    // fails after the backup was made.
    if (rsyncFails) {
        writeFile(home->path() + "/stand-in/rsync", "#!/bin/sh\necho 'rsync error (code 23)' >&2\nexit 23\n");
        QVERIFY(::chmod(QFile::encodeName(home->path() + "/stand-in/rsync").constData(), 0755) == 0);
        extra.insert("TAVIK_TEST_STAND_IN", home->path() + "/stand-in/rsync");
    }
    const QString tmp = mac.tmp() + "/";
    const QString target = home->path() + "/Target";
    writeFile(target + "/keep.txt", "not ours");
    // The layout holds image folders with content, a symlink into Target, an empty subfolder, a
    // plain file and a symlink named with the prefix, an upper-case name and an unrelated folder.
    // The expected listing keeps only the file, the upper-case name and the unrelated folder. The
    // link mode_root_y is removed without following it into Target.
    writeFile(tmp + "mode_root_1733430000/mode-a.dmg");
    QVERIFY(QFile::link(target, tmp + "mode_root_1733430000/inner link"));
    QVERIFY(QDir().mkpath(tmp + "mode_root_1733430001/empty"));
    writeFile(tmp + "mode_root_x", "a file of that name");
    QVERIFY(QFile::link(target, tmp + "mode_root_y"));
    QVERIFY(QDir().mkpath(tmp + "Mode_root_2"));
    QVERIFY(QDir().mkpath(tmp + "preboot_1"));

    // An empty path gives the child no image folder of its own to eject.
    const ChildRun run = runCompletion("", extra);
    // Every row must end with status 32, an empty eject list and no refusal on standard error.
    QCOMPARE(run.status, 32);
    QVERIFY2(run.err.contains("Checing offline eject list: \n"), qPrintable(run.err));
    QVERIFY(run.err.contains("Checing offline mount path used for removal: \n"));
    QVERIFY(!run.err.contains("Refused"));
    // The first state printed must be "Please wait..." with the chooser shown, so the window is
    // visible while the completion work runs.
    QVERIFY2(run.out.startsWith("status: Please wait..., shown: 1\n"), qPrintable(run.out));

    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
             QStringList({"Mode_root_2", "mode_root_x", "preboot_1"}));
    QCOMPARE(readAll(tmp + "mode_root_x"), QByteArray("a file of that name"));
    QCOMPARE(readAll(target + "/keep.txt"), QByteArray("not ours"));

    // The notes file is checked only where the drive kept its data or got it back: untouched
    // drives, and erased drives whose restore succeeded.
    if ((!erased && scenario == "hfs-drive") || (erased && !rsyncFails && custody == "installer-started"))
        QCOMPARE(readAll(volume + "/Field Notes/2026-11-30 survey.txt"),
                 QByteArray("Survey notes of the operator.\n"));
    QCOMPARE(QFileInfo::exists(backup), backupKept);
    QCOMPARE(run.out.contains("told: The data of the field drive is not back on the drive"), told);
    if (backupKept) {
        const QString settings = backup + "/VOQ/TAVIK_VOQ_Configurations/settings.json";
        QVERIFY(QFileInfo(settings).isFile());
        if (custody.isEmpty())
            QCOMPARE(readAll(settings), QByteArray("the only copy"));
        else
            QVERIFY(readAll(settings).contains("North field 7"));
    }
    if (told) {
        QVERIFY(run.out.contains(backup + "/VOQ\n"));
        // It says why: the files that are not on the drive.
        QVERIFY2(run.out.contains("is not back on the drive: 8 of its files are not on the drive."),
                 qPrintable(run.out));
    }
    else
        QVERIFY2(!run.out.contains("told:"), qPrintable(run.out));
}

void TestCompletion::completionWithAnImageFolder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("removed");
    // TMP and HOME are replaced below with the simulated temporary folder and the test home.
    QTest::newRow("image mount folder") << "TMP/mode_root_1733430002" << true;
    QTest::newRow("a folder elsewhere") << "HOME/Important" << false;
    QTest::newRow("the temporary folder") << "TMP/" << false;
    QTest::newRow("climbing out") << "TMP/mode_root_1733430002/../../.." << false;
}

void TestCompletion::completionWithAnImageFolder()
{
    QFETCH(QString, path);
    QFETCH(bool, removed);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    writeFile(mac.tmp() + "/mode_root_1733430002/content/file");
    writeFile(mac.tmp() + "/preboot_1/file");
    writeFile(home->path() + "/Important/file", "important");
    path.replace("TMP", mac.tmp()).replace("HOME", home->path());

    const ChildRun run = runCompletion(path);
    QCOMPARE(run.status, 32);
    // The path is reported in the eject list and as the removal path whether or not it is
    // accepted. Only a refused path gets the Refused line and survives.
    QVERIFY(run.err.contains("Checing offline eject list: " + path + "\n"));
    QVERIFY(run.err.contains("Checing offline mount path used for removal: " + path + "\n"));
    QCOMPARE(run.err.contains("Refused to eject or remove, not an image mount folder: " + path), !removed);
    // cleanPath resolves "..", so the climbing row checks the folder it points at, which must
    // survive.
    QCOMPARE(QFileInfo::exists(QDir::cleanPath(path)), !removed);
    QCOMPARE(readAll(home->path() + "/Important/file"), QByteArray("important"));
    // The unrelated preboot folder and the simulated hdiutil must both survive, so removal never
    // reaches beyond the named folder.
    QVERIFY(QFileInfo::exists(mac.tmp() + "/preboot_1/file"));
    QVERIFY(QFileInfo::exists(mac.toolPath(mac_tools::Tool::Hdiutil)));
}

void TestCompletion::completionEjectsTheImage()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString release = mac.scratch() + "/release";
    QCOMPARE(testsupport::runTool(testsupport::macsimPath(), {"release", release, "--version", "6.0.1"}).exitCode, 0);
    const testsupport::ToolRun attach =
        mac.tool("hdiutil", {"attach", "-nomount", release + "/releases/TAVIK_Imager_6.0.1.dmg"});
    QCOMPARE(attach.exitCode, 0);
    // The device is the first blank-separated field of the last output line, e.g. "/dev/disk4s2"
    // from "/dev/disk4s2  Apple_HFS".
    const QString device = QString::fromUtf8(attach.out).trimmed().split('\n').last().section(' ', 0, 0).trimmed();
    const QString mountPoint = mac.tmp() + "/mode_root_1733430007";
    QVERIFY(QDir().mkdir(mountPoint));
    QCOMPARE(mac.tool("diskutil", {"mount", "readOnly", "-mountPoint", mountPoint, device}).exitCode, 0);
    QVERIFY(mac.tool("mount").out.contains("mode_root_1733430007"));

    // Completion must unmount the image, leave diskutil unable to find its device, and remove the
    // emptied folder.
    const ChildRun run = runCompletion(mountPoint);
    QCOMPARE(run.status, 32);
    QVERIFY(!mac.tool("mount").out.contains("mode_root_1733430007"));
    QVERIFY(mac.tool("diskutil", {"info", device}).exitCode != 0);
    QVERIFY(!QFileInfo::exists(mountPoint));
}

void TestCompletion::completionLeavesMountedFoldersAlone()
{
    if (::getuid() != 0)
        QSKIP("needs root to bind-mount a folder");
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString source = home->path() + "/Mounted";
    writeFile(source + "/precious", "mounted data");
    const QString bound = mac.tmp() + "/mode_root_1733430003";
    const QString nested = mac.tmp() + "/mode_root_1733430004";
    writeFile(nested + "/own file");
    Mounts mounts;
    // bound is itself a mount point, nested only holds one below it, and the tmpfs folder is one
    // too. None of them may be removed or emptied.
    QVERIFY(mounts.bind(source, bound));
    QVERIFY(mounts.bind(source, nested + "/inner"));
    QVERIFY(mounts.tmpfs(mac.tmp() + "/mode_root_1733430005"));
    writeFile(mac.tmp() + "/mode_root_1733430005/in tmpfs", "tmpfs data");

    const ChildRun run = runCompletion(bound);
    QCOMPARE(run.status, 32);
    // bound is reported twice, once with "may still be mounted" and once with "is still mounted".
    // nested, whose mount lies inside it, gets the second form.
    QVERIFY(run.err.contains("Left alone, a file system may still be mounted there: " + bound));
    QVERIFY(run.err.contains("Left alone, a file system is still mounted there: " + bound));
    QVERIFY(run.err.contains("Left alone, a file system is still mounted there: " + nested));
    QCOMPARE(readAll(source + "/precious"), QByteArray("mounted data"));
    QVERIFY(isMounted(bound));
    QVERIFY(QFileInfo::exists(nested + "/own file"));
    QCOMPARE(readAll(mac.tmp() + "/mode_root_1733430005/in tmpfs"), QByteArray("tmpfs data"));
}

void TestCompletion::removeTree()
{
    const QString target = home->path() + "/Target";
    writeFile(target + "/keep.txt", "not ours");
    writeFile(home->path() + "/file", "x");
    QVERIFY(QFile::link(target, home->path() + "/link"));
    // A file and a symlink are removed as entries, the link without touching its target, and a
    // missing path counts as success.
    QVERIFY(temp_folders::removeTreeOnOneFileSystem(home->path() + "/file", {}));
    QVERIFY(temp_folders::removeTreeOnOneFileSystem(home->path() + "/link", {}));
    QVERIFY(temp_folders::removeTreeOnOneFileSystem(home->path() + "/none", {}));
    QVERIFY(!QFileInfo::exists(home->path() + "/file"));
    QVERIFY(!QFileInfo(home->path() + "/link").isSymLink());
    QCOMPARE(readAll(target + "/keep.txt"), QByteArray("not ours"));
    // A folder listed as a mount point is not touched.
    QVERIFY(!temp_folders::removeTreeOnOneFileSystem(target, {target}));
    QCOMPARE(readAll(target + "/keep.txt"), QByteArray("not ours"));
}

void TestCompletion::ejectedFolderIsRemoved_data()
{
    QTest::addColumn<bool>("ejects");
    QTest::newRow("eject works") << true;
    QTest::newRow("eject fails") << false;
}

void TestCompletion::ejectedFolderIsRemoved()
{
    QFETCH(bool, ejects);
    if (::getuid() != 0)
        QSKIP("needs root to mount a file system");
    const QString tmp = home->path() + "/tmp";
    const QString folder = tmp + "/mode_root_1733430006";
    Mounts mounts;
    QVERIFY(mounts.tmpfs(folder));
    writeFile(folder + "/inside");
    QStringList asked;
    // The ejector records each mount point it is asked about and unmounts only in the "eject
    // works" row. Its answer tells removeStaleMountFolders whether to go on removing.
    const temp_folders::Ejector eject = [&](const QString &mountPoint) {
        asked << mountPoint;
        return ejects && ::umount(QFile::encodeName(mountPoint).constData()) == 0;
    };
    // The count is 1 when the eject works and the folder goes, and 0 when it fails and the folder
    // with its content stays.
    QCOMPARE(temp_folders::removeStaleMountFolders(tmp, eject, "test"), ejects ? 1 : 0);
    QCOMPARE(asked, QStringList({folder}));
    QCOMPARE(QFileInfo::exists(folder), !ejects);
    if (!ejects)
        QVERIFY(QFileInfo::exists(folder + "/inside"));
}

void TestCompletion::startupLeavesMountedFoldersAlone()
{
    if (::getuid() != 0)
        QSKIP("needs root to bind-mount a folder");
    const QString tmp = home->path() + "/tmp/";
    const QString source = home->path() + "/Mounted";
    writeFile(source + "/precious", "mounted data");
    Mounts mounts;
    QVERIFY(mounts.bind(source, tmp + "mode_root_1"));
    QVERIFY(mounts.tmpfs(tmp + "mode_root_2"));
    writeFile(tmp + "mode_root_2/in tmpfs", "tmpfs data");
    writeFile(tmp + "mode_root_3/stale");
    MessageCapture log;
    // No simulated Mac here, so no hdiutil: ejecting fails, and the folders stay.
    QVERIFY(qEnvironmentVariableIsEmpty("TAVIK_SIM_ROOT"));
    // Only mode_root_3, a plain folder, is removed, so the count is 1. The bind mount and the
    // tmpfs each give one "still mounted" line.
    QCOMPARE(startup_cleanup::removeStaleMountFolders(tmp), 1);
    QCOMPARE(readAll(source + "/precious"), QByteArray("mounted data"));
    QCOMPARE(readAll(tmp + "mode_root_2/in tmpfs"), QByteArray("tmpfs data"));
    QVERIFY(!QFileInfo::exists(tmp + "mode_root_3"));
    QCOMPARE(log.containing("Left alone, a file system is still mounted there: ").size(), 2);
}

void TestCompletion::backupPathThatIsNoFolder()
{
    const QString backup = home->path() + "/TAVIK_IMAGER_BACKUP";
    writeFile(backup, "the operator's own file");
    MessageCapture log;
    // A plain file at the backup path yields NotAFolder and exactly one log line, and the file is
    // left as it was.
    QCOMPARE(startup_cleanup::removeEmptyBackupFolder(backup, "MainWindow::MainWindow(QWidget *)"),
             startup_cleanup::BackupState::NotAFolder);
    QCOMPARE(log.containing("Left alone, the backup path is not a folder: " + backup).size(), 1);
    QCOMPARE(readAll(backup), QByteArray("the operator's own file"));

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    // The child's completion step must behave the same way: log the path, keep the file and tell
    // the operator nothing.
    const ChildRun run = runCompletion("");
    QCOMPARE(run.status, 32);
    QVERIFY(run.err.contains("Left alone, the backup path is not a folder: " + backup));
    QCOMPARE(readAll(backup), QByteArray("the operator's own file"));
    QVERIFY(!run.out.contains("told:"));
}

void TestCompletion::unreadableFolderHoldsData()
{
    // Root reads every folder: the check runs as nobody then.
    const QString top = home->path() + "/backup";
    QVERIFY(QDir().mkpath(top + "/voq/locked"));
    QVERIFY(QDir().mkpath(top + "/voq/open"));
    writeFile(top + "/voq/locked/site.cfg");
    const QByteArray locked = QFile::encodeName(top + "/voq/locked");
    // Without root, mode 0 makes locked unreadable to this user, and a folder that cannot be read
    // must count as holding files. The mode is restored before QVERIFY, so a failure does not
    // leave a folder the temporary directory cannot delete.
    if (::getuid() != 0) {
        QVERIFY(::chmod(locked.constData(), 0) == 0);
        const bool holds = tavik_cleanup::folder_holds_files(top);
        ::chmod(locked.constData(), 0755);
        QVERIFY(holds);
        return;
    }
    // As root, these folders are handed to nobody so the child can walk them, while locked stays
    // root's with mode 0700, out of nobody's reach.
    for (const QString &path : {home->path(), top, top + "/voq", top + "/voq/open"})
        QVERIFY(::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0);
    QVERIFY(::chmod(locked.constData(), 0700) == 0);
    auto asNobody = [](const QString &path) {
        // The child drops the group before the user, since after setuid it could no longer change
        // its group. It reports the check as exit status 1 or 0, with 3 for a failed drop. _exit
        // skips the parent's exit handlers. -1 marks an abnormal end.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(3);
            ::_exit(tavik_cleanup::folder_holds_files(path) ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // top holds locked, which nobody cannot read, so it counts as holding files. open is empty and
    // readable, so it does not.
    QCOMPARE(asNobody(top), 1);
    QCOMPARE(asNobody(top + "/voq/open"), 0);
    // As root, the same empty folder also holds nothing.
    QVERIFY(!tavik_cleanup::folder_holds_files(top + "/voq/open"));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Both modes need the QApplication. With TAVIK_TEST_CHILD=exit the binary is the child that
    // runCompletion starts and runs only the completion step; otherwise it runs the test slots.
    if (qgetenv("TAVIK_TEST_CHILD") == "exit")
        return runChild();
    TestCompletion test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_completion.moc"
