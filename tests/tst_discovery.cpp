// The controller's disk queries on simulated Macs, and tavik-probe.

#include "core/disk/disk_queries.h"
#include "core/disk/drive_tracking.h"
#include "platform/hostpaths.h"

#include "testsupport.h"

#include <QCoreApplication>

using namespace testsupport;

namespace {

QString probePath() { return QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-probe"); }

// The start-up disk's volumes that df lists on every simulated Mac; a current
// Mac adds a system asset image.
QStringList systemVolumes(int macos)
{
    QStringList paths{"/", "/System/Volumes/VM", "/System/Volumes/Preboot", "/System/Volumes/Update",
                      "/System/Volumes/xarts", "/System/Volumes/iSCPreboot", "/System/Volumes/Hardware",
                      "/System/Volumes/Data"};
    if (macos >= 13)
        paths << "/System/Library/AssetsV2/com_apple_MobileAsset_PKITrustStore/purpose_auto/"
                 "0b5e3c1f2d84a9e7c6f1b0a2d3e4f5a6b7c8d9e0.asset/.AssetData";
    return paths;
}

QStringList sortedVolumes(const QStringList &paths)
{
    QStringList list = paths;
    list.sort(Qt::CaseInsensitive);
    return list;
}

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scenarios_data();
    void scenarios();
    void apfsQueries_data();
    void apfsQueries();
    void drivePluggedInElsewhere();
    void underscoreFormFollowsTheDrive();
    void lookupsLog();
    void volumeFolders();
    void toolsAreNotLookedUpOnThePath();
    void driveTrackingCarriesTheQueries();
    void watchOfTheConfirmedDrive_data();
    void watchOfTheConfirmedDrive();
    void watchNeedsTheTool();

private:
    QTemporaryDir home;
};

void TestDiscovery::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
}

void TestDiscovery::scenarios_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("macos");
    QTest::addColumn<QStringList>("driveVolumes");
    QTest::addColumn<QStringList>("otherVolumes"); // names under Volumes, or absolute paths
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("mainVolume");
    const QStringList modes{"TAVIK Imager Mode-A", "TAVIK Imager Mode-B", "TAVIK Imager Mode-C", "TAVIK Imager Mode-D",
                            "TAVIK VOQ"};
    QStringList runtimes;
    for (const char *runtime : {"iOS_21F79", "iOS_22A3351", "iOS_22B81", "iOS_22C150"})
        runtimes << QString("/Library/Developer/CoreSimulator/Volumes/") + runtime;
    for (int macos : macosEras()) {
        auto row = [macos](const char *name) -> QTestData & { return QTest::addRow("%s, macOS %d", name, macos); };
        row("hfs-drive") << "hfs-drive" << macos << QStringList{"TAVIK VOQ"} << QStringList() << "/dev/disk4" << "TAVIK VOQ";
        row("apfs-drive") << "apfs-drive" << macos << QStringList{"TAVIK VOQ"} << QStringList() << "/dev/disk4" << "TAVIK VOQ";
        row("imager-modes") << "imager-modes" << macos << modes << QStringList() << "/dev/disk4" << "TAVIK VOQ";
        row("underscore-name") << "underscore-name" << macos << QStringList{"TAVIK_VOQ"} << QStringList() << "/dev/disk4" << "TAVIK_VOQ";
        row("no-drive") << "no-drive" << macos << QStringList() << QStringList() << "" << "";
        row("two-digit-slice") << "two-digit-slice" << macos << QStringList{"TAVIK VOQ"} << QStringList() << "/dev/disk4" << "TAVIK VOQ";
        // A FAT stick beside the drive: on a current Mac its df line ends "0     0     -   /Volumes/USB DISK".
        row("fat-stick") << "fat-stick" << macos << QStringList{"TAVIK VOQ"} << QStringList{"USB DISK"} << "/dev/disk4" << "TAVIK VOQ";
        row("disk12-drive") << "disk12-drive" << macos << QStringList{"TAVIK VOQ"} << runtimes << "/dev/disk12" << "TAVIK VOQ";
    }
}

