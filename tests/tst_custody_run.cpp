// The operator's data through whole runs of the real application against a
// simulated Mac: runs killed at each phase and started again, a second
// update, failures after the backup, a second updater, unsafe backup places,
// what a Mac keeps of a file besides its content, records found at the start.
// Every case ends with every file of the operator's data on the drive or in a
// kept backup, byte for byte, and no other volume written.

#include "core/custody/data_custody.h"
#include "core/disk/drive_tracking.h"
#include "helpers/app_run.h"
#include "helpers/mac_metadata.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <memory>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Every file below root, relative path -> content.
QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path.mid(root.size() + 1), readAll(path));
    }
    return files;
}

QString recordPhase(const QString &home)
{
    const QByteArray json = readAll(home + "/TAVIK_IMAGER_BACKUP/VOQ.custody.json");
    return QJsonDocument::fromJson(json).object().value("phase").toString();
}

// The processes below pid, read from /proc.
QList<pid_t> descendantsOf(pid_t pid)
{
    QMultiMap<pid_t, pid_t> children;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t child = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray stat = readAll("/proc/" + entry + "/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children.insert(pid_t(fields.at(1).toInt()), child);
    }
    QList<pid_t> found;
    QList<pid_t> open{pid};
    while (!open.isEmpty()) {
        const pid_t at = open.takeFirst();
        for (const pid_t child : children.values(at)) {
            found << child;
            open << child;
        }
    }
    return found;
}

// The application this test started, as a process below the test.
pid_t applicationProcess()
{
    const QString executable = QFileInfo(applicationPath()).canonicalFilePath();
    for (const pid_t pid : descendantsOf(::getpid()))
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == executable)
            return pid;
    return 0;
}

// Handles of the processes (pidfds), opened while they run so that a
// process number used again later cannot be mistaken for them.
QList<int> processHandles(const QList<pid_t> &pids)
{
    QList<int> handles;
    for (const pid_t pid : pids) {
        const int handle = int(::syscall(SYS_pidfd_open, pid, 0));
        if (handle >= 0)
            handles << handle;
    }
    return handles;
}

// Waits until every process of the handles has ended (a handle becomes
// readable as its process ends, whether anyone reaps it or not), for at most
// ms in all; whether they all ended. Closes the handles.
bool waitForEnd(const QList<int> &handles, int ms)
{
    QElapsedTimer clock;
    clock.start();
    bool all = true;
    for (const int handle : handles) {
        pollfd ended{handle, POLLIN, 0};
        all = all && ::poll(&ended, 1, int(qMax<qint64>(0, ms - clock.elapsed()))) == 1;
        ::close(handle);
    }
    return all;
}

// Ends the application and everything it started at one instant, as a power
// cut would: all are stopped first, so that none sees another go and cleans up.
bool killApplicationTree()
{
    const pid_t app = applicationProcess();
    if (app <= 0)
        return false;
    const QList<pid_t> below = descendantsOf(app);
    ::kill(app, SIGSTOP);
    for (const pid_t pid : below)
        ::kill(pid, SIGSTOP);
    for (const pid_t pid : below)
        ::kill(pid, SIGKILL);
    ::kill(app, SIGKILL);
    return true;
}

// The names in folder of the form rsync gives the temporary of file.
QStringList copyTemporariesOf(const QString &folder, const QString &file)
{
    const QRegularExpression temporary("^\\." + QRegularExpression::escape(file) + "\\.[A-Za-z0-9]{6}$");
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).filter(temporary);
}

// When the test steps in during a run.
struct Interrupt
{
    QString killAtPhase;      // the custody record reached this phase
    QString killAtTranscript; // the operator saw this
    QString slowDiskAtPhase;  // from this phase on rsync starts late
    QString slowCopyAtPhase;  // from this phase on rsync copies at 2 MiB/s
    // Kill the application and its copy at once when this file's temporary
    // is on the drive ("Field Notes/survey.raw"), but for the one named here.
    QString killAtTemporaryOf;
    QString keptTemporary;
};

struct Run : AppRun
{
    QString phaseAtKill;
    // Whether what the application had started when it was killed, the
    // installer among them, has ended since.
    bool leftoversEnded = true;
};

} // namespace

class TestCustodyRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void interrupted_data();
    void interrupted();
    void cases_data();
    void cases();
    void macMetadataThroughAnUpdate_data();
    void macMetadataThroughAnUpdate();
    void earlierRecordAtStart_data();
    void earlierRecordAtStart();
    void killedRestoreLeavesNoTemporary();
    void oneUpdaterAtATime();

