// The simulated Mac prints what a real Mac prints, in the same layout, and its
// tools agree with each other about the same machine.

#include "core/disk/drive_serials.h"
#include "core/download/manifest_signature.h"
#include "sim/printers.h"

#include "testsupport.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Splits on '\n' and drops only trailing empty entries, so a final newline adds no empty last line
// while blank lines in the middle stay. For example, "a\n\nb\n\n" gives ["a", "", "b"], and empty
// text gives an empty list because the single "" from split is removed.
QStringList nonEmptyLines(const QString &text)
{
    QStringList lines = text.split('\n');
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A df row: filesystem, Size, Used, Avail, Capacity, iused, ifree, %iused, path.
const QRegularExpression dfRow("^(.+?)\\s+(\\S+)\\s+(\\S+)\\s+(\\S+)\\s+(\\d+%)\\s+(\\d+|\\d+(?:[.,]\\d)?[kMGTP])\\s+"
                               "(\\d+|\\d+(?:[.,]\\d)?[kMGTP])\\s+(\\d+%|-)\\s+(/.*)$");

// A mount-table line: device, " on ", path, " (", type, options, ")".
const QRegularExpression mountLine("^(\\S.*?) on (/.*) \\(([A-Za-z_]+)((, [^,()]+)*)\\)$");

// Where df's columns end: the header fixes the right edges of the numeric
// columns and the start of the mount path; every row keeps to them.
QString dfLayoutProblem(const QString &text)
{
    // Every checker returns an empty QString when the text passes and a message naming the first
    // offending line otherwise, so callers compare against QString() and print the message on
    // failure.
    const QStringList lines = nonEmptyLines(text);
    if (lines.isEmpty())
        return "no output";
    const QString header = lines.first();
    // Each label is searched from the end of the one before it, so a word that also occurs inside
    // an earlier label cannot be matched too early. `ends` records where each label stops, which
    // are the right edges the rows are held to.
    const QStringList labels{"Filesystem", "Size", "Used", "Avail", "Capacity", "iused", "ifree", "%iused", "Mounted on"};
    QList<int> ends;
    int from = 0;
    for (const QString &label : labels) {
        const int at = header.indexOf(label, from);
        if (at < 0)
            return "header lacks " + label;
        ends << at + label.size();
        from = at + label.size();
    }
    // "Mounted on" is left-aligned, so its start is its end minus its 10 characters, and every
    // row's path must begin exactly there.
    const int mountColumn = ends.last() - QString("Mounted on").size();
    // Inode counts in full (older forms) or short ("426k", "3,7G"); "-" under
    // %iused only where no count is kept.
    const bool current = header.contains("   Avail Capacity iused ifree %iused");
    // Row 0 is the header; every other non-empty line must be a full df row, and the first check
    // that fails ends the scan.
    for (int i = 1; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const QRegularExpressionMatch m = dfRow.match(line);
        if (!m.hasMatch())
            return "row not in df form: " + line;
        // Captures 6 and 7 are iused and ifree. A value that is not all digits, such as "426k" or
        // "3,7G", is the short form and is accepted only under the current header. Current counts
        // may be at most 4 characters (so "426000" fails), while older ones may run to 20.
        for (int c : {6, 7}) {
            const bool shortForm = !QRegularExpression("^\\d+$").match(m.captured(c)).hasMatch();
            if ((shortForm && !current) || m.captured(c).size() > (current ? 4 : 20))
                return QString("inode count %1 not in this df's form: %2").arg(m.captured(c), line);
        }
        // A "-" under %iused passes only in the current layout and only when both counts are
        // exactly "0", as for an autofs entry that keeps no inodes.
        if (m.captured(8) == "-" && (!current || m.captured(6) != "0" || m.captured(7) != "0"))
            return "'-' under %iused with a known count: " + line;
        // Size, Used, Avail, Capacity, iused, ifree, %iused end under their labels
        // (the percentages end two and one columns short of their words).
        const int rightEdges[] = {ends[1], ends[2], ends[3], ends[4] - 2, ends[5], ends[6], ends[7] - 1};
        // Captures 2 to 8 (Size to %iused) are compared by their end offset in the row, so right
        // alignment is checked character by character against the header's label ends.
        for (int c = 0; c < 7; ++c) {
            if (m.capturedEnd(c + 2) != rightEdges[c])
                return QString("column %1 ends at %2, not %3: %4").arg(c + 2).arg(m.capturedEnd(c + 2)).arg(rightEdges[c]).arg(line);
        }
        // The path capture must start in the same column as "Mounted on" in the header; a path
        // that is shifted left or right fails even if every number lines up.
        if (m.capturedStart(9) != mountColumn)
            return "mount path not under 'Mounted on': " + line;
    }
    return QString();
}

// diskutil info: blank lines, or three blanks, a label with its colon and the
// value starting at column 30 (the layout of current macOS).
QString infoLayoutProblem(const QString &text)
{
    // Group 3 is the value; its start offset of 30 means three spaces, the label, its colon and
    // the padding fill exactly 30 characters. For example, "   Device Node:" is 15 characters, so
    // 15 spaces must follow.
    const QRegularExpression row("^   ([A-Z][A-Za-z0-9 ()/-]*):( +)(\\S.*)$");
    const QStringList lines = nonEmptyLines(text);
    if (lines.isEmpty())
        return "no output";
    for (const QString &line : lines) {
        // Whitespace-only lines inside the block are allowed, because nonEmptyLines keeps interior
        // blanks.
        if (line.trimmed().isEmpty())
            continue;
        // These two prose lines in snapshot and volume output have no label-and-value form and are
        // the only exceptions.
        if (line.startsWith("   This disk is an APFS") || line.startsWith("   APFS Snapshots are defined"))
            continue;
        const QRegularExpressionMatch m = row.match(line);
        if (!m.hasMatch())
            return "not a label line: " + line;
        if (m.capturedStart(3) != 30)
            return "value not at column 30: " + line;
    }
    return QString();
}

// diskutil apfs list: container blocks with their stores and volumes, each
// title underlined to its own length; in a list of several containers every
// block but the last carries a leading "|".
QString apfsListLayoutProblem(const QString &text)
{
    // An optional "APFS Containers (" heading may come first; after it the tree must open with a
    // bare "|" line and a container title. lines.value() gives an empty string past the end, so
    // short text fails here instead of indexing out of range.
    const QStringList lines = nonEmptyLines(text);
    int i = 0;
    if (i < lines.size() && lines.at(i).startsWith("APFS Containers ("))
        ++i;
    if (lines.value(i) != "|" || !lines.value(i + 1).startsWith("+-- Container disk"))
        return "no container title";
    // Group 1 is zero to two indent steps of one space or "|" plus three spaces. Group 2 is the
    // title text from "Container", "Physical Store" or "Volume" through the disk name and either a
    // 36-character UUID or "(No UUID)". Group 3 is the kind.
    const QRegularExpression title("^((?:[ |]   ){0,2})\\+-[-<>] ((Container|Physical Store|Volume) disk\\S+ "
                                   "([0-9A-F-]{36}|\\(No UUID\\)))$");
    int titles = 0;
    for (int n = i; n < lines.size(); ++n) {
        const QRegularExpressionMatch m = title.match(lines.at(n));
        if (!m.hasMatch())
            continue;
        ++titles;
        // The underline is the next line with surrounding space and any leading "|" bars of the
        // tree removed. It must be group 2's length of '=' for a container and of '-' otherwise.
        // For example, "Container disk3 " plus a 36-character UUID needs 52 '='.
        const QString under = lines.value(n + 1).trimmed().remove(QRegularExpression("^(\\|\\s*)+"));
        const QChar mark = m.captured(3) == "Container" ? '=' : '-';
        if (under != QString(m.captured(2).size(), mark))
            return "title not underlined to its length: " + lines.at(n);
    }
    // Titles are only counted in the first pass, so a container title with nothing under it is
    // rejected here before the branch checks run.
    if (titles < 2)
        return "no physical store";
    int containerStart = -1;
    int lastVolume = -1;
    // The loop runs one past the last line. There lines.value(n) is empty and `end` is true, so
    // the final container is closed and checked like the ones before it.
    for (int n = i; n <= lines.size(); ++n) {
        const QString line = lines.value(n);
        const bool end = n == lines.size() || line.startsWith("+-- Container");
        if (end && containerStart >= 0) {
            // The last volume of a container closes its branch: no "|" at its column.
            for (int k = lastVolume + 1; lastVolume >= 0 && k < n; ++k)
                if (lines.at(k).mid(1).startsWith("   |"))
                    return "branch goes on after the last volume: " + lines.at(k);
            // A container followed by another keeps the list's branch down its left edge.
            const bool moreFollow = n < lines.size();
            // With another container to follow, every line of this block except the "|" separator
            // just before the next title must start with '|'. For the last container, no line may
            // start with '|'.
            for (int k = containerStart + 1; k < n - (moreFollow ? 1 : 0); ++k)
                if (lines.at(k).startsWith('|') != moreFollow)
                    return "left edge wrong for this container: " + lines.at(k);
            if (moreFollow && lines.at(n - 1) != "|")
                return "no '|' line between containers";
            // Reset so that a container without volumes does not inherit the previous container's
            // last volume line.
            lastVolume = -1;
        }
        if (end)
            containerStart = n;
        else if (line.mid(1).startsWith("   +-> Volume "))
            lastVolume = n;
    }
    // Both labels only have to appear somewhere in the text, not under any particular title.
    for (const char *label : {"APFS Container Reference:", "APFS Physical Store Disk:"})
        if (!text.contains(label))
            return QString("lacks ") + label;
    return QString();
}

// hdiutil's device table: device padded to 20, a tab, the hint padded to 31,
// a tab, then the mount point or nothing.
const QRegularExpression attachRow("^/dev/disk\\d+(s\\d+)?\\s*\\t.{31}\\t.*$");

// Returns an empty array when the file cannot be opened, so a caller's contains() check fails
// instead of raising an error.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Takes the first line whose trimmed text starts with the label followed directly by a colon.
// "APFS Container" therefore does not match "APFS Container Reference:". The value is everything
// after the first colon, trimmed, and a missing label gives a null string.
QString valueOf(const QString &info, const QString &label)
{
    for (const QString &line : info.split('\n'))
        if (line.trimmed().startsWith(label + ":"))
            return line.section(':', 1).trimmed();
    return QString();
}

QByteArray fetch(QNetworkAccessManager &manager, const QString &url, int *status)
{
    // Blocks on a local event loop until the reply finishes. The status comes from the HTTP
    // attribute, which converts to 0 when no HTTP status was received. The reply is scheduled for
    // deletion after its body is read.
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

} // namespace

// Each private slot is a test function. A slot ending in _data supplies the rows its namesake runs
// once per row through QFETCH.
class TestMacsim : public QObject
{
    Q_OBJECT

private slots:
    void checkersFitRealOutput();
    void dfSizes_data();
    void dfSizes();
    void layoutCheckersCatchFaults();
    void scenarioLayout_data();
    void scenarioLayout();
    void toolsAgree_data();
    void toolsAgree();
    void errorsAsOnAMac_data();
    void errorsAsOnAMac();
    void imageRoundTrip();
    void attachOptionsAfterThePath();
    void installerRewritesTheDrive_data();
    void installerRewritesTheDrive();
    void installerHeldAfterAStep();
    void plugAndVolumes();
    void aDeadHolderHoldsNothing();
    void diskutilEject_data();
    void diskutilEject();
    void drivesHaveTheirOwnIdentity();
    void customIconAttribute();
    void releaseServer();
    void usbReportReadsBack_data();
    void usbReportReadsBack();
};

void TestMacsim::checkersFitRealOutput()
{
    // The layout checks below are first shown to accept the real samples.
    // Older forms and those of current macOS (13 and later).
    for (const char *name : {"mount-full-1.txt", "mount-full-3.txt", "mount-full-5.txt", "mount-full-6.txt",
                             "mount-full-7.txt"})
        for (const QString &line : nonEmptyLines(fixture(name)))
            QVERIFY2(mountLine.match(line).hasMatch(), qPrintable(line));
    // The problem text is computed a second time only to build the failure message, so a passing
    // sample prints nothing.
    for (const char *name : {"df-h-1.txt", "df-h-2.txt", "df-h-4.txt", "df-h-5.txt", "df-h-6.txt"})
        QVERIFY2(dfLayoutProblem(fixture(name)).isEmpty(), qPrintable(name + (": " + dfLayoutProblem(fixture(name)))));
    for (const char *name : {"diskutil-info-apfs-volume-1.txt", "diskutil-info-internal-1.txt",
                             "diskutil-info-snapshot-1.txt"})
        QCOMPARE(infoLayoutProblem(fixture(name)), QString());
    for (const char *name : {"diskutil-apfs-list-1.txt", "diskutil-apfs-list-2.txt", "diskutil-apfs-list-3.txt"})
        QCOMPARE(apfsListLayoutProblem(fixture(name)), QString());
    // hdiutil table rows are matched one by one; a row whose hint column is not exactly 31
    // characters between two tabs fails.
    for (const QString &line : nonEmptyLines(fixture("hdiutil-attach-apfs-1.txt")))
        QVERIFY2(attachRow.match(line).hasMatch(), qPrintable(line));
}

void TestMacsim::dfSizes_data()
{
    // Each row pairs a byte count with the exact text expected from the simulated `df -h` size
    // printer, using binary units with an "i" suffix.
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    const qint64 Gi = Q_INT64_C(1) << 30;
    QTest::newRow("nothing") << qint64(0) << "0Bi";
    // A single-digit value keeps one decimal even when that decimal is zero.
    QTest::newRow("one digit keeps a decimal") << 6 * Gi << "6.0Gi";
    // One byte short of 10 GiB is about 9.99 GiB; it rounds up to 10 and, having two digits, drops
    // the decimal.
    QTest::newRow("just under ten: rounded, no decimal") << 10 * Gi - 1 << "10Gi";
    // The double product is truncated to whole bytes before being passed in, so the value sits
    // just at or under 9.9 GiB.
    QTest::newRow("9.9") << qint64(9.9 * Gi) << "9.9Gi";
    QTest::newRow("three digits") << 466 * Gi << "466Gi";
    // 334 × 1024 bytes is printed in KiB, showing that units below GiB follow the same form.
    QTest::newRow("kibibytes") << qint64(334 * 1024) << "334Ki";
}

void TestMacsim::dfSizes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(macsim::dfHumanSize(bytes), text);
}

