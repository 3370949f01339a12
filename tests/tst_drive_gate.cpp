// The drive gate: which disk is the field drive, decided from what the disk
// tools print, on hand-made and real output and on simulated Macs.

#include "core/disk/disk_queries.h"
#include "core/disk/drive_gate.h"

#include "testsupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace testsupport;
using drive_gate::Verdict;

Q_DECLARE_METATYPE(drive_gate::VolumeRole)
Q_DECLARE_METATYPE(drive_gate::Verdict::Outcome)

namespace {

// The start-up disk of an Apple-silicon Mac: its system volumes in container
// disk3, whose physical store is disk0s2.
const QString kStartupMount = QStringLiteral(
    "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
    "devfs on /dev (devfs, local, nobrowse)\n"
    "/dev/disk3s5 on /System/Volumes/Data (apfs, local, journaled, nobrowse, protect, root data)\n"
    "map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)\n");

// Builds the text diskutil info prints for a whole disk: identifier, node, "Whole: Yes" and "Part
// of Whole" naming the disk itself, each indented three blanks and ending in a line break, then
// the extra lines in the same form. For example, info("disk4", {"Protocol: USB"}) yields five
// lines ending with the protocol. Callers that need a slice rewrite the Part of Whole line
// afterwards.
QString info(const QString &disk, const QStringList &extra)
{
    QString text = QStringLiteral("   Device Identifier:         %1\n   Device Node:               /dev/%1\n"
                                  "   Whole:                     Yes\n   Part of Whole:             %1\n")
                       .arg(disk);
    // The extra lines arrive with their labels already padded; only the indent and the line break
    // are added here.
    for (const QString &line : extra)
        text += QStringLiteral("   ") + line + QLatin1Char('\n');
    return text;
}

// The info answer the decision rows treat as an acceptable external drive: USB protocol, a size
// line with its byte count and an External location. Rows below show that dropping the location or
// the size line each leads to a refusal.
QString externalUsb(const QString &disk)
{
    return info(disk, {"Protocol:                  USB",
                       "Disk Size:                 64.0 GB (64023257088 Bytes) (exactly 125045424 512-Byte-Units)",
                       "Device Location:           External"});
}

// A diskutil that answers from a table; "apfs list" of a disk the table does
// not know gets the Mac's complaint, anything else unknown gets nothing.
drive_gate::DiskutilQuery tableDiskutil(const QStringList &pairs)
{
    // Defaults every fake diskutil knows: the start-up container disk3 from recorded output, and
    // its physical store disk0s2 with Part of Whole rewritten to disk0, so the start-up volume
    // resolves to disk0. Pairs passed in are inserted afterwards and replace a default with the
    // same key.
    QMap<QString, QString> answers{
        {"apfs list /dev/disk3", fixture("diskutil-apfs-list-2.txt")},
        {"info /dev/disk3", fixture("diskutil-info-apfs-volume-1.txt")},
        {"info disk0s2", info("disk0s2", {}).replace("Part of Whole:             disk0s2",
                                                      "Part of Whole:             disk0")},
    };
    // Reads pairs as key then answer; an unpaired last element is skipped because the loop needs
    // both i and i + 1.
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        answers.insert(pairs.at(i), pairs.at(i + 1));
    // The map is captured by value so the query stays usable after this function returns.
    // Arguments are joined with single blanks, so {"info", "/dev/disk4"} looks up "info
    // /dev/disk4".
    return [answers](const QStringList &arguments) {
        const QString key = arguments.join(' ');
        if (answers.contains(key)) {
            const QString answer = answers.value(key);
            // The marker stands for a tool that never answered: the first field is false and no
            // text is given. Any other stored answer counts as answered, with surrounding
            // whitespace trimmed.
            if (answer == "@SILENT@")
                return drive_gate::ToolAnswer{false, QString()};
            return drive_gate::ToolAnswer{true, answer.trimmed()};
        }
        // Gives an unknown "apfs list /dev/diskN" the not-a-container sentence; mid(5) drops
        // "/dev/", so "/dev/disk4" becomes "disk4 is not an APFS Container". HFS rows rely on this
        // so the gate moves on to "info". Any other unknown query is answered with empty text.
        if (arguments.size() == 3 && arguments.at(0) == "apfs")
            return drive_gate::ToolAnswer{true, arguments.at(2).mid(5) + " is not an APFS Container"};
        return drive_gate::ToolAnswer{true, QString()};
    };
}

// The lines of tavik-probe's report that carry the verdict.
QStringList probeReport(const Verdict &verdict)
{
    // The main-volume and drive-node lines are always expected, and the refusal line only for
    // Refused, in the order the probe's filtered output is compared against.
    QStringList lines{"main-volume: " + verdict.drive.mainVolume, "drive-node: " + verdict.drive.node};
    if (verdict.outcome == Verdict::Outcome::Refused)
        lines << "refused: " + verdict.reason;
    return lines;
}

} // namespace

// Data-driven QtTest case: each slot ending in _data fills the rows its partner slot fetches with
// QFETCH. Slots run in declaration order, with initTestCase first.
class TestDriveGate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mountLines_data();
    void mountLines();
    void roles_data();
    void roles();
    void disks_data();
    void disks();
    void decisions_data();
    void decisions();
    void identityFromRealOutput();
    void physicalDisksOfPath_data();
    void physicalDisksOfPath();
    void identities_data();
    void identities();
    void describe_data();
    void describe();
    void confirmedDriveGone();
    void driveDescription();
    void silentMountTable();
    void scenarios_data();
    void scenarios();
    void hangingDiskToolIsEnded();

private:
    // Temporary folder kept for the object's lifetime; HOME points at it, so code under test that
    // reads HOME finds this empty folder instead of the user's.
    QTemporaryDir home;
};

// Runs once before every other slot. A failed QVERIFY here stops the whole case, so no later slot
// runs with the real HOME.
void TestDriveGate::initTestCase()
{
    QVERIFY(home.isValid());
    // encodeName turns the path into the local 8-bit encoding the environment needs.
    qputenv("HOME", QFile::encodeName(home.path()));
}