private:
    // The one dated backup folder beside VOQ, or an empty path.
    static QString keptFolderBeside(const QString &backupRoot)
    {
        const QStringList dated = QDir(backupRoot).entryList({"VOQ-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
        return dated.size() == 1 ? backupRoot + "/" + dated.first() : QString();
    }

    // Every file of the operator's data is on the drive or in a kept backup, byte for byte.
    void verifyNothingLost(const SimulatedMac &mac, const QMap<QString, QByteArray> &operatorData,
                           QString home = QString())
    {
        if (home.isEmpty())
            home = mac.home();
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        const QString backupRoot = home + "/TAVIK_IMAGER_BACKUP";
        const QStringList backups = QDir(backupRoot).entryList({"VOQ*"}, QDir::Dirs | QDir::NoDotAndDotDot);
        for (auto it = operatorData.constBegin(); it != operatorData.constEnd(); ++it) {
            if (it.key().startsWith("Users/"))
                continue;
            bool found = readAll(mainVolume + "/" + it.key()) == it.value()
                         && QFileInfo::exists(mainVolume + "/" + it.key());
            for (const QString &backup : backups)
                found = found || (QFileInfo::exists(backupRoot + "/" + backup + "/" + it.key())
                                  && readAll(backupRoot + "/" + backup + "/" + it.key()) == it.value());
            QVERIFY2(found, qPrintable("lost: " + it.key()));
        }
    }

    static AppOptions runOptions(const QString &serverRoot, const QString &home, const QString &name)
    {
        static int runs = 0;
        AppOptions options;
        options.serverRoot = serverRoot;
        options.home = home;
        options.name = name + QString::number(++runs);
        options.onlyThisRunsLog = true;
        return options;
    }

    // Runs the application to its end, or kills it where the test steps in
    // (the record's phase is looked at every 5 ms, so that a short phase is
    // caught), or when nothing has moved for 30 seconds.
    Run runApplication(const SimulatedMac &mac, const QString &serverRoot, const QStringList &script,
                       const Interrupt &interrupt, QString home = QString(), const QString &name = "run")
    {
        if (home.isEmpty())
            home = mac.home();
        AppOptions options = runOptions(serverRoot, home, name);
        Run run;
        bool slowed = false;
        // The installer's steps take no time: where the test steps in as the
        // installer starts, it is held after its first step until the test
        // has, so that the phase is not missed.
        const QString started = QStringLiteral("installer-started");
        std::unique_ptr<InstallerHold> hold;
        if (interrupt.killAtPhase == started || interrupt.slowDiskAtPhase == started || interrupt.slowCopyAtPhase == started) {
            hold = std::make_unique<InstallerHold>(mac, 1);
            if (!hold->held)
                qWarning("the installer could not be held");
        }
        QList<int> leftovers;
        options.pollMs = 5;
        options.stepIn = [&](const QByteArray &transcript) {
            const QString phase = recordPhase(home);
            if (!interrupt.slowDiskAtPhase.isEmpty() && !slowed && phase == interrupt.slowDiskAtPhase) {
                writeFile(mac.root + "/.macsim/rsync-delay", "30");
                slowed = true;
                hold.reset();
            }
            if (!interrupt.slowCopyAtPhase.isEmpty() && !slowed && phase == interrupt.slowCopyAtPhase) {
                writeFile(mac.root + "/.macsim/rsync-kib-per-second", "2048");
                slowed = true;
                hold.reset();
            }
            run.phaseAtKill = phase;
            if (!interrupt.killAtTemporaryOf.isEmpty()) {
                const QFileInfo file(mac.volumes() + "/TAVIK VOQ/" + interrupt.killAtTemporaryOf);
                QStringList temporaries = copyTemporariesOf(file.path(), file.fileName());
                temporaries.removeAll(interrupt.keptTemporary);
                if (!temporaries.isEmpty() && QFileInfo(file.path() + "/" + temporaries.first()).size() > 0)
                    return killApplicationTree();
                return false;
            }
            const bool kill = (!interrupt.killAtPhase.isEmpty() && phase == interrupt.killAtPhase)
                              || (!interrupt.killAtTranscript.isEmpty()
                                  && transcript.contains(interrupt.killAtTranscript.toUtf8()));
            // A held installer, and what else the application started, is let go
            // once it is killed and ends on its own.
            if (kill && hold)
                leftovers = processHandles(descendantsOf(applicationProcess()));
            return kill;
        };
        static_cast<AppRun &>(run) = testsupport::runApplication(mac, script, options);
        // What the killed application left running goes on: a held installer
        // goes on to its next step.
        hold.reset();
        run.leftoversEnded = waitForEnd(leftovers, 30000);
        // A run that updated the drive ejected it at the end, as its last
        // message offers by default: it is plugged in again for what follows.
        if (run.log.contains("The operator chose to eject the drive"))
            mac.tool("macsim", {"plug"});
        return run;
    }

    QTemporaryDir work;
    QMap<QString, QString> servers;
};

void TestCustodyRun::initTestCase()
{
    QVERIFY(QFileInfo::exists(operatorLibrary()));
    QVERIFY(work.isValid());
    // The installers' steps take no time: a case that steps in while the
    // installer runs holds it (see runApplication).
    const QMap<QString, QStringList> releases{{"good", {"--steps", "1"}},
                                              {"slow", {"--steps", "3"}},
                                              {"fails2", {"--steps", "1", "--exit-code", "2"}},
                                              {"crashes", {"--steps", "1", "--crash"}},
                                              // says it succeeded, writes nothing onto the drive
                                              {"idle", {"--steps", "1", "--no-rewrite"}}};
    for (auto it = releases.constBegin(); it != releases.constEnd(); ++it) {
        const ToolRun run = runTool(macsimPath(), QStringList{"release", work.path() + "/" + it.key(), "--version",
                                                              "5.0.0", "--step-ms", "0"} + it.value());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const ToolRun server = runTool(releaseServerPath(), {"start", work.path() + "/" + it.key(),
                                                             work.path() + "/server-" + it.key()});
        QVERIFY2(server.exitCode == 0, server.err.constData());
        servers.insert(it.key(), QString::fromUtf8(server.out).trimmed());
    }
}

void TestCustodyRun::cleanupTestCase()
{
    for (const QString &name : servers.keys())
        runTool(releaseServerPath(), {"stop", work.path() + "/server-" + name});
}

void TestCustodyRun::interrupted_data()
{
    QTest::addColumn<int>("macos");
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("killAtPhase");
    QTest::addColumn<QString>("killAtTranscript");
    QTest::addColumn<QString>("slowDiskAtPhase");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("swap");      // at the next start: "other" drive with the name, its "twin", or none
    QTest::addColumn<QString>("toldAtStart");
    QTest::addColumn<bool>("backupKept");

    const QStringList stay{"choose 0", "ok", "answer yes", "wait 600000"};
    const QStringList pastInstaller{"choose 0", "ok", "answer yes", "wait 600000"};
    // Every killed run is told at the next start, with how far it got.
    QTest::newRow("after the backup")
        << 15 << "good" << "backed-up-and-verified" << "" << "" << stay << ""
        << "It stopped before the installer started: the drive was not erased.\\n\\nThe drive carries the "
           "release 4.2.0 now (read back from the drive)."
        << false;
    QTest::newRow("while the installer runs")
        << 15 << "slow" << "installer-started" << "" << "" << stay << ""
        << "It stopped while the installer was rewriting the drive, so the drive may be partly rewritten.\\n\\n"
           "The drive carries the release "
        << false;
    QTest::newRow("after the installer ended") << 15 << "good" << "installer-ended" << "" << "" << stay << ""
                                               << "was put back onto the drive" << true;
    QTest::newRow("during the restore") << 15 << "slow" << "" << "status: Putting the data back onto the field drive"
                                        << "installer-started" << pastInstaller << ""
                                        << "was put back onto the drive" << true;
    QTest::newRow("after the installer, another drive with the name next time")
        << 15 << "good" << "installer-ended" << "" << "" << stay << "other" << "is not back on the drive" << true;
    // A drive of the same model, size and name: only its serial number tells.
    QTest::newRow("after the installer, a twin of the drive next time")
        << 15 << "good" << "installer-ended" << "" << "" << stay << "twin" << "is not back on the drive" << true;
    QTest::newRow("after the installer, a twin next time, older report")
        << 12 << "good" << "installer-ended" << "" << "" << stay << "twin" << "is not back on the drive" << true;
    // Without a serial number nothing tells the drive from a twin once the
    // run that watched it has ended: the data stays in the backup.
    QTest::newRow("after the installer, no serial number printed")
        << 26 << "good" << "installer-ended" << "" << "" << stay << "" << "is not back on the drive" << true;
}

void TestCustodyRun::interrupted()
{
    QFETCH(int, macos);
    QFETCH(QString, release);
    QFETCH(QString, killAtPhase);
    QFETCH(QString, killAtTranscript);
    QFETCH(QString, slowDiskAtPhase);
    QFETCH(QStringList, script);
    QFETCH(QString, swap);
    QFETCH(QString, toldAtStart);
    QFETCH(bool, backupKept);
    const bool swapDrive = !swap.isEmpty();
    // Without a serial number the drive is not told from a twin: its data stays in the backup.
    const bool dataBack = !swapDrive && !(macos >= 26 && killAtPhase == "installer-ended");

    SimulatedMac mac("hfs-drive", macos);
    QVERIFY(mac.ready);
    QCOMPARE(mac.tool("macsim", {"attach-volume", "Card"}).exitCode, 0);
    writeFile(mac.volumes() + "/Card/photo.jpg", "a photo");
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    const QMap<QString, QByteArray> operatorData = filesBelow(mainVolume);
    const QMap<QString, QByteArray> card = filesBelow(mac.volumes() + "/Card");

    const Run first = runApplication(mac, servers.value(release), script,
                                     Interrupt{killAtPhase, killAtTranscript, slowDiskAtPhase, {}, {}, {}});
    QVERIFY2(first.killed, qPrintable(first.transcript.join('\n')));
    if (!killAtPhase.isEmpty())
        QCOMPARE(first.phaseAtKill, killAtPhase);
    QFile::remove(mac.root + "/.macsim/rsync-delay");
    // An installer left running ends when it next writes to the updater
    // that is gone; the next start comes after it.
    QVERIFY(first.leftoversEnded);
    QString impostor;
    if (swapDrive) {
        QCOMPARE(mac.tool("macsim", {"unplug", "disk4"}).exitCode, 0);
        const QStringList twin{"--media", "Extreme SSD", "--size", "64000000000", "--serial", "4C5300TWIN02"};
        const ToolRun attached =
            mac.tool("macsim", QStringList{"attach-volume", "TAVIK VOQ"} + (swap == "twin" ? twin : QStringList()));
        QCOMPARE(attached.exitCode, 0);
        impostor = QString::fromUtf8(attached.out).section(" on ", 1).trimmed();
        writeFile(impostor + "/other.txt", "another drive");
    }

    // The next start finishes the run.
    const QStringList fresh = toldAtStart.isEmpty() ? QStringList{"cancel"} : QStringList{"acknowledge", "cancel"};
    const Run next = runApplication(mac, servers.value(release), fresh, Interrupt());
    QVERIFY2(next.finished, qPrintable(next.transcript.join('\n')));
    QCOMPARE(next.exitCode, 0);
    if (!toldAtStart.isEmpty()) {
        QVERIFY2(next.transcript.filter(toldAtStart).size() == 1, qPrintable(next.transcript.join('\n')));
        // One message: what happened, the drive's release, where the data is, what to do next.
        const QStringList told = next.transcript.filter(QRegularExpression("^box: "));
        QCOMPARE(told.size(), 1);
        // Under a title of its own, not an untitled box.
        QVERIFY2(next.transcript.filter(QRegularExpression("^window: .* \\| TAVIK Imager Updater \u2013 Earlier Update "
                                                           "Interrupted$")).size() == 1,
                 qPrintable(next.transcript.join('\n')));
        QVERIFY2(told.first().contains("An earlier update was interrupted before it had ended (run "),
                 qPrintable(told.first()));
        QVERIFY2(told.first().contains("The data of an interrupted update (run "), qPrintable(told.first()));
        QVERIFY2(told.first().contains("\\n\\nWhat to do next: "), qPrintable(told.first()));
        if (killAtPhase == "installer-started")
            QVERIFY2(told.first().contains("What to do next: start the update again with this drive before it "
                                           "goes back into the field"),
                     qPrintable(told.first()));
    }
    // Putting the whole backup back at the start shows its copy window.
    if (killAtPhase == "installer-ended" && dataBack)
        QVERIFY2(next.transcript.filter(QRegularExpression("^window: copy_progress_dialog \\| .*Restoring")).size() == 1,
                 qPrintable(next.transcript.join('\n')));

    const QString backupRoot = mac.home() + "/TAVIK_IMAGER_BACKUP";
    QCOMPARE(QFileInfo::exists(backupRoot + "/VOQ"), backupKept);
    if (swapDrive) {
        // Nothing was written to the other drive that carries the name.
        QCOMPARE(filesBelow(impostor), (QMap<QString, QByteArray>{{"other.txt", "another drive"}}));
    } else if (dataBack) {
        // The drive holds every file of the operator's that the release did not replace.
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"),
                 operatorData.value("Field Notes/2026-11-30 survey.txt"));
        QCOMPARE(readAll(mainVolume + "/TAVIK_VOQ_Configurations/.calibration"),
                 operatorData.value("TAVIK_VOQ_Configurations/.calibration"));
    }
    verifyNothingLost(mac, operatorData);
    if (!swapDrive)
        QCOMPARE(filesBelow(mac.volumes() + "/Card"), card);
}