void TestMacsim::layoutCheckersCatchFaults()
{
    // The checkers must see the faults they are there for.
    QString apfs = fixture("diskutil-apfs-list-2.txt");
    // Adds a "|" in the tree column of a detail line under the VM volume; the checker must report
    // this.
    apfs.replace("        Name:                      VM", "    |   Name:                      VM");
    QVERIFY(!apfsListLayoutProblem(apfs).isEmpty());
    // A container followed by another that lacks its left "|", and the last one carrying it.
    QString several = fixture("diskutil-apfs-list-3.txt");
    // Each fault works on a fresh QString copy because replace() edits in place; the second case
    // must start from the unmodified fixture, not from the first edit.
    QVERIFY(!apfsListLayoutProblem(QString(several).replace("|   Capacity Not Allocated", "    Capacity Not Allocated")).isEmpty());
    QVERIFY(!apfsListLayoutProblem(QString(several).replace("    Capacity Not Allocated:       3149824", "|   Capacity Not Allocated:       3149824")).isEmpty());
    // Short inode counts in an older header, a full count in a current one, "-" for a known count.
    const QString older = fixture("df-h-4.txt");
    // The replacement has the same width (8 characters), so the column edges still line up and
    // only the older header's ban on short counts can catch it.
    QVERIFY(!dfLayoutProblem(QString(older).replace(" 960269 ", "   960k ")).isEmpty());
    const QString current = fixture("df-h-5.txt");
    // "426000" fits the same width as "   426k" but is longer than the current layout's
    // 4-character limit for inode counts.
    QVERIFY(!dfLayoutProblem(QString(current).replace("   426k ", " 426000 ")).isEmpty());
    // Both strings are 16 characters wide; the rows fail only because "-" stands beside the
    // non-zero counts 1.8k and 262M.
    QVERIFY(!dfLayoutProblem(QString(current).replace("1.8k  262M    0%", "1.8k  262M     -")).isEmpty());
}