// Rows fix how a mount line splits. The device ends at the first " on ", so a path containing " on
// " stays whole. The path ends at the last " (", so "Backup (old)" keeps its parentheses, and a
// name followed by two blanks keeps one. The type is the first option. A recorded line whose
// source holds parentheses checks both rules together. A line with no option list, text that is
// not a mount line, and an empty line give no entry.
void TestDriveGate::mountLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    QTest::newRow("start-up snapshot") << "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)" << true
                                       << "/dev/disk3s1s1" << "/" << "apfs";
    QTest::newRow("automounter") << "map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)"
                                 << true << "map auto_home" << "/System/Volumes/Data/home" << "autofs";
    QTest::newRow("parenthesis in the name")
        << "/dev/disk5s2 on /Volumes/Backup (old) (hfs, local, nodev, nosuid, journaled, noowners)" << true
        << "/dev/disk5s2" << "/Volumes/Backup (old)" << "hfs";
    QTest::newRow("trailing blank kept") << "/dev/disk4s2 on /Volumes/TAVIK VOQ  (hfs, local, journaled)" << true
                                         << "/dev/disk4s2" << "/Volumes/TAVIK VOQ " << "hfs";
    QTest::newRow("\" on \" in the name") << "/dev/disk4s2 on /Volumes/Hold on me (msdos, local)" << true
                                        << "/dev/disk4s2" << "/Volumes/Hold on me" << "msdos";
    QTest::newRow("fixture: parentheses in the source")
        << fixture("mount-full-3.txt").split('\n').filter("mydomain").first() << true
        << "MN - mydomain.com (ftp.mydomain.com):/"
        << "/Users/muescha/Library/Application Support/Mountain Duck/Volumes.noindex/MN - mydomain.com.localized"
        << "nfs";
    QTest::newRow("no options") << "/dev/disk4s2 on /Volumes/TAVIK VOQ" << false << "" << "" << "";
    QTest::newRow("not a mount line") << "TAVIK VOQ" << false << "" << "" << "";
    QTest::newRow("empty") << "" << false << "" << "" << "";
}

// Field values are only compared when a parse is expected to succeed; for invalid rows the empty
// strings are never read.
void TestDriveGate::mountLines()
{
    QFETCH(QString, line);
    QFETCH(bool, valid);
    QFETCH(QString, device);
    QFETCH(QString, path);
    QFETCH(QString, type);
    const std::optional<tool_output::MountEntry> entry = tool_output::parseMountLine(line);
    QCOMPARE(entry.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(entry->device, device);
    QCOMPARE(entry->mountPath, path);
    QCOMPARE(entry->fsType, type);
}

// Role rules: the main name in blank or underscore form, optionally followed by one blank and
// digits or by trailing blanks, is Main. The imager name with Mode-A or Mode-C is ImagerMode,
// while no mode or Mode-E gives None. Other letter case, a prefix, an extra word, digits with no
// blank before them, an empty name or a trailing line break all give None.
void TestDriveGate::roles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<drive_gate::VolumeRole>("role");
    using R = drive_gate::VolumeRole;
    QTest::newRow("main") << "TAVIK VOQ" << R::Main;
    QTest::newRow("underscore form") << "TAVIK_VOQ" << R::Main;
    QTest::newRow("duplicate suffix") << "TAVIK VOQ 1" << R::Main;
    QTest::newRow("duplicate suffix, two digits") << "TAVIK_VOQ 12" << R::Main;
    QTest::newRow("trailing blanks") << "TAVIK VOQ  " << R::Main;
    QTest::newRow("imager mode") << "TAVIK Imager Mode-C" << R::ImagerMode;
    QTest::newRow("imager mode, duplicate") << "TAVIK Imager Mode-A 1" << R::ImagerMode;
    QTest::newRow("imager without a mode") << "TAVIK Imager" << R::None;
    QTest::newRow("imager mode E") << "TAVIK Imager Mode-E" << R::None;
    QTest::newRow("name merely contains it") << "TAVIK VOQ Archive" << R::None;
    QTest::newRow("prefix") << "Old TAVIK_VOQ" << R::None;
    QTest::newRow("letter case") << "tavik voq" << R::None;
    QTest::newRow("number without a blank") << "TAVIK VOQ2" << R::None;
    QTest::newRow("start-up disk") << "" << R::None;
    QTest::newRow("line break after the number") << "TAVIK VOQ Archive 1\n" << R::None;
}

// Compares the role roleOfVolumeName gives with the row's expected role.
void TestDriveGate::roles()
{
    QFETCH(QString, name);
    QFETCH(drive_gate::VolumeRole, role);
    QCOMPARE(drive_gate::roleOfVolumeName(name), role);
}

// diskOfDevice accepts only "/dev/disk<N>", optionally followed by "s<M>" slices (including a
// snapshot such as s1s1), and returns "disk<N>". An APFS volume therefore maps to its container,
// not to its physical store. A missing /dev/, a slice with no number, path climbing, tabs, a
// share, a trailing line break or empty input give an empty string.
void TestDriveGate::disks_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("disk");
    QTest::newRow("one-digit slice") << "/dev/disk4s2" << "disk4";
    QTest::newRow("two-digit slice") << "/dev/disk4s10" << "disk4";
    QTest::newRow("two-digit disk and slice") << "/dev/disk12s10" << "disk12";
    QTest::newRow("APFS volume: its container") << "/dev/disk6s1" << "disk6";
    QTest::newRow("whole disk") << "/dev/disk4" << "disk4";
    QTest::newRow("snapshot") << "/dev/disk3s1s1" << "disk3";
    QTest::newRow("slice without a number") << "/dev/disk4s" << "";
    QTest::newRow("no /dev/") << "disk4s2" << "";
    QTest::newRow("climbs out") << "/dev/disk4s2/../disk0" << "";
    QTest::newRow("tab and more") << "/dev/disk4s2\ton" << "";
    QTest::newRow("a share") << "//op@server/TAVIK VOQ" << "";
    QTest::newRow("trailing line break") << "/dev/disk4s2\n" << "";
    QTest::newRow("empty") << "" << "";
}

void TestDriveGate::disks()
{
    QFETCH(QString, device);
    QFETCH(QString, disk);
    QCOMPARE(drive_gate::diskOfDevice(device), disk);
}