void TestCustodyRun::cases_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("release");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("told");
    QTest::addColumn<QString>("driveAfter"); // "untouched", "installed"

    QTest::newRow("second update keeps the first backup") << "earlier update" << "good" << 0
                                                          << "The update is installed" << "installed";
    QTest::newRow("backup fails with rsync 23 after an earlier update")
        << "earlier update;rsync-fault 23" << "good" << 32 << "could not be backed up" << "installed";
    QTest::newRow("backup fails with rsync 24") << "rsync-fault 24" << "good" << 32 << "rsync exited with code 24"
                                                << "untouched";
    QTest::newRow("macOS denies reading the drive")
        << "deny read" << "good" << 32
        << "Nothing was written to the drive: the backup failed before anything was.\\n\\nTo allow it, open "
           "System Settings › Privacy & Security › Files and Folders and turn on \"Removable Volumes\" for "
           "TAVIK Imager Updater"
        << "untouched";
    QTest::newRow("installer fails with 2") << "" << "fails2" << 32 << "The update failed." << "installed";
    QTest::newRow("installer crashes") << "" << "crashes" << 32
                                       << "The update failed.\\n\\nThe installer ended abruptly, without saying why."
                                       << "installed";
    // Its exit status alone is no success: the drive still carries 4.2.0.
    QTest::newRow("installer succeeds without installing")
        << "" << "idle" << 32 << "the drive carries the release 4.2.0, not 5.0.0" << "untouched";
    QTest::newRow("home folder on the drive") << "home on drive" << "good" << 32
                                              << "the home folder is on the field drive itself" << "untouched";
    // The installer erases the whole disk, with every volume on it.
    QTest::newRow("home folder on another volume of the drive")
        << "home on the drive's other volume" << "good" << 32
        << "the home folder is on the field drive's disk (disk4), which the update erases whole" << "untouched";
    QTest::newRow("backup folder of another user") << "backup of nobody" << "good" << 32
                                                   << "belongs to another user" << "untouched";
}