void TestMacsim::scenarioLayout_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("macos");
    // Each scenario runs once for every era returned by macosEras(), and the row is named
    // "scenario, macOS N".
    for (const char *name : {"hfs-drive", "apfs-drive", "imager-modes", "underscore-name", "no-drive", "two-digit-slice",
                             "two-drives", "stale-folder", "internal-voq", "fat-stick", "disk12-drive"})
        for (int macos : macosEras())
            QTest::newRow(QStringLiteral("%1, macOS %2").arg(QLatin1String(name)).arg(macos).toUtf8().constData())
                << QString(name) << macos;
}

void TestMacsim::scenarioLayout()
{
    QFETCH(QString, scenario);
    QFETCH(int, macos);
    // `ready` must be checked before any tool runs, because a machine that failed to build would
    // give every later check a misleading failure.
    SimulatedMac mac(scenario, macos);
    QVERIFY(mac.ready);

    const ToolRun mount = mac.tool("mount");
    QCOMPARE(mount.exitCode, 0);
    const QStringList mountLines = nonEmptyLines(QString::fromUtf8(mount.out));
    for (const QString &line : mountLines)
        QVERIFY2(mountLine.match(line).hasMatch(), qPrintable(line));
    // These system mounts are expected in every scenario and era; each is matched as a fragment so
    // that option lists may vary after the type.
    for (const char *system : {"/dev/disk3s1s1 on / (apfs, sealed, ", "devfs on /dev (devfs, local, nobrowse)",
                               " on /System/Volumes/VM (apfs, ", " on /System/Volumes/Preboot (apfs, ",
                               " on /System/Volumes/Update (apfs, ", " on /System/Volumes/xarts (apfs, ",
                               " on /System/Volumes/iSCPreboot (apfs, ", " on /System/Volumes/Hardware (apfs, ",
                               " on /System/Volumes/Data (apfs, ", "map auto_home on /System/Volumes/Data/home (autofs, "})
        QVERIFY2(mount.out.contains(system), system);
    // A current Mac also mounts a sealed system asset image; FAT keeps no journal.
    QCOMPARE(mount.out.contains(" on /System/Library/AssetsV2/"), macos >= 13);
    // An msdos line may not also say journaled.
    for (const QString &line : mountLines)
        QVERIFY2(!line.contains("(msdos, ") || !line.contains("journaled"), qPrintable(line));

    const ToolRun df = mac.tool("df", {"-h"});
    QCOMPARE(df.exitCode, 0);
    const QString dfText = QString::fromUtf8(df.out);
    QCOMPARE(dfLayoutProblem(dfText), QString());
    // The exact header spacing is required only from macOS 13 on, and it must not appear for older
    // eras.
    QCOMPARE(QRegularExpression("^Filesystem +Size    Used   Avail Capacity iused ifree %iused  Mounted on\n")
                 .match(dfText)
                 .hasMatch(),
             macos >= 13);
    // Only current eras list the home autofs entry with zero counts and "-".
    QCOMPARE(dfText.contains(QRegularExpression(" 0 +0 +- +/System/Volumes/Data/home\n")), macos >= 13);

    // The start-up volume is a sealed snapshot of the system volume, which answers too.
    const QString root = QString::fromUtf8(mac.tool("diskutil", {"info", "/"}).out);
    QVERIFY(root.contains("   This disk is an APFS Volume Snapshot.  APFS Information:\n"));
    // valueOf returns the first "Sealed:" line, so the snapshot's own sealed state is what is
    // compared.
    QCOMPARE(valueOf(root, "Sealed"), QString("Yes"));
    const ToolRun system = mac.tool("diskutil", {"info", "disk3s1"});
    QCOMPARE(system.exitCode, 0);
    QCOMPARE(valueOf(QString::fromUtf8(system.out), "Volume Name"), QString("Macintosh HD"));
    const ToolRun list = mac.tool("diskutil", {"apfs", "list"});
    QCOMPARE(apfsListLayoutProblem(QString::fromUtf8(list.out)), QString());
    for (const char *role : {"(System)", "(Data)", "(Preboot)", "(Recovery)", "(VM)", "Sealed:                    Yes"})
        QVERIFY2(list.out.contains(role), role);

    // Every mounted device, by node and by mount point, and every whole disk.
    for (const QString &line : mountLines) {
        const QRegularExpressionMatch m = mountLine.match(line);
        if (!m.captured(1).startsWith("/dev/"))
            continue;
        const QString whole = QRegularExpression("disk[0-9]+").match(m.captured(1)).captured(0);
        for (const QString &target : {m.captured(1), m.captured(2), whole}) {
            const ToolRun info = mac.tool("diskutil", {"info", target});
            QCOMPARE(info.exitCode, 0);
            QCOMPARE(infoLayoutProblem(QString::fromUtf8(info.out)), QString());
        }
    }
}

void TestMacsim::toolsAgree_data()
{
    // Uses the same scenario-by-era rows as scenarioLayout, so both tests cover identical
    // machines.
    scenarioLayout_data();
}

