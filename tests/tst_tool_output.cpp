#include "core/disk/disk_activity.h"
#include "core/disk/disk_queries.h"
#include "core/disk/tool_output.h"

#include "testsupport.h"

using testsupport::fixture;

class TestToolOutput : public QObject
{
    Q_OBJECT

private slots:
    void dfPaths_data();
    void dfPaths();
    void hfsPaths_data();
    void hfsPaths();
    void allPaths();
    void merge();
    void keyLines_data();
    void keyLines();
    void apfsContainer_data();
    void apfsContainer();
    void usableDriveNodes_data();
    void usableDriveNodes();
    void diskActivity_data();
    void diskActivity();
};

void TestToolOutput::dfPaths_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("fixture 10.14: image, snapshot, share")
        << fixture("df-h-1.txt")
        << QStringList{"/", "/private/var/vm", "/Volumes/InstallESD",
                       "/Volumes/com.apple.TimeMachine.localsnapshots/Backups.backupdb/kbrazil-mac/2019-11-29-075900/Macintosh HD",
                       "/Volumes/brazil"};
    QTest::newRow("fixture: header, devfs and map lines skipped")
        << fixture("df-h-2.txt") << QStringList{"/", "/private/var/vm", "/Volumes/brazil"};
    QTest::newRow("fixture 10.12: map -fstab too") << fixture("df-h-4.txt") << QStringList{"/"};
    const QString header = "Filesystem     Size   Used  Avail Capacity iused      ifree %iused  Mounted on\n";
    QTest::newRow("blanks in the path")
        << header + "/dev/disk4s2   59Gi  2.0Mi   59Gi     1%      64   15380347    0%   /Volumes/TAVIK VOQ\n"
        << QStringList{"/Volumes/TAVIK VOQ"};
    QTest::newRow("percent sign in the path: kept whole")
        << header + "/dev/disk5s1   59Gi  2.0Mi   59Gi     1%      64   15380347    0%   /Volumes/100% Data\n"
        << QStringList{"/Volumes/100% Data"};
    QTest::newRow("fixture 13+: short inode counts, \"-\" for map auto_home, pending update")
        << fixture("df-h-5.txt")
        << QStringList{"/", "/System/Volumes/VM", "/System/Volumes/Preboot", "/System/Volumes/Update",
                       "/System/Volumes/xarts", "/System/Volumes/iSCPreboot", "/System/Volumes/Hardware",
                       "/System/Volumes/Data", "/System/Volumes/Update/SFR/mnt1", "/System/Volumes/Update/mnt1"};
    QTest::newRow("fixture 15.7: decimal commas, system disk image")
        << fixture("df-h-6.txt")
        << QStringList{"/", "/System/Volumes/Preboot", "/System/Volumes/VM", "/System/Volumes/Update",
                       "/System/Volumes/Data",
                       "/System/Library/AssetsV2/com_apple_MobileAsset_PKITrustStore/purpose_auto/"
                       "6dd55b0d06633a00de6f57ccb910a66a5ba2409a.asset/.AssetData"};
    QTest::newRow("fixture: FAT stick, \"-\" under %iused (df -k)")
        << fixture("df-k-fat-1.txt") << QStringList{"/Volumes/USB DISK"};
    const QString current = "Filesystem        Size    Used   Avail Capacity iused ifree %iused  Mounted on\n";
    QTest::newRow("current Mac: exFAT volume")
        << current + "/dev/disk12s1     59Gi   2.0Mi    59Gi     1%       0     0     -   /Volumes/TAVIK VOQ\n"
        << QStringList{"/Volumes/TAVIK VOQ"};
    QTest::newRow("current Mac: percent sign in the name")
        << current + "/dev/disk4s2      59Gi   2.0Mi    59Gi     1%      64   15M    0%   /Volumes/50% TAVIK VOQ\n"
        << QStringList{"/Volumes/50% TAVIK VOQ"};
    QTest::newRow("current Mac: name ending in a percentage and a dash")
        << current + "/dev/disk4s2      59Gi   2.0Mi    59Gi     1%       0     0     -   /Volumes/A 1% - 2\n"
        << QStringList{"/Volumes/A 1% - 2"};
    QTest::newRow("a line without a mount path is skipped")
        << header + "/dev/disk5s1   59Gi  2.0Mi   59Gi     1%      64   15380347    0%   Volumes/x\n"
                    "/dev/disk5s2   59Gi  2.0Mi   59Gi     1%      64   15380347    0%\n"
                    "/dev/disk5s3   59Gi  2.0Mi   59Gi     1%   /Volumes/short\n"
        << QStringList();
    QTest::newRow("map in a volume name skips the line")
        << header + "/dev/disk5s1   59Gi  2.0Mi   59Gi     1%      64   15380347    0%   /Volumes/Roadmap\n"
        << QStringList();
    QTest::newRow("quotes removed")
        << header + "/dev/disk5s1   59Gi  2.0Mi   59Gi     1%      64   15380347    0%   /Volumes/\"Q\"\n"
        << QStringList{"/Volumes/Q"};
    QTest::newRow("empty output") << QString() << QStringList();
}