// Each row gives a mount table, flat diskutil key/answer pairs for tableDiskutil, the expected
// outcome, node and main volume, and a part of the reason. An empty reason part matches any
// reason.
void TestDriveGate::decisions_data()
{
    QTest::addColumn<QString>("mount");
    QTest::addColumn<QStringList>("answers"); // diskutil arguments, then what it prints
    QTest::addColumn<Verdict::Outcome>("outcome");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("mainVolume");
    QTest::addColumn<QString>("reason"); // a part of it

    const QString hfsDrive = "/dev/disk4s2 on /Volumes/TAVIK VOQ (hfs, local, nodev, nosuid, journaled, noowners)\n";
    const QStringList usb4{"info /dev/disk4", externalUsb("disk4")};
    using O = Verdict::Outcome;

    // No "apfs list /dev/disk4" answer is given, so the fake prints the not-a-container sentence
    // and the decision rests on "info /dev/disk4" alone.
    QTest::newRow("HFS drive") << kStartupMount + hfsDrive << usb4 << O::Drive << "/dev/disk4" << "/Volumes/TAVIK VOQ" << "";
    // A Fusion start-up container: diskutil names both physical stores,
    // and both disks carry the start-up volume.
    const QString fusion = fixture("diskutil-info-apfs-volume-1.txt")
                               .replace("   APFS Physical Store:       disk0s2\n",
                                        "   APFS Physical Store:       disk0s2\n   APFS Physical Store:       disk1s2\n")
                               .replace("Fusion Drive:              No", "Fusion Drive:              Yes");
    const QString store1 = info("disk1s2", {}).replace("Part of Whole:             disk1s2",
                                                       "Part of Whole:             disk1");
    const QString onSecondStore = "/dev/disk1s3 on /Volumes/TAVIK VOQ (hfs, local, journaled)\n";
    // disk1 is resolved through store1 to a start-up disk, so a drive-named volume on disk1 is
    // refused and not accepted.
    QTest::newRow("Fusion start-up container, the drive's name on its second disk")
        << kStartupMount + onSecondStore
        << QStringList{"info /dev/disk3", fusion, "info disk1s2", store1, "info /dev/disk1", externalUsb("disk1")}
        << O::Refused << "" << "" << "disk1 carries this Mac's start-up volume";
    QTest::newRow("Fusion start-up container, drive elsewhere")
        << kStartupMount + hfsDrive << QStringList{"info /dev/disk3", fusion, "info disk1s2", store1} + usb4
        << O::Drive << "/dev/disk4" << "/Volumes/TAVIK VOQ" << "";
    // Without an answer for "info disk1s2", the second store cannot be mapped to a disk, and the
    // gate refuses rather than judging with only part of the start-up disk known.
    QTest::newRow("Fusion start-up container, a store not readable")
        << kStartupMount + hfsDrive << QStringList{"info /dev/disk3", fusion} + usb4 << O::Refused << "" << ""
        << "start-up disk could not be identified";
    // Protocol and location are given, but with no size line the answer is refused as not telling
    // which physical drive this is.
    QTest::newRow("drive tells nothing of which drive it is")
        << kStartupMount + hfsDrive
        << QStringList{"info /dev/disk4", info("disk4", {"Protocol:                  USB",
                                                         "Device Location:           External"})}
        << O::Refused << "" << "" << "do not say which physical drive disk4 is";
    // A full recorded table with many system, asset and simulator volumes must still yield just
    // the one drive.
    QTest::newRow("fixture: a current Mac's system, asset and simulator volumes")
        << fixture("mount-full-3.txt") + hfsDrive << usb4 << O::Drive << "/dev/disk4" << "/Volumes/TAVIK VOQ" << "";
    // No drive-named volume gives NoDrive; the usb4 answers go unused.
    QTest::newRow("only the start-up disk") << kStartupMount << usb4 << O::NoDrive << "" << "" << "No TAVIK drive is connected";
    // Only mounts under the volumes root count. The drive-named folder in a home directory sits on
    // start-up disk3, and would otherwise force a start-up refusal.
    QTest::newRow("drive's name outside Volumes does not count")
        << kStartupMount + "/dev/disk3s7 on /Users/op/Archive/TAVIK VOQ (apfs, local, journaled)\n" + hfsDrive << usb4
        << O::Drive << "/dev/disk4" << "/Volumes/TAVIK VOQ" << "";
    // An extra word makes the name role None, so this volume on the start-up container is ignored
    // and does not refuse the drive.
    QTest::newRow("a name that merely contains the drive's")
        << kStartupMount + "/dev/disk3s7 on /Volumes/TAVIK VOQ Archive (apfs, local, journaled)\n" + hfsDrive << usb4
        << O::Drive << "/dev/disk4" << "/Volumes/TAVIK VOQ" << "";
    QTest::newRow("two-digit disk and slice")
        << kStartupMount + "/dev/disk12s10 on /Volumes/TAVIK VOQ (hfs, local, journaled)\n"
        << QStringList{"info /dev/disk12", externalUsb("disk12")} << O::Drive << "/dev/disk12" << "/Volumes/TAVIK VOQ" << "";
    QTest::newRow("underscore form, trailing blank kept")
        << kStartupMount + "/dev/disk4s2 on /Volumes/TAVIK_VOQ  (hfs, local, journaled)\n" << usb4 << O::Drive
        << "/dev/disk4" << "/Volumes/TAVIK_VOQ " << "";
    // An imager-mode volume alone still marks disk4 as the drive, but the main volume stays empty.
    QTest::newRow("imager mode volume alone")
        << kStartupMount + "/dev/disk4s3 on /Volumes/TAVIK Imager Mode-C (hfs, local, journaled)\n" << usb4 << O::Drive
        << "/dev/disk4" << "" << "";
    // Resolution chain: volume disk6s1 leads to container disk6, then "apfs list" (recorded), then
    // the physical store disk4s2 from "info /dev/disk6", then Part of Whole disk4, then the
    // external check on "info /dev/disk4". The node is the physical /dev/disk4, not the container.
    QTest::newRow("APFS drive")
        << kStartupMount + "/dev/disk6s1 on /Volumes/TAVIK VOQ (apfs, local, nodev, nosuid, journaled, noowners)\n"
        << QStringList{"apfs list /dev/disk6", fixture("diskutil-apfs-list-1.txt"),
                       "info /dev/disk6", info("disk6", {"APFS Physical Store:       disk4s2"}),
                       "info disk4s2", info("disk4s2", {}).replace("Part of Whole:             disk4s2", "Part of Whole:             disk4")}
               + usb4
        << O::Drive << "/dev/disk4" << "/Volumes/TAVIK VOQ" << "";
    // An "apfs list" answer that is neither a listing nor the not-a-container sentence gives
    // NoDrive, not Refused.
    QTest::newRow("unexpected apfs answer is no drive")
        << kStartupMount + hfsDrive
        << QStringList{"apfs list /dev/disk4", "Error beginning APFS listing: -69808: Some information was unavailable"} + usb4
        << O::NoDrive << "" << "" << "could not be identified";
    // A container whose info names no physical store cannot be traced to a disk, which gives
    // NoDrive.
    QTest::newRow("container without a physical store")
        << kStartupMount + "/dev/disk6s1 on /Volumes/TAVIK VOQ (apfs, local, journaled)\n"
        << QStringList{"apfs list /dev/disk6", fixture("diskutil-apfs-list-1.txt"), "info /dev/disk6", info("disk6", {})}
        << O::NoDrive << "" << "" << "could not be identified";
    // The store is called disk4s2 but reports disk0 as its whole disk; that mismatch is treated as
    // unidentifiable, not followed to disk0.
    QTest::newRow("store whose whole disk disagrees with its name")
        << kStartupMount + "/dev/disk6s1 on /Volumes/TAVIK VOQ (apfs, local, journaled)\n"
        << QStringList{"apfs list /dev/disk6", fixture("diskutil-apfs-list-1.txt"),
                       "info /dev/disk6", info("disk6", {"APFS Physical Store:       disk4s2"}),
                       "info disk4s2", info("disk4s2", {}).replace("Part of Whole:             disk4s2", "Part of Whole:             disk0")}
        << O::NoDrive << "" << "" << "could not be identified";
    // The default table alone suffices: disk3 maps to store disk0s2 and then to disk0, which the
    // refusal names.
    QTest::newRow("volume in the start-up container")
        << kStartupMount + "/dev/disk3s7 on /Volumes/TAVIK VOQ (apfs, local, journaled)\n" << QStringList()
        << O::Refused << "" << "" << "disk0 carries this Mac's start-up volume";
    // filter keeps only lines containing "/System/Volumes/Data (". The auto_home line has
    // "Data/home (" and drops out, leaving just the data volume, with no "/" volume to identify
    // the start-up disk by.
    QTest::newRow("data volume but no start-up volume in the table")
        << kStartupMount.split('\n').filter("/System/Volumes/Data (").join('\n') + "\n" + hfsDrive << usb4
        << O::Refused << "" << "" << "start-up disk could not be identified";
    // With no start-up volume at all, the gate refuses instead of assuming the drive is not the
    // start-up disk.
    QTest::newRow("no start-up volume in the table")
        << hfsDrive << usb4 << O::Refused << "" << "" << "start-up disk could not be identified";
    // Internal status is read from "Device Location: Internal" here and from "Internal: Yes" in
    // the older form below; either refuses.
    QTest::newRow("internal disk")
        << kStartupMount + hfsDrive
        << QStringList{"info /dev/disk4", info("disk4", {"Protocol:                  SATA", "Device Location:           Internal"})}
        << O::Refused << "" << "" << "disk4 is an internal disk";
    QTest::newRow("internal disk, older systems")
        << kStartupMount + hfsDrive
        << QStringList{"info /dev/disk4", info("disk4", {"Protocol:                  SATA", "Internal:                  Yes"})}
        << O::Refused << "" << "" << "disk4 is an internal disk";
    // The older form with "Internal: No" and a "Total Size" line counts as external and
    // identifiable.
    QTest::newRow("external, older systems")
        << kStartupMount + hfsDrive
        << QStringList{"info /dev/disk4", info("disk4", {"Protocol:                  USB", "Internal:                  No",
                                                         "Total Size:                64.0 GB (64023257088 Bytes)"})}
        << O::Drive << "/dev/disk4" << "/Volumes/TAVIK VOQ" << "";
    // Protocol alone, with no location line, is refused as not telling whether the disk is
    // external.
    QTest::newRow("location not told")
        << kStartupMount + hfsDrive << QStringList{"info /dev/disk4", info("disk4", {"Protocol:                  USB"})}
        << O::Refused << "" << "" << "do not say whether disk4 is an external drive";
    // A recorded disk-image answer is refused even though it is mounted at the drive's name.
    QTest::newRow("disk image")
        << kStartupMount + hfsDrive
        << QStringList{"info /dev/disk4", fixture("diskutil-info-disk-image-1.txt")}
        << O::Refused << "" << "" << "disk4 is an attached disk image";
    // A network share mounted at the drive's name is refused, not ignored, since it is not on a
    // disk.
    QTest::newRow("share named like the drive")
        << kStartupMount + "//op@server/TAVIK VOQ on /Volumes/TAVIK VOQ (smbfs, nodev, nosuid, mounted by op)\n" << usb4
        << O::Refused << "" << "" << "not on a disk";
    // The refusal lists each candidate's name with its disk and location, in mount-table order.
    QTest::newRow("two drives")
        << kStartupMount + hfsDrive + "/dev/disk5s2 on /Volumes/TAVIK VOQ 1 (hfs, local, journaled)\n"
        << usb4 + QStringList{"info /dev/disk5", externalUsb("disk5")} << O::Refused << "" << ""
        << "More than one TAVIK drive is connected: \"TAVIK VOQ\" (disk4: external), \"TAVIK VOQ 1\" (disk5: external)";
    // An imager-mode volume on a different disk counts as a second drive.
    QTest::newRow("imager volume on another disk")
        << kStartupMount + "/dev/disk7s3 on /Volumes/TAVIK Imager Mode-A (hfs, local)\n" + hfsDrive << usb4
        << O::Refused << "" << "" << "More than one TAVIK drive is connected";
    // Two Main-role volumes on the same disk refuse; the names differ only in blank versus
    // underscore.
    QTest::newRow("two main volumes on one drive")
        << kStartupMount + hfsDrive + "/dev/disk4s3 on /Volumes/TAVIK_VOQ (hfs, local, journaled)\n" << usb4
        << O::Refused << "" << "" << "has more than one main volume";
    // A silent "apfs list" refuses; the row below silences "info" instead. Both report that the
    // disk tools did not answer.
    QTest::newRow("diskutil does not answer")
        << kStartupMount + hfsDrive << QStringList{"apfs list /dev/disk4", "@SILENT@"}
        << O::Refused << "" << "" << "disk tools did not answer";
    QTest::newRow("diskutil info does not answer")
        << kStartupMount + hfsDrive << QStringList{"info /dev/disk4", "@SILENT@"}
        << O::Refused << "" << "" << "disk tools did not answer";
}