void TestMacsim::toolsAgree()
{
    QFETCH(QString, scenario);
    QFETCH(int, macos);
    SimulatedMac mac(scenario, macos);
    QVERIFY(mac.ready);
    // Both lists hold "device path" strings in output order. They are compared whole later, so
    // mount and df must list the same /dev volumes in the same order.
    QStringList fromMount, fromDf;
    for (const QString &line : nonEmptyLines(QString::fromUtf8(mac.tool("mount").out))) {
        const QRegularExpressionMatch m = mountLine.match(line);
        if (m.captured(1).startsWith("/dev/"))
            fromMount << m.captured(1) + " " + m.captured(2);
    }
    // The volumes of one APFS container report its free space and free files alike.
    QMap<QString, QString> sharedByContainer;
    // mid(1) drops the df header; every remaining row, /dev or not, must still match the row
    // pattern.
    for (const QString &line : nonEmptyLines(QString::fromUtf8(mac.tool("df", {"-h"}).out)).mid(1)) {
        const QRegularExpressionMatch m = dfRow.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        if (!line.startsWith("/dev/"))
            continue;
        fromDf << m.captured(1) + " " + m.captured(9);
        const QString device = m.captured(1);
        const QString info = QString::fromUtf8(mac.tool("diskutil", {"info", device}).out);
        if (valueOf(info, "Type (Bundle)") != "apfs")
            continue;
        const QString container = valueOf(info, "APFS Container");
        // Size, Avail and ifree of the first APFS volume seen in a container become the reference.
        // Because value() falls back to `shared` itself, that first comparison always passes, and
        // every later volume of the same container must match it.
        const QString shared = m.captured(2) + " " + m.captured(4) + " " + m.captured(7);
        QCOMPARE(sharedByContainer.value(container, shared), shared);
        sharedByContainer.insert(container, shared);
    }
    QCOMPARE(fromDf, fromMount);

    for (const QString &entry : fromMount) {
        // The device node has no space, so the first field is the node and section(' ', 1) keeps
        // the rest of the line. A mount path with spaces, such as one ending in a volume name with
        // a space, stays whole.
        const QString device = entry.section(' ', 0, 0);
        const QString path = entry.section(' ', 1);
        const QString byNode = QString::fromUtf8(mac.tool("diskutil", {"info", device}).out);
        const QString byPath = QString::fromUtf8(mac.tool("diskutil", {"info", path}).out);
        QCOMPARE(byNode, byPath);
        QCOMPARE(valueOf(byNode, "Device Node"), device);
        QCOMPARE(valueOf(byNode, "Mount Point"), path);
        const QString whole = valueOf(byNode, "Part of Whole");
        // mid(5) drops "/dev/"; for example "/dev/disk4s2" becomes "disk4s2", which must start
        // with the reported whole disk "disk4".
        QVERIFY(device.mid(5).startsWith(whole));
        // Whole sectors everywhere; used and free space as a share of the volume.
        for (const QString &line : byNode.split('\n')) {
            // Every "(N Bytes)" on any line must be a multiple of 512.
            const QRegularExpressionMatch bytes = QRegularExpression("\\((\\d+) Bytes\\)").match(line);
            if (bytes.hasMatch())
                QVERIFY2(bytes.captured(1).toLongLong() % 512 == 0, qPrintable(line));
            // Used and free lines of a non-APFS volume must end in a one-decimal percentage such
            // as "(12.3%)"; APFS volumes are exempt from this form.
            if (line.contains("Volume Used Space:") || line.contains("Volume Free Space:"))
                QVERIFY2(valueOf(byNode, "Type (Bundle)") == "apfs"
                             || QRegularExpression("\\(\\d+\\.\\d%\\)$").match(line).hasMatch(),
                         qPrintable(line));
        }
        const QString store = valueOf(byNode, "APFS Physical Store");
        // Listing by whole disk is run for every volume; the branch below decides whether success
        // or the refusal is expected.
        const ToolRun list = mac.tool("diskutil", {"apfs", "list", whole});
        if (valueOf(byNode, "Type (Bundle)") == "apfs") {
            // The container lists the volume (or the snapshot) and the store the volume names.
            QCOMPARE(list.exitCode, 0);
            QCOMPARE(apfsListLayoutProblem(QString::fromUtf8(list.out)), QString());
            // A mounted APFS device appears either as a volume title or, for the sealed start-up
            // snapshot, on a "Snapshot Disk:" line. The trailing space or newline stops "disk3s1"
            // from matching "disk3s1s1".
            QVERIFY(list.out.contains(("+-> Volume " + device.mid(5) + " ").toUtf8())
                    || list.out.contains(("Snapshot Disk:             " + device.mid(5) + "\n").toUtf8()));
            QVERIFY(list.out.contains(("APFS Physical Store Disk:   " + store + "\n").toUtf8()));
            const QString storeInfo = QString::fromUtf8(mac.tool("diskutil", {"info", store}).out);
            // A partition of an APFS type, or a whole disk image holding APFS itself.
            QVERIFY2(valueOf(storeInfo, "Partition Type").startsWith("Apple_APFS")
                         || valueOf(storeInfo, "Content (IOContent)") == "41504653-0000-11AA-AA11-00306543ECAC",
                     qPrintable(storeInfo));
            // For APFS the partition UUID and volume UUID are equal; for other formats they must
            // differ.
            QCOMPARE(valueOf(byNode, "Disk / Partition UUID"), valueOf(byNode, "Volume UUID"));
        } else {
            QVERIFY(store.isEmpty());
            // A non-APFS whole disk is refused with exit code 1 and exactly this text on stdout.
            QCOMPARE(list.exitCode, 1);
            QCOMPARE(list.out, (whole + " is not an APFS Container\n").toUtf8());
            // The volume and its partition are told apart.
            QVERIFY(valueOf(byNode, "Disk / Partition UUID") != valueOf(byNode, "Volume UUID"));
        }
        const QString wholeInfo = QString::fromUtf8(mac.tool("diskutil", {"info", whole}).out);
        // Any whole disk on USB must describe its media as Fixed.
        if (valueOf(wholeInfo, "Protocol") == "USB")
            QCOMPARE(valueOf(wholeInfo, "Removable Media"), QString("Fixed"));
    }
    if (scenario == "apfs-drive") {
        // As a Mac numbers them: the drive, then its container.
        const QString info = QString::fromUtf8(mac.tool("diskutil", {"info", "disk5"}).out);
        // In the apfs-drive scenario the drive is disk4 and its container is numbered after it as
        // disk5, with the store on the drive's second partition.
        QCOMPARE(valueOf(info, "APFS Physical Store"), QString("disk4s2"));
        QCOMPARE(valueOf(QString::fromUtf8(mac.tool("diskutil", {"info", "disk4s2"}).out), "Part of Whole"), QString("disk4"));
        QCOMPARE(valueOf(QString::fromUtf8(mac.tool("diskutil", {"info", "disk4"}).out), "Protocol"), QString("USB"));
    }
}

void TestMacsim::errorsAsOnAMac_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("stderrText");
    // An empty expected stderr, as in the missing-folder row, means any non-empty stderr is
    // accepted. "@NOTIMAGE@" is replaced at run time by the path of a file that is not a disk
    // image.
    QTest::newRow("info of an unknown device") << "diskutil" << QStringList{"info", "disk99"} << "Could not find disk: disk99\n";
    QTest::newRow("info of an empty device") << "diskutil" << QStringList{"info", ""} << "Could not find disk: \n";
    QTest::newRow("apfs list of an unknown device") << "diskutil" << QStringList{"apfs", "list", "disk42"} << "Could not find disk: disk42\n";
    QTest::newRow("mount at a missing folder") << "diskutil" << QStringList{"mount", "readOnly", "-mountPoint", "/nonexistent/x", "disk4s2"} << "";
    QTest::newRow("attach of a missing image") << "hdiutil" << QStringList{"attach", "-nomount", "/nonexistent.dmg"} << "hdiutil: attach failed - No such file or directory\n";
    QTest::newRow("attach of a file that is no image") << "hdiutil" << QStringList{"attach", "-nomount", "@NOTIMAGE@"} << "hdiutil: attach failed - image not recognized\n";
    QTest::newRow("eject of what is not attached") << "hdiutil" << QStringList{"eject", "disk9"} << "hdiutil: eject failed - No such file or directory\n";
    QTest::newRow("SetFile of a missing file") << "SetFile" << QStringList{"-a", "C", "/nonexistent"} << "ERROR: File Not Found. (-43)  on file: /nonexistent\n";
}

void TestMacsim::errorsAsOnAMac()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QString, stderrText);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    // 2048 bytes of 'x' in the scratch folder give a file with an image suffix that attach must
    // reject as not recognized.
    const QString notImage = mac.scratch() + "/notes.dmg";
    QFile file(notImage);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2048, 'x'));
    file.close();
    arguments.replaceInStrings("@NOTIMAGE@", notImage);
    // The mount table is captured before the failing call and compared after it, so an error may
    // not leave a partial mount behind.
    const QByteArray before = mac.tool("mount").out;
    const ToolRun run = mac.tool(tool, arguments);
    // Every error row must exit non-zero and print nothing on stdout.
    QVERIFY(run.exitCode != 0);
    QVERIFY(run.out.isEmpty());
    if (stderrText.isEmpty())
        QVERIFY(!run.err.isEmpty());
    else
        QCOMPARE(QString::fromUtf8(run.err), stderrText);
    QCOMPARE(mac.tool("mount").out, before);
}