void TestDiscovery::scenarios()
{
    QFETCH(QString, scenario);
    QFETCH(int, macos);
    QFETCH(QStringList, driveVolumes);
    QFETCH(QStringList, otherVolumes);
    QFETCH(QString, node);
    QFETCH(QString, mainVolume);
    SimulatedMac mac(scenario, macos);
    QVERIFY(mac.ready);
    QCOMPARE(host_paths::volumesFolder(), mac.root + "/Volumes/");

    DiskQueries queries;
    QStringList expected = systemVolumes(macos);
    for (const QString &name : driveVolumes + otherVolumes)
        expected << (name.startsWith('/') ? name : mac.volumes() + "/" + name);
    const QStringList volumes = queries.getMountedVolumePaths();
    QCOMPARE(volumes, sortedVolumes(expected));
    // The start-up disk's link in Volumes never counts as a volume folder.
    QVERIFY(!queries.getVolumeFolderPaths().contains(mac.volumes() + "/Macintosh HD"));

    const QString found = queries.getWholeDiskNodeOfFieldDrive();
    QCOMPARE(found, node);
    QCOMPARE(DiskQueries::isUsableDriveNode(found), !node.isEmpty());
    QCOMPARE(queries.voqVolumeName, scenario == "underscore-name" ? QString("TAVIK_VOQ") : QString("TAVIK VOQ"));
    const QString main = mainVolume.isEmpty() ? QString() : mac.volumes() + "/" + mainVolume;
    QCOMPARE(queries.getVoqDriveMountPath(volumes), main);
    QCOMPARE(queries.getMountPathOfTavikVoq(), main);

    // The probe reports the same, and nothing changes on the machine.
    const QByteArray mountBefore = mac.tool("mount").out;
    const ToolRun probe = runTool(probePath(), {});
    QCOMPARE(probe.exitCode, node.isEmpty() ? 1 : 0);
    QStringList report;
    for (const QString &volume : volumes)
        report << "volume: " + volume;
    report << "main-volume: " + main << "drive-node: " + node;
    // What the probe says of the drive's identity is checked with the gate.
    QStringList printed = QString::fromUtf8(probe.out).split('\n', Qt::SkipEmptyParts);
    printed = printed.filter(QRegularExpression("^(drive|identity): "));
    QCOMPARE(printed.size(), node.isEmpty() ? 0 : 2);
    QStringList rest = QString::fromUtf8(probe.out).split('\n', Qt::SkipEmptyParts);
    for (const QString &line : printed)
        rest.removeAll(line);
    QCOMPARE(rest.join('\n') + '\n', report.join('\n') + '\n');
    QCOMPARE(mac.tool("mount").out, mountBefore);
}

void TestDiscovery::apfsQueries_data()
{
    QTest::addColumn<int>("macos");
    for (int macos : macosEras())
        QTest::addRow("macOS %d", macos) << macos;
}

void TestDiscovery::apfsQueries()
{
    QFETCH(int, macos);
    SimulatedMac mac("apfs-drive", macos);
    QVERIFY(mac.ready);
    DiskQueries queries;
    QVERIFY(queries.isApfsContainer("/dev/disk5"));
    QVERIFY(!queries.isApfsContainer("/dev/disk4"));
    QVERIFY(!queries.isApfsContainer(""));
    QCOMPARE(queries.getApfsPhysicalStoreOfDevice("/dev/disk5"), QString("disk4s2"));
    // The start-up volume is a snapshot; its container's store is on the internal disk.
    QCOMPARE(queries.getApfsPhysicalStoreOfDevice("/"), QString("disk0s2"));
    QCOMPARE(queries.getApfsPhysicalStoreOfDevice("disk4"), QString());
    QCOMPARE(queries.getWholeDiskOfDevice("disk4s2"), QString("disk4"));
    QCOMPARE(queries.getWholeDiskOfDevice("disk99"), QString());
}

void TestDiscovery::drivePluggedInElsewhere()
{
    // The drive comes back under another number; the node follows it.
    SimulatedMac mac("apfs-drive");
    QVERIFY(mac.ready);
    QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    DiskQueries queries;
    QCOMPARE(queries.getWholeDiskNodeOfFieldDrive(), QString());
    QCOMPARE(mac.tool("macsim", {"attach-volume", "Card"}).exitCode, 0);
    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
    QCOMPARE(queries.getWholeDiskNodeOfFieldDrive(), QString("/dev/disk5"));
}

void TestDiscovery::underscoreFormFollowsTheDrive()
{
    SimulatedMac mac("underscore-name");
    QVERIFY(mac.ready);
    DiskQueries queries;
    QCOMPARE(queries.voqVolumeName, QString("TAVIK VOQ"));
    // Before the gate has spoken there is no main volume, whatever the list holds.
    QCOMPARE(queries.getVoqDriveMountPath({mac.volumes() + "/TAVIK_VOQ"}), QString());
    queries.getWholeDiskNodeOfFieldDrive();
    QCOMPARE(queries.voqVolumeName, QString("TAVIK_VOQ"));
    QCOMPARE(queries.getVoqDriveMountPath(queries.getMountedVolumePaths()), mac.volumes() + "/TAVIK_VOQ");
    // Only a volume mounted now is the main volume.
    QCOMPARE(queries.getVoqDriveMountPath({}), QString());
}

// The lookups log nothing on entry or exit: the log keeps what happened.
void TestDiscovery::lookupsLog()
{
    SimulatedMac mac("no-drive");
    QVERIFY(mac.ready);
    DiskQueries queries;
    MessageCapture capture;
    QCOMPARE(queries.getMountPathOfTavikVoq(), QString());
    QCOMPARE(queries.getVoqDriveMountPath({"/", mac.volumes() + "/TAVIK VOQ"}), QString());
    QCOMPARE(capture.containing("]:-- Starts").size() + capture.containing("]:-- Ends").size(), 0);
}