// decide receives an answered mount table, the table-driven diskutil and the volumes root with a
// trailing slash; driveDescription passes the root without one.
void TestDriveGate::decisions()
{
    QFETCH(QString, mount);
    QFETCH(QStringList, answers);
    QFETCH(Verdict::Outcome, outcome);
    QFETCH(QString, node);
    QFETCH(QString, mainVolume);
    QFETCH(QString, reason);
    // The mount table is wrapped as answered (true) here; silentMountTable covers the unanswered
    // case.
    const Verdict verdict = drive_gate::decide({true, mount}, tableDiskutil(answers), "/Volumes/");
    QCOMPARE(verdict.outcome, outcome);
    QCOMPARE(verdict.drive.node, node);
    QCOMPARE(verdict.drive.mainVolume, mainVolume);
    QVERIFY2(verdict.reason.contains(reason), qPrintable(verdict.reason));
    // Needed because an empty expected part matches any reason: the reason must be empty exactly
    // when the outcome is Drive.
    QCOMPARE(verdict.reason.isEmpty(), outcome == Verdict::Outcome::Drive);
    // Whatever the outcome, the disks the mount table showed are kept
    // for the log, in its order.
    static const QRegularExpression diskLine("^(/dev/disk\\S+) on (.+) \\(");
    // Rebuilds the expected log list from every line that starts with "/dev/disk". The greedy (.+)
    // runs to the last " (", so "/dev/disk4s2 on /Volumes/TAVIK_VOQ  (hfs" becomes "/dev/disk4s2
    // at /Volumes/TAVIK_VOQ ". devfs, automounter and share lines are left out.
    QStringList shown;
    for (const QString &line : mount.split('\n')) {
        const QRegularExpressionMatch match = diskLine.match(line);
        if (match.hasMatch())
            shown << match.captured(1) + " at " + match.captured(2);
    }
    // Guards against an empty comparison passing trivially; every row's table holds at least one
    // disk line.
    QVERIFY(!shown.isEmpty());
    QCOMPARE(verdict.seen, shown);
}