void TestToolOutput::dfPaths()
{
    QFETCH(QString, output);
    QFETCH(QStringList, paths);
    QCOMPARE(tool_output::dfMountPaths(output), paths);
}

void TestToolOutput::hfsPaths_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("fixture: APFS only") << fixture("mount-full-1.txt") << QStringList();
    QTest::newRow("fixture 15.7: system disk image, no HFS") << fixture("mount-full-7.txt") << QStringList();
    QTest::newRow("fixture: HFS drives")
        << fixture("mount-full-5.txt")
        << QStringList{"/", "/Volumes/MyBook", "/Volumes/DroboOne", "/Volumes/DroboTwo", "/Volumes/DroboThree"};
    QTest::newRow("fixture: msdos and ExtFS left out")
        << fixture("mount-full-6.txt") << QStringList{"/", "/Volumes/SDUF128G"};
    QTest::newRow("HFS main volume")
        << "/dev/disk4s2 on /Volumes/TAVIK VOQ (hfs, local, journaled)\n" << QStringList{"/Volumes/TAVIK VOQ"};
    QTest::newRow("APFS main volume") << "/dev/disk6s1 on /Volumes/TAVIK VOQ (apfs, local, journaled)"
                                      << QStringList();
    QTest::newRow("parenthesis in the volume name")
        << "/dev/disk5s2 on /Volumes/Backup (old) (hfs, local, nodev, nosuid, journaled, noowners)"
        << QStringList{"/Volumes/Backup (old)"};
}

void TestToolOutput::hfsPaths()
{
    QFETCH(QString, output);
    QFETCH(QStringList, paths);
    QCOMPARE(tool_output::hfsMountPaths(output), paths);
}

void TestToolOutput::allPaths()
{
    QCOMPARE(tool_output::allMountPaths(fixture("mount-full-1.txt")),
             (QStringList{"/", "/dev", "/private/var/vm", "/net", "/home", "/Volumes/Recovery"}));
    const QStringList paths = tool_output::allMountPaths(fixture("mount-full-3.txt"));
    QCOMPARE(paths.size(), 14);
    QCOMPARE(paths.at(10), QString("/Users/muescha/Library/Application Support/Mountain Duck/Volumes.noindex/MN - mydomain.com.localized"));
    // An image volume whose name holds a parenthesis is found whole.
    QCOMPARE(tool_output::allMountPaths("/dev/disk9s1 on /Volumes/Release (7) (apfs, local, read-only)\n"),
             QStringList{"/Volumes/Release (7)"});
}

void TestToolOutput::merge()
{
    const QStringList merged = tool_output::mergeVolumePaths(
        {{"/Volumes/b", "/", "/Volumes/TAVIK VOQ"}, {"/Volumes/TAVIK VOQ"}, {"/Volumes/a", "/Volumes/B2", "/Volumes/b"}});
    QCOMPARE(merged, (QStringList{"/", "/Volumes/a", "/Volumes/b", "/Volumes/B2", "/Volumes/TAVIK VOQ"}));
}

void TestToolOutput::keyLines_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("value");
    QTest::newRow("fixture: store of an APFS volume")
        << fixture("diskutil-info-apfs-volume-1.txt") << "APFS Physical Store:" << "disk0s2";
    QTest::newRow("fixture: whole of an APFS volume")
        << fixture("diskutil-info-apfs-volume-1.txt") << "Part of Whole:" << "disk3";
    QTest::newRow("fixture 15.7: snapshot start-up volume, first of two stores")
        << fixture("diskutil-info-snapshot-1.txt") << "APFS Physical Store:" << "disk0s2";
    QTest::newRow("fixture 15.7: whole of the snapshot") << fixture("diskutil-info-snapshot-1.txt")
                                                         << "Part of Whole:" << "disk2";
    QTest::newRow("fixture: no store on HFS") << fixture("diskutil-info-external-sata-1.txt")
                                              << "APFS Physical Store:" << "";
    QTest::newRow("fixture: two-digit disk, extra indent")
        << fixture("diskutil-info-external-sata-1.txt") << "Part of Whole:" << "disk10";
    QTest::newRow("fixture: first line lost its indent")
        << fixture("diskutil-info-whole-external-3.txt") << "Part of Whole:" << "disk2";
    QTest::newRow("blanks around") << "   Part of Whole:      disk4   " << "Part of Whole:" << "disk4";
    QTest::newRow("label twice on a line: after the last")
        << "Part of Whole: disk1 Part of Whole: disk9" << "Part of Whole:" << "disk9";
    QTest::newRow("label on two lines: the first decides")
        << "Part of Whole: disk1\nPart of Whole: disk9" << "Part of Whole:" << "disk1";
    QTest::newRow("case-sensitive label") << "part of whole: disk1" << "Part of Whole:" << "";
    QTest::newRow("empty output") << "" << "Part of Whole:" << "";
}