void TestCustodyRun::cases()
{
    QFETCH(QString, setup);
    QFETCH(QString, release);
    QFETCH(int, status);
    QFETCH(QString, told);
    QFETCH(QString, driveAfter);

    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    const QMap<QString, QByteArray> operatorData = filesBelow(mainVolume);
    const QStringList online{"choose 0", "ok", "answer yes"};
    QString home = mac.home();
    for (const QString &step : setup.split(';', Qt::SkipEmptyParts)) {
        if (step == "earlier update") {
            const Run earlier = runApplication(mac, servers.value("good"), online, Interrupt());
            QCOMPARE(earlier.exitCode, 0);
        } else if (step.startsWith("rsync-fault")) {
            writeFile(mac.root + "/.macsim/rsync-fault", step.section(' ', 1).toLatin1());
        } else if (step == "deny read") {
            writeFile(mac.root + "/.macsim/deny-read", "TAVIK VOQ");
        } else if (step == "home on drive") {
            home = mainVolume + "/Users/operator";
            QVERIFY(QDir().mkpath(home));
        } else if (step == "home on the drive's other volume") {
            const ToolRun added = mac.tool("macsim", {"add-volume", "disk4", "Users"});
            QVERIFY2(added.exitCode == 0, added.err.constData());
            home = QString::fromUtf8(added.out).section(" on ", 1).trimmed() + "/operator";
            QVERIFY(QDir().mkpath(home));
        } else if (step == "backup of nobody") {
            const QString root = home + "/TAVIK_IMAGER_BACKUP";
            writeFile(root + "/planted.txt", "another user's");
            const passwd *nobody = ::getpwnam("nobody");
            QVERIFY(nobody);
            QVERIFY(::chown(QFile::encodeName(root).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
        }
    }
    const QMap<QString, QByteArray> earlierBackups = filesBelow(home + "/TAVIK_IMAGER_BACKUP");

    const Run run = runApplication(mac, servers.value(release), online, Interrupt(), home);
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QVERIFY2(run.transcript.filter(told).size() >= 1, qPrintable(run.transcript.join('\n')));
    QCOMPARE(run.exitCode, status);
    if (setup == "deny read") {
        // Beside the copy's error as it was, with what rsync printed.
        const QString transcript = run.transcript.join('\n');
        QVERIFY2(transcript.contains("could not be backed up into"), qPrintable(transcript));
        QVERIFY2(transcript.contains("unreadable directory: Operation not permitted\\n\\nmacOS has not allowed "
                                     "TAVIK Imager Updater to read removable volumes"),
                 qPrintable(transcript));
        QVERIFY2(run.log.contains("macOS did not let the backup read"), run.log.constData());
    }
    // The confirmation says whether an earlier backup is kept beside the new one.
    const QStringList questions = run.transcript.filter("question: ");
    QVERIFY(!questions.isEmpty());
    QCOMPARE(questions.first().contains("A backup from an earlier update is kept in " + home
                                        + "/TAVIK_IMAGER_BACKUP/VOQ; this update does not change it."),
             setup.startsWith("earlier update"));
    QCOMPARE(run.log.contains(" - end"), status == 0);
    if (status != 0 && setup.isEmpty())
        QVERIFY2(lastRunLine(run.log).contains("The update failed"), run.log.right(600).constData());

    const QByteArray settings = readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json");
    QCOMPARE(settings.contains("\"defaults\": true"), driveAfter == "installed");
    if (driveAfter == "untouched") {
        QMap<QString, QByteArray> now = filesBelow(mainVolume);
        for (const QString &key : now.keys())
            if (key.startsWith("Users/"))
                now.remove(key);
        QCOMPARE(now, operatorData);
    }
    // An earlier backup is never changed: every file of it is still there, byte for byte.
    const QMap<QString, QByteArray> backupsNow = filesBelow(home + "/TAVIK_IMAGER_BACKUP");
    for (auto it = earlierBackups.constBegin(); it != earlierBackups.constEnd(); ++it) {
        if (it.key().endsWith(".custody.json"))
            continue;
        const QString name = it.key().section('/', 1);
        bool kept = false;
        for (auto now = backupsNow.constBegin(); now != backupsNow.constEnd(); ++now)
            kept = kept || (now.key().section('/', 1) == name && now.key().section('/', 0, 0) != "VOQ"
                            && now.value() == it.value());
        QVERIFY2(kept, qPrintable("earlier backup lost " + it.key()));
    }
    if (setup.contains("earlier update"))
        QCOMPARE(QDir(home + "/TAVIK_IMAGER_BACKUP").entryList({"VOQ-*"}, QDir::Dirs).size(), 1);
    if (QFileInfo::exists(home + "/TAVIK_IMAGER_BACKUP") && setup != "backup of nobody") {
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(home + "/TAVIK_IMAGER_BACKUP").constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
    }
    verifyNothingLost(mac, operatorData, home);
}

// What a Mac keeps of a file besides its content goes through a whole
// update and comes back on the drive; when the copy back cannot keep it,
// the run does not say the data is back, names what was not kept, and
// the backup that still has it stays.
void TestCustodyRun::macMetadataThroughAnUpdate_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("restoreDrops"); // an option the copy onto the drive goes without
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("told");
    QTest::newRow("extended attributes, resource fork, Finder tags")
        << "extended attributes" << "" << 0 << "The update is installed";
    QTest::newRow("hard-linked pair") << "hard links" << "" << 0 << "The update is installed";
    QTest::newRow("sparse file of 200 MB") << "sparse file" << "" << 0 << "The update is installed";
    QTest::newRow("mode 0600") << "mode 0600" << "" << 0 << "The update is installed";
    QTest::newRow("old modification time") << "old modification time" << "" << 0 << "The update is installed";
    QTest::newRow("attributes not kept by the copy back") << "extended attributes" << "-E" << 32
        << "The release was installed, but your data could not be put back: ";
    QTest::newRow("links not kept by the copy back") << "hard links" << "-H" << 32
        << "The release was installed, but your data could not be put back: ";
}

void TestCustodyRun::macMetadataThroughAnUpdate()
{
    QFETCH(QString, item);
    QFETCH(QString, restoreDrops);
    QFETCH(int, status);
    QFETCH(QString, told);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    QVERIFY(QDir().mkpath(mac.home()));
    if (item == "extended attributes") {
        for (const QString &folder : {mainVolume, mac.home()}) {
            const QString why = mac_metadata::attributesUnsupportedIn(folder);
            if (!why.isEmpty())
                QSKIP(qPrintable(why));
        }
    }
    mac_metadata::makeItem(mainVolume, item);
    if (QTest::currentTestFailed())
        return;
    const QString before = mac_metadata::itemState(mainVolume, item);
    const QMap<QString, QByteArray> operatorData = filesBelow(mainVolume);
    if (!restoreDrops.isEmpty()) {
        // The machine's rsync, less one option when it copies onto the drive.
        QVERIFY(mac.replaceTool(mac_tools::Tool::Rsync,
                                QStringLiteral("#!/bin/bash\n"
                                               "args=(\"$@\")\n"
                                               "case \"${args[-1]}\" in\n"
                                               "  %1/*) args=(); for a in \"$@\"; do [ \"$a\" = \"%2\" ] || args+=(\"$a\"); done ;;\n"
                                               "esac\n"
                                               "exec \"%3/bin/rsync\" \"${args[@]}\"\n")
                                    .arg(mac.volumes(), restoreDrops, mac.root)
                                    .toUtf8()));
    }

    const Run run = runApplication(mac, servers.value("good"), {"choose 0", "ok", "answer yes"}, Interrupt());
    QVERIFY2(run.finished, qPrintable(run.transcript.join('\n')));
    QCOMPARE(run.exitCode, status);
    const QString transcript = run.transcript.join('\n');
    QVERIFY2(transcript.contains(told), qPrintable(transcript.right(3000)));
    const QString kept = mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ";
    if (status == 0) {
        QCOMPARE(mac_metadata::itemState(mainVolume, item), before);
    } else {
        // Not called back, and the backup that still has it is kept whole.
        QVERIFY2(!transcript.contains("your data is back on the drive"), qPrintable(transcript));
        QVERIFY2(transcript.contains("did not keep everything on the drive: Survey/"), qPrintable(transcript.right(3000)));
        QVERIFY(mac_metadata::itemState(mainVolume, item) != before);
        QCOMPARE(mac_metadata::itemState(kept, item), before);
    }
    verifyNothingLost(mac, operatorData);
}

// A custody record found at the start is followed only where it names a
// folder of ours, and one that cannot be read still leads to its data.
void TestCustodyRun::earlierRecordAtStart_data()
{
    QTest::addColumn<QString>("record"); // "outside": names a folder outside the backup folder; "empty"
    QTest::newRow("a record naming a folder outside the backup folder") << "outside";
    QTest::newRow("an empty record beside its backup") << "empty";
}

void TestCustodyRun::earlierRecordAtStart()
{
    QFETCH(QString, record);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    const QMap<QString, QByteArray> operatorData = filesBelow(mainVolume);
    const QString backupRoot = mac.home() + "/TAVIK_IMAGER_BACKUP";
    const QString recordPath = backupRoot + "/VOQ.custody.json";
    QVERIFY(QDir().mkpath(backupRoot));
    QVERIFY(::chmod(QFile::encodeName(backupRoot).constData(), 0700) == 0);
    // The folder the record leads to holds what the drive holds, so a
    // check "on the drive" would pass and let it go; and one file more.
    const QString named = record == "outside" ? mac.home() + "/Documents/Survey" : backupRoot + "/VOQ";
    for (auto it = operatorData.constBegin(); it != operatorData.constEnd(); ++it)
        writeFile(named + "/" + it.key(), it.value());
    writeFile(named + "/only here.txt", "found nowhere else");
    const QMap<QString, QByteArray> namedBefore = filesBelow(named);
    if (record == "outside") {
        DriveTracking drives;
        const drive_gate::Verdict verdict = drives.look();
        QVERIFY(verdict.isDrive());
        data_custody::Record written;
        written.run = "20261212-224012-4711";
        written.phase = data_custody::Phase::Restored;
        written.drive = verdict.drive.identity;
        written.driveAfterInstaller = verdict.drive.identity;
        written.driveDescription = verdict.drive.describe();
        written.backupFolder = named;
        QVERIFY(data_custody::writeRecord(recordPath, written));
    } else {
        writeFile(recordPath, QByteArray());
    }
    const QByteArray recordBytes = readAll(recordPath);

    // The start tells of the record and changes nothing.
    const Run start = runApplication(mac, servers.value("good"), {"acknowledge", "cancel"}, Interrupt());
    QVERIFY2(start.finished, qPrintable(start.transcript.join('\n')));
    QCOMPARE(start.exitCode, 0);
    const QStringList boxes = start.transcript.filter(QRegularExpression("^box: "));
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(record == "outside" ? "A custody record names a backup folder this updater "
                                                          "does not take:\\n" + recordPath
                                                        : backupRoot + "/VOQ"),
             qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains("What to do next:"), qPrintable(boxes.first()));
    QVERIFY(!start.log.contains("Removed the backup"));
    QCOMPARE(filesBelow(named), namedBefore);
    QCOMPARE(readAll(recordPath), recordBytes);

    // An update then leaves the folder as it is, with a record that still
    // leads to it.
    const Run update = runApplication(mac, servers.value("good"), {"acknowledge", "choose 0", "ok", "answer yes"},
                                      Interrupt());
    QVERIFY2(update.finished, qPrintable(update.transcript.join('\n')));
    // A record that names a folder not ours stops the backup that would
    // replace it: the drive is not changed. One that cannot be read goes
    // aside with its data, and the update goes on.
    QCOMPARE(update.exitCode, record == "outside" ? 32 : 0);
    const QString end = QStringLiteral("box: ")
                        + (record == "outside" ? "The drive's data could not be backed up" : "The update is installed");
    QVERIFY2(update.transcript.filter(end).size() == 1,
             qPrintable(update.transcript.join('\n').right(3000)));
    QCOMPARE(readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json").contains("\"defaults\": true"),
             record != "outside");
    QCOMPARE(filesBelow(record == "outside" ? named : keptFolderBeside(backupRoot)), namedBefore);
    if (record == "outside") {
        QCOMPARE(readAll(recordPath), recordBytes);
    } else {
        const QStringList aside = QDir(backupRoot).entryList({"VOQ-*.custody.json*"}, QDir::Files);
        QVERIFY2(aside.size() == 1 && aside.first().endsWith(".unreadable"), qPrintable(aside.join(' ')));
    }
    verifyNothingLost(mac, operatorData);
}