// identityFromInfo takes the whole disk's info first and the main volume's info second. Media
// name, protocol and byte count come from the disk, and both UUIDs from the volume answer.
void TestDriveGate::identityFromRealOutput()
{
    const drive_gate::DriveIdentity identity = drive_gate::identityFromInfo(
        fixture("diskutil-info-whole-external-3.txt"), fixture("diskutil-info-apfs-volume-1.txt"));
    QCOMPARE(identity.mediaName, QString("ASM1352R-PM"));
    QCOMPARE(identity.protocol, QString("USB"));
    QCOMPARE(identity.diskBytes, Q_INT64_C(1024209543168));
    QCOMPARE(identity.diskUuid, QString()); // a whole disk prints none here
    QCOMPARE(identity.volumeUuid, QString("424FEA98-2296-48FD-8DFF-0866835572E9"));
    QCOMPARE(identity.partitionUuid, QString("424FEA98-2296-48FD-8DFF-0866835572E9"));
    // The older systems' whole-disk size line.
    QCOMPARE(drive_gate::bytesOfSizeValue("64.0 GB (64023257088 Bytes) (exactly 125045424 512-Byte-Units)"),
             Q_INT64_C(64023257088));
    // bytesOfSizeValue reads the count in "(N Bytes)"; a size with no such count gives -1.
    QCOMPARE(drive_gate::bytesOfSizeValue("64.0 GB"), Q_INT64_C(-1));
}

// Which physical disks hold a folder: the backup may never lie on the
// disk the installer erases, whatever volume or container it is in.
void TestDriveGate::physicalDisksOfPath_data()
{
    // Each row gives a mount table, diskutil pairs, a folder and the physical disks expected to
    // hold it. When no disk is found, why is a part of the reason.
    QTest::addColumn<QString>("mountTable");
    QTest::addColumn<QStringList>("diskutil");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("disks");
    QTest::addColumn<QString>("why"); // part of the reason when none is told
    const QString apfsDrive =
        "/dev/disk6s1 on /Volumes/TAVIK VOQ (apfs, local, nodev, nosuid, journaled, noowners)\n"
        "/dev/disk6s2 on /Volumes/Users (apfs, local, nodev, nosuid, journaled, noowners)\n";
    // Same chain as the APFS decision row: disk6 leads to store disk4s2 and then to disk4. The
    // drive's second volume, Users, therefore resolves to disk4 too.
    const QStringList apfsOnDisk4{"apfs list /dev/disk6", fixture("diskutil-apfs-list-1.txt"), "info /dev/disk6",
                                  info("disk6", {"APFS Physical Store:       disk4s2"}), "info disk4s2",
                                  info("disk4s2", {}).replace("Part of Whole:             disk4s2",
                                                              "Part of Whole:             disk4")};
    // With empty diskutil pairs, the start-up data volume resolves through the defaults (disk3,
    // then disk0s2) to disk0.
    QTest::newRow("home on the start-up disk")
        << kStartupMount << QStringList() << "/System/Volumes/Data/Users/op" << QStringList{"disk0"} << "";
    QTest::newRow("home on a plain volume of the drive")
        << kStartupMount + "/dev/disk4s3 on /Volumes/Users (hfs, local, journaled)\n" << QStringList()
        << "/Volumes/Users/op" << QStringList{"disk4"} << "";
    QTest::newRow("home on another volume of an APFS container on the drive")
        << kStartupMount + apfsDrive << apfsOnDisk4 << "/Volumes/Users/op" << QStringList{"disk4"} << "";
    // A folder that is itself a mount point is held by that mount.
    QTest::newRow("the nearest mount above holds it")
        << kStartupMount + apfsDrive << apfsOnDisk4 << "/Volumes/Users" << QStringList{"disk4"} << "";
    QTest::newRow("container without a physical store")
        << kStartupMount + apfsDrive
        << QStringList{"apfs list /dev/disk6", fixture("diskutil-apfs-list-1.txt"), "info /dev/disk6", info("disk6", {})}
        << "/Volumes/Users/op" << QStringList() << "do not tell which physical disk holds";
    // A share has no /dev/disk device, so no disk is returned and the reason says it is no disk of
    // this Mac.
    QTest::newRow("a network share") << kStartupMount + "//op@server/home on /Volumes/home (smbfs, nodev, nosuid)\n"
                                     << QStringList() << "/Volumes/home/op" << QStringList() << "no disk of this Mac";
    // The marker makes the mount table unanswered, so the folder cannot be placed at all.
    QTest::newRow("the mount table not answered")
        << "@SILENT@" << QStringList() << "/Users/op" << QStringList() << "did not answer";
}

void TestDriveGate::physicalDisksOfPath()
{
    QFETCH(QString, mountTable);
    QFETCH(QStringList, diskutil);
    QFETCH(QString, path);
    QFETCH(QStringList, disks);
    QFETCH(QString, why);
    // Turns the marker into an unanswered mount table; any other text is passed on as answered.
    const drive_gate::ToolAnswer table = mountTable == "@SILENT@" ? drive_gate::ToolAnswer{false, QString()}
                                                                   : drive_gate::ToolAnswer{true, mountTable};
    QString reason;
    const QStringList found = drive_gate::physicalDisksOfPath(table, tableDiskutil(diskutil), path, &reason);
    QCOMPARE(found, disks);
    // The reason is only checked when no disk is expected.
    if (disks.isEmpty())
        QVERIFY2(reason.contains(why), qPrintable(reason));
}