void TestMacsim::imageRoundTrip()
{
    SimulatedMac mac("apfs-drive");
    QVERIFY(mac.ready);
    const QString release = mac.scratch() + "/release";
    // The release command builds a folder holding the image under releases/, named with the
    // version.
    QCOMPARE(runTool(macsimPath(), {"release", release, "--version", "7.1.2"}).exitCode, 0);
    const QString image = release + "/releases/TAVIK_Imager_7.1.2.dmg";
    QVERIFY(QFileInfo(image).isFile());

    // mount, df and the state file are captured before attaching, so the round trip can be shown
    // to leave no trace in any of them.
    const QByteArray mountBefore = mac.tool("mount").out;
    const QByteArray dfBefore = mac.tool("df", {"-h"}).out;
    QFile stateFile(mac.root + "/.macsim/state.json");
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    const QByteArray stateBefore = stateFile.readAll();
    stateFile.close();

    const ToolRun attach = mac.tool("hdiutil", {"attach", "-readonly", "-nomount", "-noautofsck", "-noverify", "-verbose", image});
    QCOMPARE(attach.exitCode, 0);
    const QStringList lines = nonEmptyLines(QString::fromUtf8(attach.out));
    QVERIFY(lines.first().startsWith(QString::fromUtf8("Initializing\xe2\x80\xa6")));
    // The verbose progress lines come first; the last five lines are the device table: the image's
    // disk and its two partitions, then the container and its volume.
    const QStringList table = lines.mid(lines.size() - 5);
    for (const QString &row : table)
        QVERIFY2(attachRow.match(row).hasMatch(), qPrintable(row));
    // disk6 is the first free number (disk5 is the drive's container).
    QVERIFY(table.at(0).startsWith("/dev/disk6 ") && table.at(0).contains("\tGUID_partition_scheme"));
    QVERIFY(table.at(1).startsWith("/dev/disk6s1 ") && table.at(1).contains("\tEFI "));
    QVERIFY(table.at(2).startsWith("/dev/disk6s2 ") && table.at(2).contains("\tApple_APFS "));
    QVERIFY(table.at(3).startsWith("/dev/disk7 "));
    // The volume's row ends with its tab and no mount point because of -nomount.
    QVERIFY(table.at(4).startsWith("/dev/disk7s1 ") && table.at(4).endsWith("\t"));
    QCOMPARE(mac.tool("mount").out, mountBefore); // -nomount

    // The folder is created first; diskutil's mount at a folder that does not exist is one of the
    // error rows above.
    const QString mountPoint = mac.tmp() + "/mode_root_1733430000";
    QVERIFY(QDir().mkdir(mountPoint));
    const ToolRun mounted = mac.tool("diskutil", {"mount", "readOnly", "-mountPoint", mountPoint, "/dev/disk7s1"});
    QCOMPARE(mounted.exitCode, 0);
    // The device is repeated as it was typed.
    QCOMPARE(mounted.out, QByteArray("Volume TAVIK_Imager_7.1.2 on /dev/disk7s1 mounted\n"));
    for (const char *name : {"mode-a.dmg", "mode-b.dmg", "mode-c.dmg", "mode-d.dmg", "mode-m.dmg", "launcher100.sh"})
        QVERIFY2(QFileInfo(mountPoint + "/" + name).isFile(), name);
    QFile script(mountPoint + "/launcher100.sh");
    QVERIFY(script.open(QIODevice::ReadOnly));
    QVERIFY(script.readAll().contains("VERSION=\"7.1.2\""));
    // The script on the read-only mount must not be writable by its owner.
    QVERIFY(!(QFileInfo(mountPoint + "/launcher100.sh").permissions() & QFileDevice::WriteOwner));
    QVERIFY(mac.tool("mount").out.contains(("/dev/disk7s1 on " + mountPoint + " (apfs, local, nodev, nosuid, read-only").toUtf8()));
    const QString info = QString::fromUtf8(mac.tool("diskutil", {"info", mountPoint}).out);
    QCOMPARE(valueOf(info, "Protocol"), QString("Disk Image"));
    QCOMPARE(valueOf(info, "Volume Name"), QString("TAVIK_Imager_7.1.2"));
    QCOMPARE(valueOf(info, "Part of Whole"), QString("disk7"));

    const ToolRun eject = mac.tool("hdiutil", {"eject", mountPoint});
    QCOMPARE(eject.exitCode, 0);
    // Ejecting by mount point reports the image's own whole disk, disk6, not the container disk7
    // that held the mounted volume.
    QCOMPARE(eject.out, QByteArray("\"disk6\" ejected.\n"));
    QVERIFY(QFileInfo(mountPoint).isDir());
    // After eject the mount point folder stays but holds no entries, hidden ones included.
    QVERIFY(QDir(mountPoint).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QCOMPARE(mac.tool("mount").out, mountBefore);
    QCOMPARE(mac.tool("df", {"-h"}).out, dfBefore);
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    const QJsonObject before = QJsonDocument::fromJson(stateBefore).object();
    const QJsonObject after = QJsonDocument::fromJson(stateFile.readAll()).object();
    // Only the disks, volumes and partitions arrays must return to their earlier values; other
    // keys of the state may differ.
    QCOMPARE(after["disks"], before["disks"]);
    QCOMPARE(after["volumes"], before["volumes"]);
    QCOMPARE(after["partitions"], before["partitions"]);
    // The image's disk number no longer answers once it is ejected.
    QCOMPARE(mac.tool("diskutil", {"info", "disk6"}).exitCode, 1);
}

void TestMacsim::attachOptionsAfterThePath()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString release = mac.scratch() + "/release";
    // "--steps 0" is passed to the release builder; only attaching is exercised here.
    QCOMPARE(runTool(macsimPath(), {"release", release, "--version", "7.1.3", "--steps", "0"}).exitCode, 0);
    const QString image = release + "/releases/TAVIK_Imager_7.1.3.dmg";
    const QByteArray mountBefore = mac.tool("mount").out;

    // -nomount after the path still keeps the volume off line.
    const ToolRun plain = mac.tool("hdiutil", {"attach", image, "-nomount"});
    QCOMPARE(plain.exitCode, 0);
    // The last table row ending in a tab means its volume has no mount point, even though -nomount
    // came after the image path.
    QVERIFY(nonEmptyLines(QString::fromUtf8(plain.out)).last().endsWith("\t"));
    QCOMPARE(mac.tool("mount").out, mountBefore);

    // -mountpoint, given after the path, is where the volume goes.
    const QString target = mac.tmp() + "/release-root";
    const ToolRun attach = mac.tool("hdiutil", {"attach", image, "-noverify", "-mountpoint", target});
    QCOMPARE(attach.exitCode, 0);
    const QString last = nonEmptyLines(QString::fromUtf8(attach.out)).last();
    QVERIFY2(attachRow.match(last).hasMatch() && last.endsWith("\t" + target), qPrintable(last));
    QVERIFY(QFileInfo(target + "/launcher100.sh").isFile());
    QVERIFY(mac.tool("mount").out.contains((" on " + target + " (apfs, ").toUtf8()));
    // With -mountpoint given, no folder named after the volume may appear under the volumes
    // folder.
    QVERIFY(!QFileInfo::exists(mac.volumes() + "/TAVIK_Imager_7.1.3"));
}

void TestMacsim::installerRewritesTheDrive_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("hfs, success") << "hfs-drive" << 0;
    QTest::newRow("apfs, success") << "apfs-drive" << 0;
    // The release is built with this exit code, and the installer run must end with it. The
    // rewrite checks that follow apply to this row too.
    QTest::newRow("hfs, failure code") << "hfs-drive" << 252;
}