void TestDiscovery::volumeFolders()
{
    SimulatedMac mac("no-drive");
    QVERIFY(mac.ready);
    writeFile(mac.volumes() + "/One File/only.txt");
    writeFile(mac.volumes() + "/Hidden Only/.hidden");
    QDir().mkpath(mac.volumes() + "/Empty");
    writeFile(mac.volumes() + "/plain file");
    QVERIFY(QFile::link(mac.volumes() + "/One File", mac.volumes() + "/Link To One"));
    writeFile(mac.volumes() + "/.Hidden Volume/x");
    DiskQueries queries;
    QCOMPARE(sortedVolumes(queries.getVolumeFolderPaths()), QStringList{mac.volumes() + "/One File"});
}

// The tools are run by their Mac paths, laid out on the simulated Mac: a
// tool of the same name first on PATH never stands in for them.
void TestDiscovery::toolsAreNotLookedUpOnThePath()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString planted = home.path() + "/planted";
    writeFile(planted + "/mount", "#!/bin/sh\necho planted > \"" + QFile::encodeName(planted) + "/ran\"\n");
    QVERIFY(QFile::setPermissions(planted + "/mount", QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QByteArray saved = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(planted) + ':' + saved);
    DiskQueries queries;
    const QStringList volumes = queries.getVolumeFolderPaths();
    const drive_gate::Verdict verdict = queries.checkFieldDrive();
    qputenv("PATH", saved);
    QVERIFY(!QFileInfo::exists(planted + "/ran"));
    QVERIFY(verdict.isDrive());
    QCOMPARE(verdict.drive.mainVolume, mac.volumes() + "/TAVIK VOQ");
    QVERIFY2(volumes.contains(mac.volumes() + "/TAVIK VOQ"), qPrintable(volumes.join('|')));
    QCOMPARE(host_paths::tool(mac_tools::Tool::Mount), mac.root + "/sbin/mount");
    QCOMPARE(host_paths::tool(mac_tools::Tool::Diskutil), mac.root + "/usr/sbin/diskutil");
}

void TestDiscovery::driveTrackingCarriesTheQueries()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    DriveTracking drives;
    QCOMPARE(drives.queries().getWholeDiskNodeOfFieldDrive(), QString("/dev/disk4"));
    QCOMPARE(drives.queries().getMountPathOfTavikVoq(), mac.volumes() + "/TAVIK VOQ");
}

// The confirmed drive is watched from its confirmation on: it stays
// vouched for only while its whole disk never left.
void TestDiscovery::watchOfTheConfirmedDrive_data()
{
    QTest::addColumn<QStringList>("meanwhile"); // macsim commands, ";" between them
    QTest::addColumn<bool>("watched");
    QTest::newRow("nothing happens") << QStringList() << true;
    QTest::newRow("another drive comes and goes") << QStringList{"attach-volume Card", "unplug disk5"} << true;
    QTest::newRow("the drive unplugged and plugged in again") << QStringList{"unplug disk4", "plug"} << false;
    QTest::newRow("the drive unplugged") << QStringList{"unplug disk4"} << false;
}

void TestDiscovery::watchOfTheConfirmedDrive()
{
    QFETCH(QStringList, meanwhile);
    QFETCH(bool, watched);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    DriveTracking drives;
    const drive_gate::Verdict verdict = drives.look();
    QVERIFY(verdict.isDrive());
    drives.confirm(verdict.drive);
    QString why;
    QVERIFY2(drives.watchedWithoutBreak(&why), qPrintable(why));
    for (const QString &command : meanwhile)
        QCOMPARE(mac.tool("macsim", command.split(' ')).exitCode, 0);
    if (watched) {
        QVERIFY2(drives.watchedWithoutBreak(&why), qPrintable(why));
    } else {
        // The Mac's tool reports a change as it notices it: the break is
        // seen once the report has come, however slow the machine.
        QTRY_VERIFY_WITH_TIMEOUT(!drives.watchedWithoutBreak(&why), 20000);
    }
    QCOMPARE(why.isEmpty(), watched);
    // Once broken, the watch stays broken.
    if (!watched)
        QVERIFY(!drives.watchedWithoutBreak(&why));
}

void TestDiscovery::watchNeedsTheTool()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    DriveTracking drives;
    const drive_gate::Verdict verdict = drives.look();
    QVERIFY(verdict.isDrive());
    // Without diskutil nothing vouches for the drive.
    const QString diskutil = mac.toolPath(mac_tools::Tool::Diskutil);
    QVERIFY(QFile::rename(diskutil, diskutil + ".away"));
    drives.confirm(verdict.drive);
    QVERIFY(QFile::rename(diskutil + ".away", diskutil));
    QString why;
    QVERIFY(!drives.watchedWithoutBreak(&why));
    QVERIFY2(why.contains("diskutil activity"), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