// Each row changes one identity field between the confirmed drive and the drive found now. "-"
// means not printed: an empty string, or -1 for bytes. Absent on both sides counts as equal, while
// appearing or vanishing counts as a change. With physicalOnly, a volume UUID change is ignored
// but the media name, serial number and port location still count.
void TestDriveGate::identities_data()
{
    QTest::addColumn<QString>("field");   // changed on the drive found now
    QTest::addColumn<QString>("before");  // its value at the confirmation; "-" for not printed
    QTest::addColumn<QString>("now");
    QTest::addColumn<bool>("physicalOnly");
    QTest::addColumn<QString>("difference"); // empty: the same drive

    QTest::newRow("all equal") << "" << "" << "" << false << "";
    QTest::newRow("media name changed") << "media" << "Extreme SSD" << "Other SSD" << false << "Device / Media Name";
    QTest::newRow("protocol changed") << "protocol" << "USB" << "Thunderbolt" << false << "Protocol";
    QTest::newRow("size changed") << "bytes" << "64023257088" << "128000000000" << false << "Disk Size";
    QTest::newRow("disk UUID changed") << "disk" << "A-1" << "B-2" << false << "Disk / Partition UUID of the disk";
    QTest::newRow("volume UUID changed") << "volume" << "V-1" << "V-2" << false << "Volume UUID";
    QTest::newRow("partition UUID changed") << "partition" << "P-1" << "P-2" << false
                                            << "Disk / Partition UUID of the main volume";
    QTest::newRow("disk UUID missing on both sides") << "disk" << "-" << "-" << false << "";
    QTest::newRow("disk UUID vanished") << "disk" << "A-1" << "-" << false << "Disk / Partition UUID of the disk";
    QTest::newRow("disk UUID appeared") << "disk" << "-" << "A-1" << false << "Disk / Partition UUID of the disk";
    QTest::newRow("volume UUID vanished") << "volume" << "V-1" << "-" << false << "Volume UUID";
    QTest::newRow("size vanished") << "bytes" << "64023257088" << "-" << false << "Disk Size";
    // After the installer the volumes are new; the disk must still be the one.
    QTest::newRow("new volume after the installer") << "volume" << "V-1" << "V-2" << true << "";
    QTest::newRow("other disk after the installer") << "media" << "Extreme SSD" << "Other SSD" << true
                                                    << "Device / Media Name";
    // A twin: the same model, size and names; only its serial number differs.
    QTest::newRow("twin before the installer") << "serial" << "4C530001" << "4C530002" << false
                                               << "USB serial number";
    QTest::newRow("twin after the installer") << "serial" << "4C530001" << "4C530002" << true
                                              << "USB serial number";
    QTest::newRow("serial no longer readable") << "serial" << "4C530001" << "-" << true << "USB serial number";
    QTest::newRow("serial readable only now") << "serial" << "-" << "4C530001" << true << "USB serial number";
    QTest::newRow("same serial, no serial either time") << "serial" << "-" << "-" << true << "";
    QTest::newRow("another port after the installer") << "location" << "0x01100000" << "0x01200000" << true
                                                       << "USB port location";
}

// Starts both drives from the same baseline identity, then applies before and now to the one field
// named. For "all equal", the empty field matches no branch and nothing changes.
void TestDriveGate::identities()
{
    QFETCH(QString, field);
    QFETCH(QString, before);
    QFETCH(QString, now);
    QFETCH(bool, physicalOnly);
    QFETCH(QString, difference);
    drive_gate::FieldDrive confirmed;
    confirmed.node = "/dev/disk4";
    confirmed.mainVolume = "/Volumes/TAVIK VOQ";
    confirmed.size = "64.0 GB";
    confirmed.connection = "USB";
    confirmed.identity = {"Extreme SSD", "USB", Q_INT64_C(64023257088), "A-1", "V-1", "P-1", "4C530001", "0x01100000"};
    Verdict found;
    found.outcome = Verdict::Outcome::Drive;
    found.drive = confirmed;
    // Maps the field name to a member; for bytes, an absent value becomes -1 and any other is
    // parsed as an integer.
    auto set = [&field](drive_gate::DriveIdentity *identity, const QString &value) {
        const QString v = value == "-" ? QString() : value;
        if (field == "media")
            identity->mediaName = v;
        else if (field == "protocol")
            identity->protocol = v;
        else if (field == "bytes")
            identity->diskBytes = v.isEmpty() ? -1 : v.toLongLong();
        else if (field == "disk")
            identity->diskUuid = v;
        else if (field == "volume")
            identity->volumeUuid = v;
        else if (field == "partition")
            identity->partitionUuid = v;
        else if (field == "serial")
            identity->serial = v;
        else if (field == "location")
            identity->location = v;
    };
    set(&confirmed.identity, before);
    set(&found.drive.identity, now);
    // A Mac gives the other drive the freed number: neither node nor path tell.
    found.drive.node = confirmed.node;

    const QStringList differences = drive_gate::identityDifferences(confirmed.identity, found.drive.identity,
                                                                    physicalOnly);
    QCOMPARE(differences, difference.isEmpty() ? QStringList() : QStringList{difference});
    const drive_gate::SameDrive same = drive_gate::compareDrives(confirmed, found, physicalOnly);
    QCOMPARE(same.same, difference.isEmpty());
    // Checks that operator== agrees with a full comparison, without physicalOnly, for every row.
    QCOMPARE(confirmed.identity == found.drive.identity, drive_gate::identityDifferences(confirmed.identity, found.drive.identity).isEmpty());
    if (!same.same) {
        // Both drives, as a person knows them.
        QVERIFY2(same.reason.contains("is not the drive you confirmed (\"TAVIK VOQ\", 64.0 GB, USB"),
                 qPrintable(same.reason));
        QVERIFY2(same.reason.contains(difference), qPrintable(same.reason));
    } else {
        QVERIFY(same.reason.isEmpty());
    }
}

// The drive as a person knows it, from what diskutil told.
void TestDriveGate::describe_data()
{
    QTest::addColumn<QString>("mainVolume");
    QTest::addColumn<QString>("size");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("media");
    QTest::addColumn<QString>("text");
    QTest::newRow("everything told") << "/Volumes/TAVIK VOQ" << "64.0 GB" << Q_INT64_C(64023257088) << "Extreme SSD"
                                     << "\"TAVIK VOQ\", 64.0 GB, USB, Extreme SSD";
    QTest::newRow("size from the byte count") << "/Volumes/TAVIK VOQ" << "" << Q_INT64_C(128000000000) << ""
                                              << "\"TAVIK VOQ\", 128.0 GB, USB";
    QTest::newRow("main volume not mounted") << "" << "" << Q_INT64_C(-1) << "Flash Disk"
                                             << "a TAVIK drive, USB, Flash Disk";
}

void TestDriveGate::describe()
{
    QFETCH(QString, mainVolume);
    QFETCH(QString, size);
    QFETCH(qint64, bytes);
    QFETCH(QString, media);
    QFETCH(QString, text);
    drive_gate::FieldDrive drive;
    drive.mainVolume = mainVolume;
    drive.size = size;
    drive.connection = "USB";
    drive.identity.diskBytes = bytes;
    drive.identity.mediaName = media;
    QCOMPARE(drive.describe(), text);
}