void TestMacsim::installerRewritesTheDrive()
{
    QFETCH(QString, scenario);
    QFETCH(int, exitCode);
    SimulatedMac mac(scenario);
    QVERIFY(mac.ready);
    const QString release = mac.scratch() + "/release";
    // One step with no delay per step keeps the run short; the exit code is the row's.
    QCOMPARE(runTool(macsimPath(), {"release", release, "--version", "6.0.1", "--steps", "1", "--step-ms", "0",
                                     "--exit-code", QString::number(exitCode)}).exitCode, 0);
    const ToolRun attach = mac.tool("hdiutil", {"attach", "-nomount", release + "/releases/TAVIK_Imager_6.0.1.dmg"});
    // The device is the first space-separated field of the last table row, the image's volume
    // node.
    const QString device = nonEmptyLines(QString::fromUtf8(attach.out)).last().section(' ', 0, 0);
    const QString mountPoint = mac.tmp() + "/mode_root_1";
    QDir().mkdir(mountPoint);
    QCOMPARE(mac.tool("diskutil", {"mount", "readOnly", "-mountPoint", mountPoint, device}).exitCode, 0);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    QVERIFY(QFileInfo::exists(volume + "/Field Notes/2026-11-30 survey.txt"));

    // Wrong use first: no argument, and a device node instead of a disk name.
    QCOMPARE(runTool("/bin/sh", {"launcher100.sh"}, mountPoint).exitCode, 255);
    QCOMPARE(runTool("/bin/sh", {"launcher100.sh", "/dev/disk4"}, mountPoint).exitCode, 255);
    // Run from a folder without the mode images, it refuses to start.
    QVERIFY(QFile::copy(mountPoint + "/launcher100.sh", mac.scratch() + "/launcher100.sh"));
    // Run from a copy outside the mount point, the script exits 253; the drive's data is then
    // checked to show nothing was touched.
    QCOMPARE(runTool("/bin/sh", {"launcher100.sh", "disk4"}, mac.scratch()).exitCode, 253);
    QVERIFY(QFileInfo::exists(volume + "/Field Notes/2026-11-30 survey.txt"));

    // Run from the mount point with the drive's disk name, the installer prints its step and
    // rewrites the volume. The old data is gone and the new bundle and settings are in place.
    const ToolRun install = runTool("/bin/sh", {"launcher100.sh", "disk4"}, mountPoint);
    QCOMPARE(install.exitCode, exitCode);
    QVERIFY(install.out.contains("step 1 of 1"));
    QFile plist(volume + "/TAVIK_VOQ.app/Contents/Info.plist");
    QVERIFY(plist.open(QIODevice::ReadOnly));
    QVERIFY(plist.readAll().contains("<string>6.0.1</string>"));
    QVERIFY(QFileInfo::exists(volume + "/TAVIK_VOQ_Configurations/settings.json"));
    QVERIFY(!QFileInfo::exists(volume + "/Field Notes"));
    // The calibration file under the configuration folder must not survive the rewrite.
    QVERIFY(!QFileInfo::exists(volume + "/TAVIK_VOQ_Configurations/.calibration"));
    // The image itself is untouched.
    QVERIFY(QFileInfo(mountPoint + "/mode-a.dmg").isFile());
}

// Held after a step, the installer has printed that step and no more and
// waits on the machine's installer-hold lock with the drive as it was;
// let go, it goes on to its end.
void TestMacsim::installerHeldAfterAStep()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString release = mac.scratch() + "/release";
    QCOMPARE(runTool(macsimPath(), {"release", release, "--version", "6.0.2", "--steps", "3", "--step-ms", "0"})
                 .exitCode,
             0);
    const ToolRun attach = mac.tool("hdiutil", {"attach", "-nomount", release + "/releases/TAVIK_Imager_6.0.2.dmg"});
    const QString device = nonEmptyLines(QString::fromUtf8(attach.out)).last().section(' ', 0, 0);
    const QString mountPoint = mac.tmp() + "/mode_root_1";
    QDir().mkdir(mountPoint);
    QCOMPARE(mac.tool("diskutil", {"mount", "readOnly", "-mountPoint", mountPoint, device}).exitCode, 0);
    const QString volume = mac.volumes() + "/TAVIK VOQ";

    // The hold is taken before the installer starts and is set to stop it after step 2 of 3;
    // `held` confirms the lock was acquired.
    InstallerHold hold(mac, 2);
    QVERIFY(hold.held);
    QProcess install;
    install.setWorkingDirectory(mountPoint);
    install.start("/bin/sh", {"launcher100.sh", "disk4"});
    QByteArray out;
    // Output is read until the step-2 line arrives or 30 seconds pass with no new output.
    while (!out.contains("step 2 of 3\n") && install.waitForReadyRead(30000))
        out += install.readAllStandardOutput();
    QVERIFY2(out.contains("step 2 of 3\n"), out.constData());
    // It waits on the lock: the lock tool runs, and nothing came after the step.
    const QString holdFile = mac.root + "/.macsim/installer-hold";
    // Polls until some process names the hold file, showing the installer is blocked on the lock
    // rather than merely slow.
    QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(holdFile).isEmpty(), 30000);
    out += install.readAllStandardOutput();
    // Whatever arrived while waiting must still end at the step-2 line, so nothing ran past the
    // hold.
    QVERIFY2(out.endsWith("step 2 of 3\n"), out.constData());
    QCOMPARE(install.state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(volume + "/Field Notes/2026-11-30 survey.txt"));

    // Once released, the installer must finish the third step, exit normally with 0, rewrite the
    // drive, and leave no process on the hold file.
    hold.release();
    QVERIFY(install.waitForFinished(30000));
    out += install.readAllStandardOutput();
    QCOMPARE(install.exitStatus(), QProcess::NormalExit);
    QCOMPARE(install.exitCode(), 0);
    QVERIFY2(out.contains("step 3 of 3\n") && out.endsWith("Image-Restore: done\n"), out.constData());
    QVERIFY(!QFileInfo::exists(volume + "/Field Notes"));
    QCOMPARE(processesMentioning(holdFile), QStringList());
}

void TestMacsim::plugAndVolumes()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    // Unplugging takes the drive out of the mount table and the volumes folder, and disk4 stops
    // answering.
    QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    QVERIFY(!mac.tool("mount").out.contains("TAVIK VOQ"));
    QVERIFY(!QFileInfo::exists(volume));
    QCOMPARE(mac.tool("diskutil", {"info", "disk4"}).exitCode, 1);

    // Something else takes disk4 meanwhile; the drive returns as disk5.
    QCOMPARE(mac.tool("macsim", {"attach-volume", "Camera Card", "msdos"}).exitCode, 0);
    QVERIFY(mac.tool("mount").out.contains(("/dev/disk4s2 on " + mac.volumes() + "/Camera Card (msdos, ").toUtf8()));
    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
    QVERIFY(mac.tool("mount").out.contains(("/dev/disk5s2 on " + volume + " (hfs, ").toUtf8()));
    QVERIFY(QFileInfo::exists(volume + "/Field Notes/2026-11-30 survey.txt"));
    QCOMPARE(valueOf(QString::fromUtf8(mac.tool("diskutil", {"info", volume}).out), "Part of Whole"), QString("disk5"));

    QCOMPARE(mac.tool("macsim", {"detach-volume", "Camera Card"}).exitCode, 0);
    QVERIFY(!mac.tool("mount").out.contains("Camera Card"));
    // Detaching the internal system volume is refused with 1; plug with no drive unplugged also
    // exits 1.
    QCOMPARE(mac.tool("macsim", {"detach-volume", "Macintosh HD"}).exitCode, 1);
    QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 1);
}

// A tool killed while it held the machine, and left unreaped by its
// parent (as an orphan is where nothing reaps), holds nothing: the next
// tool answers at once. The lock file still names the dead holder, in
// the form a lock file of process number, name and host takes.
void TestMacsim::aDeadHolderHoldsNothing()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QByteArray lockPath = QFile::encodeName(mac.root + "/.macsim/lock");
    // The pipe lets the parent know the child holds the lock before killing it. Without it the
    // kill could land before the lock was taken.
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t holder = ::fork();
    QVERIFY(holder >= 0);
    if (holder == 0) {
        // In the forked child only raw system calls and _exit are used, so the copied test process
        // never runs its own teardown or flushes its buffers.
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        // The lock file is emptied and then given the child's process number, "mount" and
        // "localhost" on three lines.
        const QByteArray named = QByteArray::number(qint64(::getpid())) + "\nmount\nlocalhost\n";
        if (::ftruncate(fd, 0) != 0 || ::write(fd, named.constData(), size_t(named.size())) < 0
            || ::write(ready[1], "x", 1) != 1)
            ::_exit(1);
        // The child only waits for signals until SIGKILL ends it.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    // The parent closed its write end first, so if the child exits without signalling, read
    // returns 0 instead of blocking for ever.
    const bool holding = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    ::kill(holder, SIGKILL);
    // Dead, and not reaped until the tool has answered.
    QProcess mount;
    // The child is killed but not yet reaped, so it stays a zombie: its process number still
    // exists while its descriptors, and with them its flock, are gone. mount must answer in that
    // state.
    mount.start(mac.root + "/bin/mount", QStringList());
    const bool answered = mount.waitForFinished(30000);
    // The probe is killed if it timed out, so that the child can then be reaped before any check
    // runs.
    if (!answered)
        mount.kill();
    int status = 0;
    ::waitpid(holder, &status, 0);
    QVERIFY(holding);
    QVERIFY2(answered, "mount waited on a lock its dead holder could not let go");
    QCOMPARE(mount.exitCode(), 0);
    QVERIFY(mount.readAllStandardOutput().contains("TAVIK VOQ"));
}

