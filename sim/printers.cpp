#include "sim/printers.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>

namespace macsim {

namespace {

const char kApfsPartitionType[] = "41504653-0000-11AA-AA11-00306543ECAC";
const char kApfsContainerContent[] = "EF57347C-0000-11AA-AA11-00306543ECAC";

struct Row
{
    QString label; // empty: a blank line
    QString value;
};

QString infoBlock(const QList<Row> &rows)
{
    QString text;
    for (const Row &row : rows) {
        if (row.label.isEmpty()) {
            text += QLatin1Char('\n');
            continue;
        }
        // Three blanks, the label with its colon padded to 27 columns, the value.
        text += QStringLiteral("   ") + (row.label + QLatin1Char(':')).leftJustified(27) + row.value
                + QLatin1Char('\n');
    }
    return text;
}

QString bytesLine(qint64 bytes)
{
    return QStringLiteral("%1 (%2 Bytes) (exactly %3 512-Byte-Units)")
        .arg(diskutilDecimalSize(bytes))
        .arg(bytes)
        .arg(bytes / 512);
}

// A share of the volume, as the used and free lines end: "(0.1%)".
QString bytesLine(qint64 bytes, qint64 whole)
{
    const double share = whole > 0 ? 100.0 * double(bytes) / double(whole) : 0.0;
    return bytesLine(bytes) + QStringLiteral(" (%1%)").arg(QString::number(share, 'f', 1));
}

// "disk3s1s1": a snapshot of the volume disk3s1.
bool isSnapshot(const QString &device)
{
    static const QRegularExpression form(QStringLiteral("\\Adisk[0-9]+s[0-9]+s[0-9]+\\z"));
    return form.match(device).hasMatch();
}

bool hasInodeCount(const QString &fs)
{
    return fs != QLatin1String("msdos") && fs != QLatin1String("exfat");
}

// What the container's volumes leave free; every volume of it reports this.
qint64 containerFree(const Machine &m, const QString &containerId, qint64 containerSize)
{
    qint64 inUse = 0;
    for (const Volume &v : m.volumes)
        if (wholeDiskOf(v.device) == containerId && !isSnapshot(v.device))
            inUse += v.used;
    return std::max<qint64>(0, containerSize - inUse);
}

QString fsPersonality(const QString &fs)
{
    if (fs == QLatin1String("hfs"))
        return QStringLiteral("Journaled HFS+");
    if (fs == QLatin1String("apfs"))
        return QStringLiteral("APFS");
    if (fs == QLatin1String("msdos"))
        return QStringLiteral("MS-DOS FAT32");
    if (fs == QLatin1String("exfat"))
        return QStringLiteral("ExFAT");
    return fs;
}

QString fsUserVisible(const QString &fs)
{
    if (fs == QLatin1String("hfs"))
        return QStringLiteral("Mac OS Extended (Journaled)");
    if (fs == QLatin1String("msdos"))
        return QStringLiteral("MS-DOS (FAT32)");
    return fsPersonality(fs);
}

const Disk *physicalDiskOf(Machine &m, const QString &diskId)
{
    Disk *d = m.disk(diskId);
    if (d && d->kind == QLatin1String("synthesized"))
        return m.disk(wholeDiskOf(d->physicalStore));
    return d;
}

void addMediaRows(QList<Row> &rows, const Disk &media)
{
    rows << Row{"Media Type", "Generic"} << Row{"Protocol", media.protocol}
         << Row{"SMART Status", media.internal ? "Verified" : "Not Supported"};
}

void addLocationRows(QList<Row> &rows, const Disk &media)
{
    rows << Row{} << Row{"Device Location", media.internal ? "Internal" : "External"};
    // USB drives answer "Fixed", as the real samples do; disk images can be ejected.
    if (media.kind == QLatin1String("image"))
        rows << Row{"Removable Media", "Removable"} << Row{"Media Removal", "Software-Activated"};
    else
        rows << Row{"Removable Media", "Fixed"};
    rows << Row{} << Row{"Solid State", media.internal ? "Yes" : "Info not available"};
}

QString volumeInfo(Machine &m, const Volume &v)
{
    const QString whole = wholeDiskOf(v.device);
    const Disk *container = m.disk(whole);
    const Disk *media = physicalDiskOf(m, whole);
    const bool apfs = v.fs == QLatin1String("apfs");
    const bool snapshot = apfs && isSnapshot(v.device);
    QList<Row> rows;
    rows << Row{"Device Identifier", v.device} << Row{"Device Node", "/dev/" + v.device} << Row{"Whole", "No"}
         << Row{"Part of Whole", whole} << Row{} << Row{"Volume Name", v.name}
         << Row{"Mounted", v.mountPoint.isEmpty() ? "No" : "Yes"};
    if (!v.mountPoint.isEmpty())
        rows << Row{"Mount Point", v.mountPoint};
    rows << Row{};
    const Partition *p = m.partition(v.device);
    rows << Row{"Partition Type", apfs ? QString(kApfsPartitionType) : (p ? p->type : QString("Apple_HFS"))}
         << Row{"File System Personality", fsPersonality(v.fs)} << Row{"Type (Bundle)", v.fs}
         << Row{"Name (User Visible)", fsUserVisible(v.fs)};
    if (v.fs == QLatin1String("hfs"))
        rows << Row{"Journal", "Journal size 8192 KB at offset 0x1c000"};
    rows << Row{"Owners", v.system ? "Enabled" : "Disabled"} << Row{};
    rows << Row{"OS Can Be Installed", v.role == QLatin1String("Data") ? "Yes" : "No"};
    if (media)
        addMediaRows(rows, *media);
    // An APFS volume is its own partition; any other volume lies on one with a UUID of its own.
    rows << Row{"Volume UUID", v.uuid} << Row{"Disk / Partition UUID", apfs || !p ? v.uuid : p->uuid} << Row{};
    const qint64 diskSize = apfs && container ? container->size : v.size;
    rows << Row{"Disk Size", bytesLine(diskSize)} << Row{"Device Block Size", "4096 Bytes"} << Row{};
    if (apfs && container) {
        if (m.current())
            rows << Row{"Volume Used Space", bytesLine(v.used)};
        rows << Row{"Container Total Space", bytesLine(container->size)}
             << Row{"Container Free Space", bytesLine(containerFree(m, whole, container->size))};
    } else {
        const qint64 free = std::max<qint64>(0, v.size - v.used);
        rows << Row{"Volume Total Space", bytesLine(v.size)} << Row{"Volume Used Space", bytesLine(v.used, v.size)}
             << Row{"Volume Free Space", bytesLine(free, v.size)};
    }
    rows << Row{"Allocation Block Size", "4096 Bytes"} << Row{};
    rows << Row{"Media OS Use Only", "No"}
         << Row{"Media Read-Only", (media && media->kind == "image") || snapshot ? "Yes" : "No"}
         << Row{"Volume Read-Only", v.mountPoint.isEmpty() ? "Not applicable (not mounted)"
                                     : v.readOnly ? "Yes (read-only mount flag set)" : "No"};
    if (media)
        addLocationRows(rows, *media);
    if (apfs && container) {
        rows << Row{};
        QString text = infoBlock(rows);
        QList<Row> apfsRows;
        if (snapshot) {
            text += QStringLiteral("   This disk is an APFS Volume Snapshot.  APFS Information:\n");
            apfsRows << Row{"APFS Snapshot Name", "com.apple.os.update-" + QString(v.uuid).remove('-')}
                     << Row{"APFS Snapshot UUID", v.uuid};
        } else {
            text += QStringLiteral("   This disk is an APFS Volume.  APFS Information:\n");
        }
        apfsRows << Row{"APFS Container", whole} << Row{"APFS Physical Store", container->physicalStore}
                 << Row{"Fusion Drive", "No"} << Row{"Encrypted", "No"} << Row{"FileVault", "No"}
                 << Row{"Sealed", v.sealed ? "Yes" : "No"} << Row{"Locked", "No"};
        text += infoBlock(apfsRows);
        return text;
    }
    return infoBlock(rows);
}

QString wholeDiskInfo(Machine &m, const Disk &d)
{
    const bool synthesized = d.kind == QLatin1String("synthesized");
    const Disk *media = physicalDiskOf(m, d.id);
    QList<Row> rows;
    rows << Row{"Device Identifier", d.id} << Row{"Device Node", "/dev/" + d.id} << Row{"Whole", "Yes"}
         << Row{"Part of Whole", d.id} << Row{"Device / Media Name", d.mediaName} << Row{}
         << Row{"Volume Name", "Not applicable (no file system)"}
         << Row{"Mounted", "Not applicable (no file system)"} << Row{"File System", "None"} << Row{}
         << Row{"Content (IOContent)", synthesized ? QString(kApfsContainerContent) : d.scheme}
         << Row{"OS Can Be Installed", "No"};
    if (media)
        addMediaRows(rows, *media);
    rows << Row{} << Row{"Disk Size", bytesLine(d.size)} << Row{"Device Block Size", "512 Bytes"} << Row{}
         << Row{"Media OS Use Only", "No"} << Row{"Media Read-Only", d.kind == "image" ? "Yes" : "No"}
         << Row{"Volume Read-Only", "Not applicable (no file system)"};
    if (media)
        addLocationRows(rows, *media);
    rows << Row{"Virtual", synthesized || d.kind == "image" ? "Yes" : "No"};
    if (synthesized) {
        rows << Row{};
        QString text = infoBlock(rows);
        text += QStringLiteral("   This disk is an APFS Container.  APFS Information:\n");
        text += infoBlock({Row{"APFS Physical Store", d.physicalStore}, Row{"Fusion Drive", "No"}});
        return text;
    }
    return infoBlock(rows);
}

QString partitionInfo(Machine &m, const Partition &p)
{
    const Disk *media = m.disk(p.disk);
    QList<Row> rows;
    rows << Row{"Device Identifier", p.id} << Row{"Device Node", "/dev/" + p.id} << Row{"Whole", "No"}
         << Row{"Part of Whole", p.disk} << Row{};
    const bool noFileSystem = p.type == QLatin1String("Apple_APFS");
    if (noFileSystem) {
        rows << Row{"Volume Name", "Not applicable (no file system)"}
             << Row{"Mounted", "Not applicable (no file system)"} << Row{"File System", "None"};
    } else {
        rows << Row{"Volume Name", p.name} << Row{"Mounted", "No"};
    }
    rows << Row{} << Row{"Partition Type", p.type} << Row{"OS Can Be Installed", "No"};
    if (media)
        addMediaRows(rows, *media);
    rows << Row{"Disk / Partition UUID", p.uuid} << Row{} << Row{"Disk Size", bytesLine(p.size)}
         << Row{"Device Block Size", "512 Bytes"} << Row{} << Row{"Media OS Use Only", "No"}
         << Row{"Media Read-Only", "No"} << Row{"Volume Read-Only", "Not applicable (not mounted)"};
    if (media)
        addLocationRows(rows, *media);
    return infoBlock(rows);
}

QString mountLine(const Volume &v)
{
    return QStringLiteral("/dev/%1 on %2 (%3, %4)").arg(v.device, v.mountPoint, v.fs, v.options);
}

struct DfRow
{
    QString filesystem;
    qint64 size = 0;
    qint64 used = 0;
    qint64 avail = 0;
    qint64 iused = 0;
    qint64 ifree = 0;
    QString mountedOn;
};

// The number of files a file system can hold: HFS+ a fixed 2^32 - 17; APFS
// as many as its free space allows; FAT and exFAT do not say.
DfRow dfRowOf(const Machine &m, const Volume &v)
{
    DfRow row;
    row.filesystem = QStringLiteral("/dev/") + v.device;
    row.used = v.used;
    row.mountedOn = v.mountPoint;
    const Disk *container = m.disk(wholeDiskOf(v.device));
    if (v.fs == QLatin1String("apfs") && container) {
        // The volumes of a container share its space.
        row.size = container->size;
        row.avail = containerFree(m, container->id, container->size);
    } else {
        row.size = v.size;
        row.avail = std::max<qint64>(0, v.size - v.used);
    }
    if (!hasInodeCount(v.fs))
        return row;
    row.iused = std::max<qint64>(1, v.used / 32768);
    if (v.fs == QLatin1String("hfs"))
        row.ifree = Q_INT64_C(4294967279) - row.iused;
    else
        row.ifree = row.avail / 100;
    return row;
}

QString percent(qint64 part, qint64 whole, int width)
{
    const double value = whole == 0 ? 100.0 : 100.0 * double(part) / double(whole);
    return QString::number(value, 'f', 0).rightJustified(width) + QLatin1Char('%');
}

// Current df: "426k", "2.4G", "698" (powers of 1000, one decimal below ten).
QString shortCount(qint64 count)
{
    static const char *const units[] = {"", "k", "M", "G", "T", "P"};
    double value = double(count);
    int unit = 0;
    while (value >= 999.5 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    if (unit == 0)
        return QString::number(count);
    return (value < 9.95 ? QString::number(value, 'f', 1) : QString::number(value, 'f', 0)) + QLatin1String(units[unit]);
}

QString olderDf(const QList<DfRow> &rows)
{
    int nameWidth = int(qstrlen("Filesystem"));
    int iusedWidth = int(qstrlen("  iused"));
    int ifreeWidth = int(qstrlen("ifree"));
    for (const DfRow &row : rows) {
        nameWidth = std::max(nameWidth, int(row.filesystem.size()));
        iusedWidth = std::max(iusedWidth, int(QString::number(row.iused).size()));
        ifreeWidth = std::max(ifreeWidth, int(QString::number(row.ifree).size()));
    }
    QString text;
    QTextStream out(&text);
    out << QStringLiteral("Filesystem").leftJustified(nameWidth) << ' ' << QStringLiteral("Size").rightJustified(6)
        << ' ' << QStringLiteral("Used").rightJustified(6) << ' ' << QStringLiteral("Avail").rightJustified(6)
        << " Capacity " << QStringLiteral("iused").rightJustified(iusedWidth - 2) << ' '
        << QStringLiteral("ifree").rightJustified(ifreeWidth) << " %iused  Mounted on\n";
    for (const DfRow &row : rows) {
        out << row.filesystem.leftJustified(nameWidth) << ' ' << dfHumanSize(row.size).rightJustified(6) << ' '
            << dfHumanSize(row.used).rightJustified(6) << ' ' << dfHumanSize(row.avail).rightJustified(6) << ' '
            << percent(row.used, row.used + row.avail, 5) << ' '
            << QString::number(row.iused).rightJustified(iusedWidth) << ' '
            << QString::number(row.ifree).rightJustified(ifreeWidth) << ' '
            << percent(row.iused, row.iused + row.ifree, 4) << "   " << row.mountedOn << '\n';
    }
    out.flush();
    return text;
}

// macOS 13 and later: wider size columns, short inode counts, and "-" under
// %iused where the file system keeps no count.
QString currentDf(const QList<DfRow> &rows)
{
    int nameWidth = int(qstrlen("Filesystem"));
    int iusedWidth = 7;
    int ifreeWidth = 5;
    for (const DfRow &row : rows) {
        nameWidth = std::max(nameWidth, int(row.filesystem.size()));
        iusedWidth = std::max(iusedWidth, int(shortCount(row.iused).size()));
        ifreeWidth = std::max(ifreeWidth, int(shortCount(row.ifree).size()));
    }
    QString text;
    QTextStream out(&text);
    out << QStringLiteral("Filesystem").leftJustified(nameWidth) << ' ' << QStringLiteral("Size").rightJustified(7)
        << ' ' << QStringLiteral("Used").rightJustified(7) << ' ' << QStringLiteral("Avail").rightJustified(7)
        << " Capacity " << QStringLiteral("iused").rightJustified(iusedWidth - 2) << ' '
        << QStringLiteral("ifree").rightJustified(ifreeWidth) << " %iused  Mounted on\n";
    for (const DfRow &row : rows) {
        const qint64 inodes = row.iused + row.ifree;
        out << row.filesystem.leftJustified(nameWidth) << ' ' << dfHumanSize(row.size).rightJustified(7) << ' '
            << dfHumanSize(row.used).rightJustified(7) << ' ' << dfHumanSize(row.avail).rightJustified(7) << ' '
            << percent(row.used, row.used + row.avail, 5) << ' ' << shortCount(row.iused).rightJustified(iusedWidth)
            << ' ' << shortCount(row.ifree).rightJustified(ifreeWidth) << ' '
            << (inodes == 0 ? QStringLiteral("-").rightJustified(5) : percent(row.iused, inodes, 4)) << "   "
            << row.mountedOn << '\n';
    }
    out.flush();
    return text;
}

// Where the system's own volumes appear in mount and df, after the start-up
// volume and devfs.
const char *const kSystemMountPoints[] = {"/System/Volumes/VM",         "/System/Volumes/Preboot",
                                          "/System/Volumes/Update",     "/System/Volumes/xarts",
                                          "/System/Volumes/iSCPreboot", "/System/Volumes/Hardware",
                                          "/System/Volumes/Data"};

// The mounted volumes in the order a Mac lists them: the start-up volume,
// the system volumes, then the rest in the order they were mounted.
QList<Volume> mountedInOrder(const Machine &m, QList<Volume> *rest)
{
    QList<Volume> head;
    for (const Volume &v : m.volumes)
        if (v.system && v.mountPoint == QLatin1String("/"))
            head << v;
    for (const char *point : kSystemMountPoints)
        for (const Volume &v : m.volumes)
            if (v.system && v.mountPoint == QLatin1String(point))
                head << v;
    QStringList listed;
    for (const Volume &v : head)
        listed << v.device;
    for (const Volume &v : m.volumes)
        if (!v.mountPoint.isEmpty() && !listed.contains(v.device))
            *rest << v;
    return head;
}

} // namespace

QString dfHumanSize(qint64 bytes)
{
    static const char *const units[] = {"B", "K", "M", "G", "T", "P"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 999.5 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    const QString number = (unit > 0 && value < 9.95) ? QString::number(value, 'f', 1)
                                                      : QString::number(value, 'f', 0);
    return number + QLatin1String(units[unit]) + QLatin1Char('i');
}

QString diskutilDecimalSize(qint64 bytes)
{
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1000.0 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    if (unit == 0)
        return QStringLiteral("%1 B").arg(bytes);
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatMount(const Machine &m)
{
    QList<Volume> rest;
    const QList<Volume> head = mountedInOrder(m, &rest);
    QStringList lines;
    for (const Volume &v : head) {
        lines << mountLine(v);
        if (v.mountPoint == QLatin1String("/"))
            lines << QStringLiteral("devfs on /dev (devfs, local, nobrowse)");
        if (v.mountPoint == QLatin1String("/System/Volumes/Data"))
            lines << QStringLiteral("map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)");
    }
    if (head.isEmpty())
        lines << QStringLiteral("devfs on /dev (devfs, local, nobrowse)");
    for (const Volume &v : rest)
        lines << mountLine(v);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString formatDf(const Machine &m)
{
    QList<Volume> rest;
    const QList<Volume> head = mountedInOrder(m, &rest);
    const DfRow devfs{QStringLiteral("devfs"), 207 * 1024, 207 * 1024, 0, 716, 0, QStringLiteral("/dev")};
    QList<DfRow> rows;
    for (const Volume &v : head) {
        rows << dfRowOf(m, v);
        if (v.mountPoint == QLatin1String("/"))
            rows << devfs;
        if (v.mountPoint == QLatin1String("/System/Volumes/Data"))
            rows << DfRow{QStringLiteral("map auto_home"), 0, 0, 0, 0, 0, QStringLiteral("/System/Volumes/Data/home")};
    }
    if (head.isEmpty())
        rows << devfs;
    for (const Volume &v : rest)
        rows << dfRowOf(m, v);
    return m.current() ? currentDf(rows) : olderDf(rows);
}

QString formatDiskutilInfo(Machine &m, const QString &id)
{
    if (const Volume *v = m.volumeByDevice(id))
        return volumeInfo(m, *v);
    if (const Disk *d = m.disk(id))
        return wholeDiskInfo(m, *d);
    if (const Partition *p = m.partition(id))
        return partitionInfo(m, *p);
    return QString();
}

QString formatApfsContainer(Machine &m, const QString &id, bool moreFollow)
{
    const Disk *container = m.disk(id);
    if (!container)
        return QString();
    QList<Volume> volumes;
    QList<Volume> snapshots;
    for (const Volume &v : m.volumesOfContainer(id))
        (isSnapshot(v.device) ? snapshots : volumes) << v;
    qint64 inUse = 0;
    for (const Volume &v : volumes)
        inUse += v.used;
    const qint64 free = std::max<qint64>(0, container->size - inUse);
    const Partition *store = m.partition(container->physicalStore);

    QString body;
    QTextStream out(&body);
    const QString head = QStringLiteral("Container %1 %2").arg(id, container->uuid);
    out << "    " << QString(head.size(), QLatin1Char('=')) << '\n';
    out << "    " << QStringLiteral("APFS Container Reference:").leftJustified(30) << id << '\n';
    out << "    " << QStringLiteral("Size (Capacity Ceiling):").leftJustified(30) << container->size << " B ("
        << diskutilDecimalSize(container->size) << ")\n";
    out << "    " << QStringLiteral("Capacity In Use By Volumes:").leftJustified(30) << inUse << " B ("
        << diskutilDecimalSize(inUse) << ") ("
        << QString::number(container->size ? 100.0 * inUse / container->size : 0, 'f', 1) << "% used)\n";
    out << "    " << QStringLiteral("Capacity Not Allocated:").leftJustified(30) << free << " B ("
        << diskutilDecimalSize(free) << ") ("
        << QString::number(container->size ? 100.0 * free / container->size : 0, 'f', 1) << "% free)\n";
    out << "    |\n";
    // A store that is a whole disk (a disk image without partitions) has no UUID.
    const QString storeHead = QStringLiteral("Physical Store %1 %2")
                                  .arg(container->physicalStore,
                                       store ? store->uuid : QStringLiteral("(No UUID)"));
    out << "    +-< " << storeHead << '\n';
    out << "    |   " << QString(storeHead.size(), QLatin1Char('-')) << '\n';
    out << "    |   " << QStringLiteral("APFS Physical Store Disk:").leftJustified(28) << container->physicalStore
        << '\n';
    const Disk *storeDisk = m.disk(container->physicalStore);
    const qint64 storeSize = store ? store->size : storeDisk ? storeDisk->size : container->size;
    out << "    |   " << QStringLiteral("Size:").leftJustified(28) << storeSize << " B ("
        << diskutilDecimalSize(storeSize) << ")\n";
    if (volumes.isEmpty())
        out << "    |\n    +-> No Volumes\n";
    for (int i = 0; i < volumes.size(); ++i) {
        const Volume &v = volumes.at(i);
        const bool last = i == volumes.size() - 1;
        const QString bar = last ? QStringLiteral("        ") : QStringLiteral("    |   ");
        const QString volumeHead = QStringLiteral("Volume %1 %2").arg(v.device, v.uuid);
        out << "    |\n    +-> " << volumeHead << '\n';
        out << bar << QString(volumeHead.size(), QLatin1Char('-')) << '\n';
        out << bar << QStringLiteral("APFS Volume Disk (Role):").leftJustified(27) << v.device << " ("
            << (v.role.isEmpty() ? QStringLiteral("No specific role") : v.role) << ")\n";
        out << bar << QStringLiteral("Name:").leftJustified(27) << v.name << " (Case-insensitive)\n";
        out << bar << QStringLiteral("Mount Point:").leftJustified(27)
            << (v.mountPoint.isEmpty() ? QStringLiteral("Not Mounted") : v.mountPoint) << '\n';
        out << bar << QStringLiteral("Capacity Consumed:").leftJustified(27) << v.used << " B ("
            << diskutilDecimalSize(v.used) << ")\n";
        out << bar << QStringLiteral("Sealed:").leftJustified(27) << (v.sealed ? "Yes" : "No") << '\n';
        out << bar << QStringLiteral("FileVault:").leftJustified(27) << "No\n";
        for (const Volume &snapshot : snapshots) {
            if (!snapshot.device.startsWith(v.device + QLatin1Char('s')))
                continue;
            out << bar << "|\n";
            out << bar << QStringLiteral("Snapshot:").leftJustified(27) << snapshot.uuid << '\n';
            out << bar << QStringLiteral("Snapshot Disk:").leftJustified(27) << snapshot.device << '\n';
            if (!snapshot.mountPoint.isEmpty())
                out << bar << QStringLiteral("Snapshot Mount Point:").leftJustified(27) << snapshot.mountPoint << '\n';
            out << bar << QStringLiteral("Snapshot Sealed:").leftJustified(27) << (snapshot.sealed ? "Yes" : "No")
                << '\n';
        }
    }
    out.flush();

    // In a listing of several containers, every one but the last keeps a
    // branch line down its left edge.
    QStringList lines = body.split(QLatin1Char('\n'));
    if (lines.last().isEmpty())
        lines.removeLast();
    if (moreFollow) {
        for (QString &line : lines)
            line[0] = QLatin1Char('|');
    }
    return QStringLiteral("|\n+-- ") + head + QLatin1Char('\n') + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString attachTableRow(const QString &device, const QString &hint, const QString &mountPoint)
{
    return device.leftJustified(20) + QLatin1Char('\t') + hint.leftJustified(31) + QLatin1Char('\t') + mountPoint;
}

QString attachVerbosePrelude()
{
    const QString ellipsis = QString::fromUtf8("\xe2\x80\xa6");
    QStringList lines;
    lines << QStringLiteral("Initializing") + ellipsis;
    const char *const stores[] = {"CBSDBackingStore",  "CBundleBackingStore",   "CRAMBackingStore",
                                  "CCarbonBackingStore", "CDevBackingStore",    "CCURLBackingStore",
                                  "CVectoredBackingStore"};
    const int scores[] = {100, -1000, -1000, 100, -1000, -1000, -1000};
    for (int i = 0; i < 7; ++i)
        lines << QStringLiteral("DIBackingStoreInstantiatorProbe: interface %1, score %2, %3")
                     .arg(i, 2)
                     .arg(scores[i], 8)
                     .arg(QLatin1String(stores[i]));
    lines << QStringLiteral("DIFileEncodingInstantiatorProbe: interface  0, score      900, CUDIFEncoding")
          << QStringLiteral("DIFileEncodingNewWithBackingStore: CUDIFEncoding")
          << QStringLiteral("DIFileEncodingNewWithBackingStore: instantiator returned 0")
          << QStringLiteral("DIDiskImageInstantiatorProbe: interface  0, score     1000, CUDIFDiskImage")
          << QStringLiteral("DIDiskImageNewWithBackingStore: CUDIFDiskImage")
          << QStringLiteral("DIDiskImageNewWithBackingStore: instantiator returned 0")
          << QStringLiteral("Attaching") + ellipsis
          << QStringLiteral("DI_kextWaitQuiet: about to call IOServiceWaitQuiet...")
          << QStringLiteral("DI_kextWaitQuiet: IOServiceWaitQuiet took 0.000007 seconds")
          << QStringLiteral("Finishing") + ellipsis;
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString attachVerboseTrailer()
{
    const QString ellipsis = QString::fromUtf8("\xe2\x80\xa6");
    return QStringList{QStringLiteral("DI_kextWaitQuiet: about to call IOServiceWaitQuiet..."),
                       QStringLiteral("DI_kextWaitQuiet: IOServiceWaitQuiet took 0.000009 seconds"),
                       QStringLiteral("DIHLDiskImageAttach() returned 0"),
                       QStringLiteral("Finishing") + ellipsis}
               .join(QLatin1Char('\n'))
        + QLatin1Char('\n');
}

} // namespace macsim