// A verdict carrying only a reason and no drive: compareDrives reports not the same, describing
// the confirmed drive and appending that verdict's reason after a colon.
void TestDriveGate::confirmedDriveGone()
{
    drive_gate::FieldDrive confirmed;
    confirmed.mainVolume = "/Volumes/TAVIK VOQ";
    confirmed.size = "64.0 GB";
    confirmed.connection = "USB";
    confirmed.identity.mediaName = "Extreme SSD";
    Verdict none;
    none.reason = "No TAVIK drive is connected.";
    const drive_gate::SameDrive same = drive_gate::compareDrives(confirmed, none);
    QVERIFY(!same.same);
    QCOMPARE(same.reason, QString("The drive you confirmed (\"TAVIK VOQ\", 64.0 GB, USB, Extreme SSD) is no longer "
                                  "connected: No TAVIK drive is connected."));
}

// Both volumes sit on disk4, so they are one drive. nameForm records the underscore form seen, and
// volumes follow mount-table order. The root is given without a trailing slash.
void TestDriveGate::driveDescription()
{
    const Verdict verdict = drive_gate::decide(
        {true, kStartupMount + "/dev/disk4s2 on /Volumes/TAVIK_VOQ (hfs, local)\n"
                   + "/dev/disk4s3 on /Volumes/TAVIK Imager Mode-A (hfs, local)\n"},
        tableDiskutil({"info /dev/disk4", externalUsb("disk4")}), "/Volumes");
    QVERIFY(verdict.isDrive());
    QCOMPARE(verdict.drive.nameForm, QString("TAVIK_VOQ"));
    QCOMPARE(verdict.drive.size, QString("64.0 GB"));
    QCOMPARE(verdict.drive.connection, QString("USB"));
    QCOMPARE(verdict.drive.diskName(), QString("disk4"));
    QCOMPARE(verdict.drive.volumes, QStringList({"/Volumes/TAVIK_VOQ", "/Volumes/TAVIK Imager Mode-A"}));
}

void TestDriveGate::silentMountTable()
{
    // An unanswered mount table gives a refusal that says the disk tools did not answer.
    const Verdict verdict = drive_gate::decide({false, QString()}, tableDiskutil({}), "/Volumes/");
    QCOMPARE(verdict.outcome, Verdict::Outcome::Refused);
    QVERIFY(verdict.reason.contains("disk tools did not answer"));
}

// commands run through the simulator's macsim tool before the check, with arguments split at ';'.
// mainVolume is relative to the simulated volumes folder.
void TestDriveGate::scenarios_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("macos");
    QTest::addColumn<QStringList>("commands"); // macsim commands, arguments split at ';'
    QTest::addColumn<Verdict::Outcome>("outcome");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("mainVolume"); // name under Volumes
    QTest::addColumn<QString>("reason");
    using O = Verdict::Outcome;
    // Every scenario on the older and on the current output forms: the verdict must not change.
    for (int macos : macosEras()) {
        // addRow takes a printf-style name, so the era makes the row names unique. The lambda
        // returns the row so the << chain can follow.
        auto row = [macos](const char *name) -> QTestData & { return QTest::addRow("%s, macOS %d", name, macos); };
        row("HFS drive") << "hfs-drive" << macos << QStringList() << O::Drive << "/dev/disk4" << "TAVIK VOQ" << "";
        row("underscore name") << "underscore-name" << macos << QStringList() << O::Drive << "/dev/disk4" << "TAVIK_VOQ" << "";
        row("APFS drive") << "apfs-drive" << macos << QStringList() << O::Drive << "/dev/disk4" << "TAVIK VOQ" << "";
        row("imager modes") << "imager-modes" << macos << QStringList() << O::Drive << "/dev/disk4" << "TAVIK VOQ" << "";
        // Detaching the main volume leaves only the imager volumes, so the drive is found with no
        // main volume.
        row("imager mode volumes alone") << "imager-modes" << macos << QStringList{"detach-volume;TAVIK VOQ"} << O::Drive << "/dev/disk4" << "" << "";
        row("two-digit slice") << "two-digit-slice" << macos << QStringList() << O::Drive << "/dev/disk4" << "TAVIK VOQ" << "";
        row("no drive") << "no-drive" << macos << QStringList() << O::NoDrive << "" << "" << "No TAVIK drive is connected";
        row("two drives") << "two-drives" << macos << QStringList() << O::Refused << "" << ""
                                    << "More than one TAVIK drive is connected";
        // After disk4 is unplugged, the volume with the number suffix on disk5 is the only drive
        // and is accepted.
        row("two drives, the first unplugged: \"TAVIK VOQ 1\" alone") << "two-drives" << macos << QStringList{"unplug;disk4"} << O::Drive << "/dev/disk5" << "TAVIK VOQ 1" << "";
        // Plugging back in restores two drives and so the refusal; the "plug" command is given no
        // disk.
        row("two drives, one unplugged and plugged back") << "two-drives" << macos << QStringList{"unplug;disk4", "plug"} << O::Refused << "" << ""
            << "More than one TAVIK drive is connected";
        // The verdict names the volume with the number suffix, as mounted, not a plain folder of
        // the drive's name.
        row("stale folder in Volumes") << "stale-folder" << macos << QStringList() << O::Drive << "/dev/disk4" << "TAVIK VOQ 1" << "";
        // The drive on disk5 is found, even though disk4 is listed first.
        row("internal archive listed first") << "internal-voq" << macos << QStringList() << O::Drive << "/dev/disk5" << "TAVIK VOQ" << "";
        // An internal volume named exactly like the drive is named as internal, with what to do.
        row("internal volume named like the drive") << "hfs-drive" << macos
            << QStringList{"attach-volume;TAVIK VOQ;--internal"} << O::Refused << "" << ""
            << "A volume of this Mac's internal disk is named like the TAVIK drive: \"TAVIK VOQ 1\" (disk5: "
               "internal disk of this Mac, ";
        row("internal volume named like the drive, advice") << "hfs-drive" << macos
            << QStringList{"attach-volume;TAVIK VOQ;--internal"} << O::Refused << "" << ""
            << "The drive to update is \"TAVIK VOQ\" (disk4: external, 64.0 GB, USB, Extreme SSD). What to do: "
               "rename the internal volume (in the Finder or Disk Utility) to another name";
        // After unplugging disk5, no drive is left.
        row("internal archive alone") << "internal-voq" << macos << QStringList{"unplug;disk5"} << O::NoDrive << "" << "" << "No TAVIK drive is connected";
        // An internal HFS disk carrying the drive's name is refused as internal.
        row("internal disk named like the drive") << "no-drive" << macos << QStringList{"attach-volume;TAVIK VOQ;hfs;--internal"} << O::Refused << "" << ""
            << "disk4 is an internal disk";
        row("start-up disk carries the name") << "no-drive" << macos << QStringList{"attach-volume;TAVIK VOQ;apfs;--startup-container"} << O::Refused << "" << ""
            << "disk0 carries this Mac's start-up volume";
        row("trailing blank in the name") << "no-drive" << macos << QStringList{"attach-volume;TAVIK VOQ "} << O::Drive << "/dev/disk4" << "TAVIK VOQ " << "";
        // Injects the diskutil error answer; as in the decision rows, the result is NoDrive rather
        // than Refused.
        row("diskutil prints an error of its own") << "hfs-drive" << macos << QStringList{"diskutil-fault;apfs-error"} << O::NoDrive << "" << "" << "could not be identified";
        row("FAT stick beside the drive") << "fat-stick" << macos << QStringList() << O::Drive << "/dev/disk4"
                                          << "TAVIK VOQ" << "";
        // A FAT volume with the drive's name counts as a second drive.
        row("FAT stick named like the drive")
            << "hfs-drive" << macos << QStringList{"attach-volume;TAVIK VOQ;msdos"} << O::Refused << "" << ""
            << "More than one TAVIK drive is connected";
        row("drive on disk12") << "disk12-drive" << macos << QStringList() << O::Drive << "/dev/disk12"
                               << "TAVIK VOQ" << "";
    }
}