// "diskutil eject" of a whole disk unmounts its volumes and takes it out
// of the lists, as on a Mac; internal disks and unknown names are refused.
void TestMacsim::diskutilEject_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    // The message is looked for in stdout and stderr together.
    QTest::newRow("the drive's whole disk") << "/dev/disk4" << 0 << "Disk /dev/disk4 ejected";
    // Naming a partition ejects its whole disk and prints the whole disk's node.
    QTest::newRow("a part of it: its whole disk") << "disk4s2" << 0 << "Disk /dev/disk4 ejected";
    QTest::newRow("the internal disk") << "disk0" << 1 << "the disk is internal and cannot be ejected";
    QTest::newRow("no such disk") << "disk9" << 1 << "Unable to find disk for disk9";
}

void TestMacsim::diskutilEject()
{
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QString, said);
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    const ToolRun ejected = mac.tool("diskutil", {"eject", target});
    QCOMPARE(ejected.exitCode, status);
    QVERIFY2((ejected.out + ejected.err).contains(said.toUtf8()), (ejected.out + ejected.err).constData());
    // The drive's volume stays mounted exactly when eject was refused. disk4 stops answering only
    // after a successful eject; for the disk9 row it is still there.
    QCOMPARE(mac.tool("mount").out.contains("TAVIK VOQ"), status != 0);
    QCOMPARE(mac.tool("diskutil", {"info", "disk4"}).exitCode, status == 0 ? 1 : 0);
    if (status == 0) {
        QVERIFY(!QFileInfo::exists(volume));
        // Plugged in again, the drive comes back with its data.
        QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
        QVERIFY(QFileInfo::exists(volume + "/Field Notes/2026-11-30 survey.txt"));
    }
}

// Each drive plugged in is a drive of its own: its media, size and UUIDs;
// a rewritten drive has new volumes on the same disk.
void TestMacsim::drivesHaveTheirOwnIdentity()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    const QString firstVolume = QString::fromUtf8(mac.tool("diskutil", {"info", volume}).out);
    QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
    // A different drive with the same volume name takes disk4 and brings its own media name, size,
    // operator data and a new volume UUID.
    QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Other SSD", "--size",
                                 "128000000000", "--operator-data", "South field 2"})
                 .exitCode,
             0);
    const QString secondVolume = QString::fromUtf8(mac.tool("diskutil", {"info", volume}).out);
    const QString secondDisk = QString::fromUtf8(mac.tool("diskutil", {"info", "disk4"}).out);
    QCOMPARE(valueOf(secondVolume, "Part of Whole"), QString("disk4"));
    QCOMPARE(valueOf(secondDisk, "Device / Media Name"), QString("Other SSD"));
    QVERIFY2(valueOf(secondDisk, "Disk Size").contains("(128000000000 Bytes)"), qPrintable(secondDisk));
    QVERIFY(!valueOf(secondVolume, "Volume UUID").isEmpty());
    QVERIFY(valueOf(secondVolume, "Volume UUID") != valueOf(firstVolume, "Volume UUID"));
    // The operator data given to attach-volume ends up as the "site" value in the drive's settings
    // file.
    QVERIFY(readAll(volume + "/TAVIK_VOQ_Configurations/settings.json").contains("\"site\": \"South field 2\""));
    QVERIFY(QFileInfo::exists(volume + "/Field Notes/2026-11-30 survey.txt"));

    // Rewriting the drive replaces both UUIDs but keeps the disk's media name.
    QCOMPARE(mac.tool("macsim", {"rewrite-drive", "disk4", "--version", "5.0.0"}).exitCode, 0);
    const QString rewritten = QString::fromUtf8(mac.tool("diskutil", {"info", volume}).out);
    QVERIFY(valueOf(rewritten, "Volume UUID") != valueOf(secondVolume, "Volume UUID"));
    QVERIFY(valueOf(rewritten, "Disk / Partition UUID") != valueOf(secondVolume, "Disk / Partition UUID"));
    QCOMPARE(valueOf(QString::fromUtf8(mac.tool("diskutil", {"info", "disk4"}).out), "Device / Media Name"),
             QString("Other SSD"));

    // A size of 12 bytes is refused with exit code 2.
    QCOMPARE(mac.tool("macsim", {"attach-volume", "Card", "--size", "12"}).exitCode, 2);
}

void TestMacsim::customIconAttribute()
{
    SimulatedMac mac("hfs-drive");
    QVERIFY(mac.ready);
    const QString volume = mac.volumes() + "/TAVIK VOQ";
    // SetFile -a C on the volume must set that volume's customIcon flag and add its path to
    // customIconPaths in the state file.
    QCOMPARE(mac.tool("SetFile", {"-a", "C", volume}).exitCode, 0);
    QFile stateFile(mac.root + "/.macsim/state.json");
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    const QJsonObject state = QJsonDocument::fromJson(stateFile.readAll()).object();
    bool marked = false;
    // The flag counts if any volume entry named "TAVIK VOQ" carries it.
    for (const QJsonValue &v : state["volumes"].toArray())
        marked = marked || (v.toObject()["name"].toString() == "TAVIK VOQ" && v.toObject()["customIcon"].toBool());
    QVERIFY(marked);
    QVERIFY(state["customIconPaths"].toArray().contains(QJsonValue(volume)));
}