void TestToolOutput::keyLines()
{
    QFETCH(QString, output);
    QFETCH(QString, label);
    QFETCH(QString, value);
    QCOMPARE(tool_output::keyLineValue(output, label), value);
}

void TestToolOutput::apfsContainer_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("container");
    QTest::newRow("fixture: image container") << fixture("diskutil-apfs-list-1.txt").trimmed() << true;
    QTest::newRow("fixture: main container") << fixture("diskutil-apfs-list-2.txt").trimmed() << true;
    QTest::newRow("fixture 15.7: two containers") << fixture("diskutil-apfs-list-3.txt").trimmed() << true;
    QTest::newRow("fixture: complaint") << fixture("diskutil-apfs-list-error-1.txt").trimmed() << false;
    QTest::newRow("complaint") << "disk4 is not an APFS Container" << false;
    QTest::newRow("empty (complaint on stderr)") << "" << false;
    QTest::newRow("another error counts as a container") << "Could not find disk: disk9" << true;
}

void TestToolOutput::apfsContainer()
{
    QFETCH(QString, output);
    QFETCH(bool, container);
    QCOMPARE(tool_output::isApfsContainerListing(output), container);
}

void TestToolOutput::usableDriveNodes_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("usable");
    QTest::newRow("whole disk") << "/dev/disk4" << true;
    QTest::newRow("two-digit disk") << "/dev/disk12" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("bare /dev/ of an empty store lookup") << "/dev/" << false;
    QTest::newRow("the lookup's no-drive text") << "Drive not Found" << false;
    QTest::newRow("no number") << "/dev/disk" << false;
    QTest::newRow("slice without a number") << "/dev/disk4s" << false;
    QTest::newRow("a slice") << "/dev/disk4s2" << false;
    QTest::newRow("a snapshot") << "/dev/disk4s1s1" << false;
    QTest::newRow("tab and more") << "/dev/disk4s2\ton" << false;
    QTest::newRow("climbs out") << "/dev/disk4s2/../disk0" << false;
    QTest::newRow("trailing line break") << "/dev/disk4\n" << false;
    QTest::newRow("without /dev/") << "disk4" << false;
}

void TestToolOutput::usableDriveNodes()
{
    QFETCH(QString, node);
    QFETCH(bool, usable);
    QCOMPARE(DiskQueries::isUsableDriveNode(node), usable);
}

// diskutil activity: which whole disk a line reports gone. A slice
// leaving is the installer at work, not the drive leaving.
void TestToolOutput::diskActivity_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("gone");
    QTest::addColumn<bool>("monitoring");
    QTest::newRow("whole disk gone") << "***DiskDisappeared ('disk4', DAVolumePath = '<null>', DAVolumeKind = "
                                        "'<null>', DAVolumeName = '<null>') Time=20261213-07:20:01.1230"
                                     << "disk4" << false;
    QTest::newRow("two digits") << "***DiskDisappeared ('disk12', DAVolumePath = '<null>')" << "disk12" << false;
    QTest::newRow("blanks around") << "  ***DiskDisappeared ('disk4', DAVolumePath = '<null>')  " << "disk4"
                                   << false;
    QTest::newRow("a slice gone") << "***DiskDisappeared ('disk4s2', DAVolumePath = 'file:///Volumes/TAVIK%20VOQ/', "
                                     "DAVolumeKind = 'hfs', DAVolumeName = 'TAVIK VOQ')"
                                  << "" << false;
    QTest::newRow("an APFS volume gone") << "***DiskDisappeared ('disk5s1', DAVolumePath = '<null>')" << "" << false;
    QTest::newRow("appeared") << "***DiskAppeared ('disk4', DAVolumePath = '<null>')" << "" << false;
    QTest::newRow("description changed") << "***DiskDescriptionChanged ('disk4', DAVolumePath = '<null>')" << ""
                                         << false;
    QTest::newRow("the name inside another field") << "***DiskAppeared ('disk5', DAVolumeName = "
                                                      "'***DiskDisappeared ('disk4'')"
                                                   << "" << false;
    QTest::newRow("begin") << "***Begin monitoring DiskArbitration activity" << "" << true;
    QTest::newRow("idle") << "***DAIdle (no more changes being reported)" << "" << false;
    QTest::newRow("empty") << "" << "" << false;
}

void TestToolOutput::diskActivity()
{
    QFETCH(QString, line);
    QFETCH(QString, gone);
    QFETCH(bool, monitoring);
    QCOMPARE(disk_activity::disappearedWholeDisk(line), gone);
    QCOMPARE(disk_activity::isMonitoringLine(line), monitoring);
    // The same line read as an appearance and as the end of a batch.
    const QString tag = QLatin1String(QTest::currentDataTag());
    QCOMPARE(disk_activity::appearedWholeDisk(line),
             tag == "appeared" ? QString("disk4") : tag == "the name inside another field" ? QString("disk5") : QString());
    QCOMPARE(disk_activity::isIdleLine(line), QTest::currentDataTag() == QLatin1String("idle"));
}

QTEST_GUILESS_MAIN(TestToolOutput)
#include "tst_tool_output.moc"