// Prepares the simulated Mac, runs each command (its stderr is shown if it fails), then checks
// DiskQueries. The probe binary, the simulator's recorded state and a second check must all agree
// with the first verdict.
void TestDriveGate::scenarios()
{
    QFETCH(QString, scenario);
    QFETCH(int, macos);
    QFETCH(QStringList, commands);
    QFETCH(Verdict::Outcome, outcome);
    QFETCH(QString, node);
    QFETCH(QString, mainVolume);
    QFETCH(QString, reason);
    SimulatedMac mac(scenario, macos);
    QVERIFY(mac.ready);
    for (const QString &command : commands) {
        const ToolRun run = mac.tool("macsim", command.split(';'));
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }
    // Expected main volume as an absolute path under the simulated volumes folder; empty when no
    // main volume is expected.
    const QString main = mainVolume.isEmpty() ? QString() : mac.volumes() + "/" + mainVolume;

    DiskQueries queries;
    const Verdict verdict = queries.checkFieldDrive();
    QCOMPARE(verdict.outcome, outcome);
    QCOMPARE(verdict.drive.node, node);
    QCOMPARE(verdict.drive.mainVolume, main);
    QVERIFY2(verdict.reason.contains(reason), qPrintable(verdict.reason));
    if (!main.isEmpty())
        QVERIFY(QFileInfo(main).isDir());
    // The other DiskQueries accessors must agree with the verdict's node and main volume.
    QCOMPARE(queries.getWholeDiskNodeOfFieldDrive(), node);
    QCOMPARE(queries.getVoqDriveMountPath(queries.getMountedVolumePaths()), main);
    QCOMPARE(queries.getMountPathOfTavikVoq(), main);

    // The probe gives the same verdict.
    const ToolRun probe = runTool(QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-probe"), {});
    // The probe exits 0 only for Drive and 1 for any other outcome.
    QCOMPARE(probe.exitCode, outcome == Verdict::Outcome::Drive ? 0 : 1);
    // SkipEmptyParts drops the empty piece after the final line break. Identity lines are set
    // aside before the report is cut down to the verdict lines.
    QStringList report = QString::fromUtf8(probe.out).split('\n', Qt::SkipEmptyParts);
    const QStringList identityLines = report.filter(QRegularExpression("^identity: "));
    report = report.filter(QRegularExpression("^(main-volume|drive-node|refused): "));
    QCOMPARE(report, probeReport(verdict));

    // The identity is the machine's own: the disk's media name and size,
    // the main volume's UUIDs; the probe prints the same.
    if (outcome != Verdict::Outcome::Drive)
        return;
    // The simulator's state file gives the disks (id without "/dev/", mediaName, size) and volumes
    // (mountPoint, uuid) to check the identity against.
    QFile stateFile(mac.root + "/.macsim/state.json");
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    const QJsonObject state = QJsonDocument::fromJson(stateFile.readAll()).object();
    QJsonObject disk, volume;
    for (const QJsonValue &value : state["disks"].toArray())
        if ("/dev/" + value["id"].toString() == node)
            disk = value.toObject();
    for (const QJsonValue &value : state["volumes"].toArray())
        if (!main.isEmpty() && value["mountPoint"].toString() == main)
            volume = value.toObject();
    const drive_gate::DriveIdentity &identity = verdict.drive.identity;
    QCOMPARE(identity.mediaName, disk["mediaName"].toString());
    // The JSON size is read as a double and converted to qint64 to match diskBytes.
    QCOMPARE(identity.diskBytes, qint64(disk["size"].toDouble()));
    QCOMPARE(identity.protocol, QString("USB"));
    QCOMPARE(identity.volumeUuid, volume["uuid"].toString());
    // With no main volume, no volume is matched and the UUID must be empty too.
    QCOMPARE(identity.volumeUuid.isEmpty(), main.isEmpty());
    QCOMPARE(identityLines.size(), 1);
    // "bytes=" and "volume-uuid=" are matched with a trailing blank, so a longer number or UUID
    // sharing the prefix does not pass.
    QVERIFY2(identityLines.first().contains(QString("media=\"%1\"").arg(identity.mediaName))
                 && identityLines.first().contains(QString("bytes=%1 ").arg(identity.diskBytes))
                 && identityLines.first().contains("volume-uuid=" + identity.volumeUuid + " "),
             qPrintable(identityLines.first()));
    // A second look sees the same drive.
    QVERIFY(drive_gate::compareDrives(verdict.drive, queries.checkFieldDrive()).same);
}

// Makes the simulated diskutil hang and limits each disk tool run to 300 ms. The check must return
// a refusal well within the 30-second bound and leave no process mentioning the diskutil path.
void TestDriveGate::hangingDiskToolIsEnded()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    QCOMPARE(mac.tool("macsim", {"diskutil-fault", "hang"}).exitCode, 0);
    DiskQueries queries;
    queries.diskToolTimeLimitMs = 300;
    QElapsedTimer clock;
    clock.start();
    // Declares the timeout warning as expected, so QTest does not count it as unexpected output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Process timed out after 300 ms:"));
    const Verdict verdict = queries.checkFieldDrive();
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(verdict.outcome, Verdict::Outcome::Refused);
    QVERIFY(verdict.reason.contains("disk tools did not answer"));
    QCOMPARE(verdict.drive.node, QString());
    // An empty list means the hung diskutil was ended, not left running.
    QCOMPARE(processesMentioning(mac.toolPath(mac_tools::Tool::Diskutil)), QStringList());
    // The other tools of the machine still answer.
    QVERIFY(mac.tool("mount").out.contains("TAVIK VOQ"));
}

// QTEST_GUILESS_MAIN runs the case under QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestDriveGate)
#include "tst_drive_gate.moc"