void TestMacsim::releaseServer()
{
    QTemporaryDir dir;
    const QString release = dir.path() + "/release";
    // A large image: its payload is sparse on disk but served in full.
    const qint64 payload = 256LL * 1024 * 1024;
    QCOMPARE(runTool(macsimPath(), {"release", release, "--version", "9.0.0", "--size", QString::number(payload)}).exitCode, 0);
    const QString state = dir.path() + "/server";
    const ToolRun start = runTool(releaseServerPath(), {"start", release, state});
    QCOMPARE(start.exitCode, 0);
    const QString root = QString::fromUtf8(start.out).trimmed();
    QVERIFY2(QRegularExpression("^http://127\\.0\\.0\\.1:\\d+$").match(root).hasMatch(), qPrintable(root));

    QNetworkAccessManager manager;
    int status = 0;
    const QJsonObject manifest = QJsonDocument::fromJson(fetch(manager, root + "/downloads.json", &status)).object();
    QCOMPARE(status, 200);
    QCOMPARE(manifest["base_url"].toString(), root);
    QCOMPARE(manifest["base_url-dev"].toString(), root);
    const QJsonObject entry = manifest["updaters-universal"].toObject()["tavik_imager"].toObject();
    QCOMPARE(entry["url"].toString(), QString("/releases/TAVIK_Imager_9.0.0.dmg"));
    const QByteArray image = fetch(manager, root + entry["url"].toString(), &status);
    QCOMPARE(status, 200);
    QVERIFY(image.size() > payload);
    QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()),
             entry["hash-sha256"].toString());
    const QJsonObject dev = manifest["updaters-universal"].toObject()["tavik_imager-dev"].toObject();
    // Only the status of the dev entry's download is checked; its body is thrown away.
    fetch(manager, root + dev["url"].toString(), &status);
    QCOMPARE(status, 200);
    fetch(manager, root + "/releases/missing.dmg", &status);
    QCOMPARE(status, 404);

    // The list is signed as a publisher signs it: its sequence, expiry and channels.
    QCOMPARE(manifest["sequence"].toDouble(), 1.0);
    // A freshly started server's list must be valid for more than 29 more days and carry sequence
    // 1.
    QVERIFY(QDateTime::fromString(manifest["valid_until"].toString(), Qt::ISODate) > QDateTime::currentDateTimeUtc().addDays(29));
    QCOMPARE(entry["channel"].toString(), QString("stable"));
    QCOMPARE(dev["channel"].toString(), QString("testing"));

    // The server process is found by its state path before stop and must be gone after it.
    QVERIFY(!processesMentioning(state).isEmpty());
    QCOMPARE(runTool(releaseServerPath(), {"stop", state}).exitCode, 0);
    QCOMPARE(processesMentioning(state), QStringList());

    // Started again to serve an old, expired list: re-signed with the sequence and expiry asked.
    qputenv("RELEASE_SERVER_SEQUENCE", "4");
    qputenv("RELEASE_SERVER_VALID_DAYS", "-2");
    const ToolRun stale = runTool(releaseServerPath(), {"start", release, state});
    qunsetenv("RELEASE_SERVER_SEQUENCE");
    qunsetenv("RELEASE_SERVER_VALID_DAYS");
    QCOMPARE(stale.exitCode, 0);
    const QByteArray staleList = fetch(manager, QString::fromUtf8(stale.out).trimmed() + "/downloads.json", &status);
    const QJsonObject old = QJsonDocument::fromJson(staleList).object();
    QCOMPARE(old["sequence"].toDouble(), 4.0);
    // With -2 valid days the list must have expired more than a day ago, and it must carry the
    // sequence 4 that was asked for.
    QVERIFY(QDateTime::fromString(old["valid_until"].toString(), Qt::ISODate) < QDateTime::currentDateTimeUtc().addDays(-1));
    QFile signature(release + "/downloads.json.sig");
    QVERIFY(signature.open(QIODevice::ReadOnly));
    QFile publicKey(QStringLiteral(TAVIK_SOURCE_DIR "/sim/test-keys/publisher.pub"));
    QVERIFY(publicKey.open(QIODevice::ReadOnly));
    // The signature file in the release folder is checked against the exact bytes served for the
    // stale list, using the test publisher key; an empty result means the list verifies.
    QCOMPARE(manifest_signature::problem(staleList, signature.readAll(), publicKey.readAll()), QString());
    QCOMPARE(runTool(releaseServerPath(), {"stop", state}).exitCode, 0);
    // After the second stop, nothing may accept a connection on the first server's port within 2
    // seconds.
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", quint16(QUrl(root).port()));
    QVERIFY(!socket.waitForConnected(2000));
}

// system_profiler's USB report reads back through the updater's reader
// with the serial given to attach-volume. Up to macOS 15 it links each
// drive to its disk; the macOS 26 form names no disk, so there the reader
// lists the serial but links it to no disk.
void TestMacsim::usbReportReadsBack_data()
{
    QTest::addColumn<int>("macos");
    QTest::addColumn<QString>("dataType");
    QTest::newRow("macOS 12") << 12 << "SPUSBDataType";
    QTest::newRow("macOS 15") << 15 << "SPUSBDataType";
    QTest::newRow("macOS 26") << 26 << "SPUSBHostDataType";
}

void TestMacsim::usbReportReadsBack()
{
    QFETCH(int, macos);
    QFETCH(QString, dataType);
    SimulatedMac mac("hfs-drive", macos);
    QVERIFY(mac.ready);
    // The scenario's drive on disk4, its twin on disk5, a stick that prints no serial on disk6.
    const QString serial = "4C530001230915112492";
    // A second drive with the same volume name goes to disk5 with a fixed serial and location. The
    // msdos stick is given an empty serial so that it prints none.
    QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "--media", "Extreme SSD", "--size", "64000000000",
                                 "--serial", serial, "--location", "0x01400000"}).exitCode, 0);
    QCOMPARE(mac.tool("macsim", {"attach-volume", "Stick", "msdos", "--serial", ""}).exitCode, 0);
    // Both USB data types are requested every time; each era answers under its own key, which is
    // checked next.
    auto report = [&mac] {
        return QString::fromUtf8(mac.tool("system_profiler", {"-json", "SPUSBDataType", "SPUSBHostDataType"}).out);
    };
    const QString first = report();
    QVERIFY2(first.contains("\"" + dataType + "\" : [\n    {"), qPrintable(first));
    bool ok = false;
    // The reader must parse the report (`ok`) and find exactly the three USB devices; the internal
    // disk is not among them.
    const QList<drive_serials::UsbDevice> devices = drive_serials::usbDevices(first, &ok);
    QVERIFY(ok);
    QStringList serials;
    for (const drive_serials::UsbDevice &device : devices) {
        serials << device.serial;
        if (device.serial == serial)
            QCOMPARE(device.location, QString("0x01400000"));
    }
    QCOMPARE(devices.size(), 3); // the internal disk is no USB device
    QVERIFY2(serials.contains(serial), qPrintable(serials.join(", ")));
    // A second report must be identical, so generated serials are kept in the machine's state
    // rather than made anew on each call.
    QCOMPARE(report(), first); // generated serials stay

    const drive_serials::Lookup twin = drive_serials::lookUpDisk(first, "disk5");
    if (macos >= 26) {
        // On macOS 26 the lookup gives no id and the stated reason, and the rest of the test is
        // skipped.
        QVERIFY(!twin.id);
        QCOMPARE(twin.reason, QString("the USB report of this macOS links no device to a disk"));
        return;
    }
    QVERIFY2(twin.id, qPrintable(twin.reason));
    QCOMPARE(twin.id->serial, serial);
    QCOMPARE(twin.id->location, QString("0x01400000"));
    QCOMPARE(twin.id->product, QString("Extreme SSD"));
    // The scenario's own drive shares the twin's product name but has a different, generated
    // serial; that serial is reused at the end.
    const std::optional<drive_serials::HardwareId> drive = drive_serials::hardwareIdOfDisk(first, "disk4");
    QVERIFY(drive);
    QCOMPARE(drive->product, twin.id->product);
    QVERIFY(drive->serial != serial);
    // The stick's lookup reason names its product and disk; disk0 has no hardware id because it is
    // not on USB.
    QCOMPARE(drive_serials::lookUpDisk(first, "disk6").reason, QString("\"Generic USB Flash Disk\" (disk6) prints no serial number"));
    QVERIFY(!drive_serials::hardwareIdOfDisk(first, "disk0"));

    // Unplugged and plugged in again, the drive keeps its serial under its new number.
    QCOMPARE(mac.tool("macsim", {"unplug", "disk5"}).exitCode, 0);
    QVERIFY(!drive_serials::hardwareIdOfDisk(report(), "disk5"));
    // The last word of plug's output is the disk name the drive came back under; the id read there
    // must equal the one it had as disk5.
    const QString plugged = QString::fromUtf8(mac.tool("macsim", {"plug"}).out).trimmed().section(' ', -1);
    const std::optional<drive_serials::HardwareId> back = drive_serials::hardwareIdOfDisk(report(), plugged);
    QVERIFY2(back, qPrintable(plugged));
    QCOMPARE(*back, *twin.id);

    // A machine laid out before drives had serial numbers gives each the one made from its UUID.
    QFile stateFile(mac.root + "/.macsim/state.json");
    // The state file is rewritten without its "usb" key, as a machine laid out before serials were
    // stored would be.
    QVERIFY(stateFile.open(QIODevice::ReadWrite));
    QJsonObject state = QJsonDocument::fromJson(stateFile.readAll()).object();
    QVERIFY(state.contains("usb"));
    state.remove("usb");
    stateFile.resize(0);
    stateFile.write(QJsonDocument(state).toJson());
    stateFile.close();
    const std::optional<drive_serials::HardwareId> older = drive_serials::hardwareIdOfDisk(report(), "disk4");
    QVERIFY(older);
    // The serial computed from the UUID must equal the one reported earlier for disk4, so older
    // and newer machines agree on the drive.
    QCOMPARE(older->serial, drive->serial);
}

// The test runs without a GUI application object; the core application it creates is still needed
// for the network manager's event loop in fetch.
QTEST_GUILESS_MAIN(TestMacsim)
#include "tst_macsim.moc"