void TestCustodyRun::killedRestoreLeavesNoTemporary()
{
    // The restore is killed, with its copy, half way through a large
    // file: rsync's temporary of it is on the drive. The next start puts
    // the data back and removes that temporary, and nothing else.
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
    QByteArray survey(17 * 1024 * 1024, '\0');
    for (int i = 0; i < survey.size(); ++i) {
        const quint32 n = quint32(i);
        survey[i] = char((n * 7919u + n / 4096u) & 0xffu);
    }
    writeFile(mainVolume + "/Field Notes/survey.raw", survey);
    // The operator's own file with a name of the same form stays.
    const QString ownFile = ".survey.raw.Decoy1";
    writeFile(mainVolume + "/Field Notes/" + ownFile, "the operator's own");
    const QMap<QString, QByteArray> operatorData = filesBelow(mainVolume);

    Interrupt interrupt;
    interrupt.slowCopyAtPhase = "installer-started";
    interrupt.killAtTemporaryOf = "Field Notes/survey.raw";
    interrupt.keptTemporary = ownFile;
    const Run first = runApplication(mac, servers.value("good"),
                                     {"choose 0", "ok", "answer yes", "wait 600000"}, interrupt);
    QVERIFY2(first.killed, qPrintable(first.transcript.join('\n') + "\n" + first.log.right(3000)));
    QCOMPARE(first.phaseAtKill, QString("installer-ended"));
    const QStringList left = copyTemporariesOf(mainVolume + "/Field Notes", "survey.raw");
    QCOMPARE(left.size(), 2); // the copy's, and the operator's own
    QVERIFY(left.contains(ownFile));
    QVERIFY(!QFileInfo::exists(mainVolume + "/Field Notes/survey.raw"));
    QVERIFY(QFile::remove(mac.root + "/.macsim/rsync-kib-per-second"));

    const Run next = runApplication(mac, servers.value("good"), {"acknowledge", "cancel"}, Interrupt());
    QVERIFY2(next.finished, qPrintable(next.transcript.join('\n')));
    QCOMPARE(next.exitCode, 0);
    QVERIFY2(next.transcript.filter("was put back onto the drive").size() == 1,
             qPrintable(next.transcript.join('\n')));
    QCOMPARE(copyTemporariesOf(mainVolume + "/Field Notes", "survey.raw"), QStringList{ownFile});
    QCOMPARE(readAll(mainVolume + "/Field Notes/" + ownFile), QByteArray("the operator's own"));
    QVERIFY(readAll(mainVolume + "/Field Notes/survey.raw") == survey);
    const QString removed = left.at(left.at(0) == ownFile ? 1 : 0);
    QVERIFY2(next.log.contains("Removed a temporary file a copy left on the drive: " + mainVolume.toUtf8()
                               + "/Field Notes/" + removed.toUtf8()),
             next.log.constData());
    verifyNothingLost(mac, operatorData);
}

void TestCustodyRun::oneUpdaterAtATime()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    // The first waits at its chooser while the second starts.
    QProcess first;
    startApplication(first, mac, {"wait 600000"}, runOptions(servers.value("good"), mac.home(), "first"));
    const qint64 holder = first.processId();
    QElapsedTimer waited;
    waited.start();
    while (!QFile(mac.home() + "/.TAVIK_IMAGER_Updater.lock").size() && waited.elapsed() < 30000)
        QTest::qWait(50);
    const Run second = runApplication(mac, servers.value("good"), {}, Interrupt(), mac.home(), "second");
    first.kill();
    first.waitForFinished();
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, 32);
    QVERIFY2(second.transcript.filter(QStringLiteral("box: Another TAVIK updater is running (process %1)")
                                          .arg(holder))
                     .size()
                 == 1,
             qPrintable(second.transcript.join('\n')));
    // The first one died: the lock is taken over.
    const Run third = runApplication(mac, servers.value("good"), {"cancel"}, Interrupt(), mac.home(), "third");
    QCOMPARE(third.exitCode, 0);
    QVERIFY(third.transcript.filter("Another TAVIK updater").isEmpty());
}

QTEST_GUILESS_MAIN(TestCustodyRun)
#include "tst_custody_run.moc"
