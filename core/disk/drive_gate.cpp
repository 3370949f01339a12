#include "core/disk/drive_gate.h"

#include "core/disk/tool_output.h"

#include <QDir>
#include <QMap>
#include <QRegularExpression>

namespace drive_gate {

namespace {

const QString kMainName = QStringLiteral("TAVIK VOQ");
const QString kMainNameUnderscore = QStringLiteral("TAVIK_VOQ");

QString toolsSilentReason()
{
    return QStringLiteral("The Mac's disk tools did not answer in time, so the TAVIK drive could not be "
                          "identified safely. Unplug the drive, plug it in again and retry; if this keeps "
                          "happening, restart the Mac.");
}

QString listOfVolumes(const QStringList &paths)
{
    QStringList quoted;
    for (const QString &path : paths)
        quoted << QLatin1Char('"') + path + QLatin1Char('"');
    return quoted.join(QStringLiteral(", "));
}

// The first value of any of the labels, trimmed; empty when none is printed.
QString infoValue(const QString &info, const QStringList &labels)
{
    for (const QString &label : labels) {
        const QString value = tool_output::keyLineValue(info, label);
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

struct DiskDescription
{
    QString text;      // "internal, 1.0 TB, SATA, APPLE HDD ST1000DM003"
    bool internal = false;
};

// A whole disk as diskutil info describes it, in a person's words.
DiskDescription describeDiskInfo(const QString &info)
{
    DiskDescription disk;
    const QString location = tool_output::keyLineValue(info, QStringLiteral("Device Location:"));
    disk.internal = location == QLatin1String("Internal")
                    || tool_output::keyLineValue(info, QStringLiteral("Internal:")) == QLatin1String("Yes");
    QStringList parts;
    parts << (disk.internal ? QStringLiteral("internal disk of this Mac") : QStringLiteral("external"));
    const QString size = infoValue(info, {QStringLiteral("Disk Size:"), QStringLiteral("Total Size:")})
                             .section(QStringLiteral(" ("), 0, 0);
    for (const QString &part : {size, tool_output::keyLineValue(info, QStringLiteral("Protocol:")),
                                tool_output::keyLineValue(info, QStringLiteral("Device / Media Name:"))})
        if (!part.isEmpty())
            parts << part;
    disk.text = parts.join(QStringLiteral(", "));
    return disk;
}

// Follows a disk to the physical disk beneath it: an APFS container to the
// whole disk of its physical store, any other disk to itself.
class DiskResolver
{
public:
    explicit DiskResolver(const DiskutilQuery &diskutil) : diskutil(diskutil) {}

    enum class Result { Resolved, Unknown, Silent };

    // The physical disk beneath a disk; a container spread over several
    // disks (a Fusion drive) has them all, in the order diskutil prints its
    // stores.
    Result physicalDisksOf(const QString &disk, QStringList *wholes)
    {
        if (cache.contains(disk)) {
            *wholes = cache.value(disk);
            return wholes->isEmpty() ? Result::Unknown : Result::Resolved;
        }
        wholes->clear();
        const Result result = resolve(disk, wholes);
        if (result != Result::Silent)
            cache.insert(disk, result == Result::Resolved ? *wholes : QStringList());
        return result;
    }

    // diskutil info about a disk, or nullopt when the tool did not answer.
    std::optional<QString> info(const QString &device)
    {
        const ToolAnswer answer = diskutil({QStringLiteral("info"), device});
        if (!answer.answered)
            return std::nullopt;
        return answer.output;
    }

private:
    Result resolve(const QString &disk, QStringList *wholes)
    {
        const ToolAnswer listing =
            diskutil({QStringLiteral("apfs"), QStringLiteral("list"), QStringLiteral("/dev/") + disk});
        if (!listing.answered)
            return Result::Silent;
        const QString text = listing.output.trimmed();
        if (text.endsWith(QLatin1String("is not an APFS Container"))) {
            *wholes = QStringList{disk};
            return Result::Resolved;
        }
        if (!isContainerListing(text))
            return Result::Unknown;

        const std::optional<QString> containerInfo = info(QStringLiteral("/dev/") + disk);
        if (!containerInfo)
            return Result::Silent;
        const QStringList stores = keyLineValues(*containerInfo, QStringLiteral("APFS Physical Store:"));
        if (stores.isEmpty())
            return Result::Unknown;
        static const QRegularExpression storeForm(QStringLiteral("\\Adisk[0-9]+s[0-9]+\\z"));
        for (const QString &store : stores) {
            if (!storeForm.match(store).hasMatch())
                return Result::Unknown;
            const std::optional<QString> storeInfo = info(store);
            if (!storeInfo)
                return Result::Silent;
            const QString storeWhole = tool_output::keyLineValue(*storeInfo, QStringLiteral("Part of Whole:"));
            // The store's whole disk must be the disk the store's own name says.
            if (diskOfDevice(QStringLiteral("/dev/") + store) != storeWhole)
                return Result::Unknown;
            if (!wholes->contains(storeWhole))
                wholes->append(storeWhole);
        }
        return Result::Resolved;
    }

    // Every value of a label that diskutil prints once per item.
    static QStringList keyLineValues(const QString &info, const QString &label)
    {
        QStringList values;
        for (const QString &line : tool_output::lines(info)) {
            const int at = line.indexOf(label);
            if (at >= 0)
                values << line.mid(at + label.size()).trimmed();
        }
        return values;
    }

    static bool isContainerListing(const QString &text)
    {
        return text.contains(QLatin1String("+-- Container disk"))
               && text.contains(QLatin1String("APFS Container Reference:"));
    }

    const DiskutilQuery &diskutil;
    QMap<QString, QStringList> cache;
};

struct CountedVolume
{
    MountEntry entry;
    VolumeRole role;
    QStringList wholes; // physical disks, "disk4"
};

QString describeSize(qint64 bytes)
{
    if (bytes < 0)
        return QString();
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 1);
}

} // namespace

VolumeRole roleOfVolumeName(const QString &name)
{
    QString base = name.trimmed();
    static const QRegularExpression duplicate(QStringLiteral("\\A(.*\\S) [0-9]+\\z"));
    const QRegularExpressionMatch match = duplicate.match(base);
    if (match.hasMatch())
        base = match.captured(1);
    if (base == kMainName || base == kMainNameUnderscore)
        return VolumeRole::Main;
    if (base.contains(QLatin1String("TAVIK Imager"))) {
        for (const char *mode : {"Mode-A", "Mode-B", "Mode-C", "Mode-D"})
            if (base.contains(QLatin1String(mode)))
                return VolumeRole::ImagerMode;
    }
    return VolumeRole::None;
}

QString volumeNameOfMountPath(const QString &mountPath)
{
    return mountPath.mid(mountPath.lastIndexOf(QLatin1Char('/')) + 1);
}

QString diskOfDevice(const QString &device)
{
    static const QRegularExpression form(QStringLiteral("\\A/dev/(disk[0-9]+)(s[0-9]+)*\\z"));
    const QRegularExpressionMatch match = form.match(device);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool isWholeDiskNode(const QString &node)
{
    static const QRegularExpression form(QStringLiteral("\\A/dev/disk[0-9]+\\z"));
    return form.match(node).hasMatch();
}

QStringList physicalDisksOfPath(const ToolAnswer &mountTable, const DiskutilQuery &diskutil, const QString &path,
                                QString *why)
{
    if (!mountTable.answered) {
        *why = toolsSilentReason();
        return {};
    }
    // The file system mounted nearest above the path holds it.
    const QString wanted = QDir::cleanPath(path);
    const MountEntry *nearest = nullptr;
    const QList<MountEntry> entries = tool_output::parseMountTable(mountTable.output);
    for (const MountEntry &entry : entries) {
        const QString point = QDir::cleanPath(entry.mountPath);
        const bool above = point == QLatin1String("/") || wanted == point || wanted.startsWith(point + QLatin1Char('/'));
        if (above && (!nearest || point.size() > QDir::cleanPath(nearest->mountPath).size()))
            nearest = &entry;
    }
    if (!nearest) {
        *why = QStringLiteral("the mount table names no file system that holds %1").arg(path);
        return {};
    }
    const QString disk = diskOfDevice(nearest->device);
    if (disk.isEmpty()) {
        *why = QStringLiteral("%1 is on %2, which is no disk of this Mac").arg(path, nearest->device);
        return {};
    }
    DiskResolver resolver(diskutil);
    QStringList wholes;
    switch (resolver.physicalDisksOf(disk, &wholes)) {
    case DiskResolver::Result::Resolved: return wholes;
    case DiskResolver::Result::Silent: *why = toolsSilentReason(); return {};
    case DiskResolver::Result::Unknown: break;
    }
    *why = QStringLiteral("the disk tools do not tell which physical disk holds %1 (%2)").arg(path, nearest->device);
    return {};
}

Verdict decide(const ToolAnswer &mountTable, const DiskutilQuery &diskutil, const QString &volumesFolder)
{
    Verdict verdict;
    auto refuse = [&verdict](const QString &reason) {
        verdict.outcome = Verdict::Outcome::Refused;
        verdict.reason = reason;
        verdict.drive = FieldDrive();
        return verdict;
    };
    auto noDrive = [&verdict](const QString &reason) {
        verdict.outcome = Verdict::Outcome::NoDrive;
        verdict.reason = reason;
        verdict.drive = FieldDrive();
        return verdict;
    };
    if (!mountTable.answered)
        return refuse(toolsSilentReason());

    const QList<MountEntry> entries = tool_output::parseMountTable(mountTable.output);
    for (const MountEntry &entry : entries)
        if (entry.device.startsWith(QLatin1String("/dev/disk")))
            verdict.seen << QStringLiteral("%1 at %2").arg(entry.device, entry.mountPath);
    const QString folder = QDir::cleanPath(volumesFolder);
    DiskResolver resolver(diskutil);

    // The drive's volumes: mounted directly in the volumes folder, named as
    // the drive names them.
    QList<CountedVolume> counted;
    for (const MountEntry &entry : entries) {
        if (entry.mountPath.left(entry.mountPath.lastIndexOf(QLatin1Char('/'))) != folder)
            continue;
        const VolumeRole role = roleOfVolumeName(volumeNameOfMountPath(entry.mountPath));
        if (role == VolumeRole::None)
            continue;
        const QString disk = diskOfDevice(entry.device);
        if (disk.isEmpty())
            return refuse(QStringLiteral("The volume \"%1\" is named like a volume of the TAVIK drive, but it is "
                                         "not on a disk (%2). Eject it, then try again.")
                              .arg(entry.mountPath, entry.device));
        QStringList whole;
        switch (resolver.physicalDisksOf(disk, &whole)) {
        case DiskResolver::Result::Silent:
            return refuse(toolsSilentReason());
        case DiskResolver::Result::Unknown:
            return noDrive(QStringLiteral("The disk that carries \"%1\" could not be identified, so no usable "
                                          "TAVIK drive was found.")
                               .arg(entry.mountPath));
        case DiskResolver::Result::Resolved:
            break;
        }
        counted.append(CountedVolume{entry, role, whole});
    }
    if (counted.isEmpty())
        return noDrive(QStringLiteral("No TAVIK drive is connected: no volume named \"TAVIK VOQ\" or "
                                      "\"TAVIK Imager Mode-A\" to \"Mode-D\" is mounted."));

    QStringList wholes;
    for (const CountedVolume &volume : counted)
        for (const QString &whole : volume.wholes)
            if (!wholes.contains(whole))
                wholes << whole;
    if (wholes.size() > 1) {
        // Each volume named as a person knows it: its name, and its disk's
        // size, connection and media; an internal one is named as such.
        QStringList named;
        QStringList internalNamed;
        QStringList externalNamed;
        for (const CountedVolume &volume : counted) {
            const QString name = volumeNameOfMountPath(volume.entry.mountPath);
            bool internal = false;
            QStringList about;
            for (const QString &whole : volume.wholes) {
                const std::optional<QString> info = resolver.info(whole);
                if (!info)
                    return refuse(toolsSilentReason());
                const DiskDescription disk = describeDiskInfo(*info);
                internal = internal || disk.internal;
                about << whole + QStringLiteral(": ") + disk.text;
            }
            const QString line = QStringLiteral("\"%1\" (%2)").arg(name, about.join(QStringLiteral("; ")));
            named << line;
            (internal ? internalNamed : externalNamed) << line;
        }
        if (!internalNamed.isEmpty() && externalNamed.size() <= 1)
            return refuse(QStringLiteral("A volume of this Mac's internal disk is named like the TAVIK drive: %1. The "
                                         "updater cannot tell the drive from it, so it writes to neither.%2 "
                                         "What to do: rename the internal volume (in the Finder or Disk Utility) to "
                                         "another name (not \"TAVIK VOQ\"), then try again.")
                              .arg(internalNamed.join(QStringLiteral(", ")),
                                   externalNamed.isEmpty()
                                       ? QString()
                                       : QStringLiteral(" The drive to update is ") + externalNamed.first()
                                             + QLatin1Char('.')));
        return refuse(QStringLiteral("More than one TAVIK drive is connected: %1. Connect only the drive to "
                                     "update, then try again.")
                          .arg(named.join(QStringLiteral(", "))));
    }

    FieldDrive drive;
    drive.node = QStringLiteral("/dev/") + wholes.first();
    if (!isWholeDiskNode(drive.node))
        return noDrive(QStringLiteral("No usable TAVIK drive was found."));

    QStringList mainVolumes;
    QString mainDevice;
    for (const CountedVolume &volume : counted) {
        drive.volumes << volume.entry.mountPath;
        if (volume.role == VolumeRole::Main) {
            mainVolumes << volume.entry.mountPath;
            mainDevice = volume.entry.device;
        }
    }
    if (mainVolumes.size() > 1)
        return refuse(QStringLiteral("The TAVIK drive on %1 has more than one main volume (%2), so it is not "
                                     "clear which data to back up. Eject the extra volume, then try again.")
                          .arg(wholes.first(), listOfVolumes(mainVolumes)));
    drive.mainVolume = mainVolumes.value(0);
    drive.nameForm = volumeNameOfMountPath(drive.mainVolume).contains(kMainNameUnderscore) ? kMainNameUnderscore
                                                                                             : kMainName;

    // The start-up disk is never the drive, whatever its volumes are named.
    bool startupSeen = false;
    for (const MountEntry &entry : entries) {
        if (entry.mountPath != QLatin1String("/") && entry.mountPath != QLatin1String("/System/Volumes/Data"))
            continue;
        const QString disk = diskOfDevice(entry.device);
        QStringList startupWholes;
        const DiskResolver::Result result =
            disk.isEmpty() ? DiskResolver::Result::Unknown : resolver.physicalDisksOf(disk, &startupWholes);
        if (result == DiskResolver::Result::Silent)
            return refuse(toolsSilentReason());
        if (result == DiskResolver::Result::Unknown)
            return refuse(QStringLiteral("The Mac's start-up disk could not be identified, so the TAVIK drive "
                                         "cannot be told apart from it."));
        if (startupWholes.contains(wholes.first()))
            return refuse(QStringLiteral("%1 carries this Mac's start-up volume (\"%2\"); it is never written. "
                                         "Connect the TAVIK drive by USB and try again.")
                              .arg(wholes.first(), entry.mountPath));
        startupSeen = startupSeen || entry.mountPath == QLatin1String("/");
    }
    if (!startupSeen)
        return refuse(QStringLiteral("The Mac's start-up disk could not be identified, so the TAVIK drive "
                                     "cannot be told apart from it."));

    const std::optional<QString> info = resolver.info(drive.node);
    if (!info)
        return refuse(toolsSilentReason());
    const QString location = tool_output::keyLineValue(*info, QStringLiteral("Device Location:"));
    const QString internal = tool_output::keyLineValue(*info, QStringLiteral("Internal:"));
    drive.connection = infoValue(*info, {QStringLiteral("Protocol:")});
    if (location == QLatin1String("Internal") || internal == QLatin1String("Yes"))
        return refuse(QStringLiteral("%1 is an internal disk of this Mac; it is never written. The volume \"%2\" on "
                                     "it (%3) is named like the TAVIK drive: if it is not the drive, rename it to "
                                     "another name. Connect the TAVIK drive by USB and try again.")
                          .arg(wholes.first(), volumeNameOfMountPath(counted.first().entry.mountPath),
                               describeDiskInfo(*info).text));
    if (location != QLatin1String("External") && internal != QLatin1String("No"))
        return refuse(QStringLiteral("The Mac's disk tools do not say whether %1 is an external drive, so it is "
                                     "not written.")
                          .arg(wholes.first()));
    if (drive.connection == QLatin1String("Disk Image"))
        return refuse(QStringLiteral("%1 is an attached disk image, not the TAVIK drive. Eject it, connect the "
                                     "drive and try again.")
                          .arg(wholes.first()));
    drive.size = infoValue(*info, {QStringLiteral("Disk Size:"), QStringLiteral("Total Size:")})
                     .section(QStringLiteral(" ("), 0, 0);

    // What tells this drive from another one that gets the same number later.
    QString mainInfo;
    if (!drive.mainVolume.isEmpty()) {
        const std::optional<QString> volumeInfo = resolver.info(mainDevice);
        if (!volumeInfo)
            return refuse(toolsSilentReason());
        mainInfo = *volumeInfo;
    }
    drive.identity = identityFromInfo(*info, mainInfo);
    if (drive.identity.mediaName.isEmpty() && drive.identity.diskBytes < 0 && drive.identity.diskUuid.isEmpty())
        return refuse(QStringLiteral("The Mac's disk tools do not say which physical drive %1 is (no media name, "
                                     "size or UUID), so it cannot be told apart from another drive. Unplug it, plug "
                                     "it in again and retry.")
                          .arg(wholes.first()));

    verdict.outcome = Verdict::Outcome::Drive;
    verdict.drive = drive;
    verdict.reason.clear();
    return verdict;
}

bool DriveIdentity::operator==(const DriveIdentity &other) const
{
    return identityDifferences(*this, other).isEmpty();
}

qint64 bytesOfSizeValue(const QString &value)
{
    static const QRegularExpression bytes(QStringLiteral("\\(([0-9]+) Bytes\\)"));
    const QRegularExpressionMatch match = bytes.match(value);
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const qint64 count = match.captured(1).toLongLong(&ok);
    return ok ? count : -1;
}

DriveIdentity identityFromInfo(const QString &wholeDiskInfo, const QString &mainVolumeInfo)
{
    DriveIdentity identity;
    identity.mediaName = tool_output::keyLineValue(wholeDiskInfo, QStringLiteral("Device / Media Name:"));
    identity.protocol = tool_output::keyLineValue(wholeDiskInfo, QStringLiteral("Protocol:"));
    identity.diskBytes = bytesOfSizeValue(infoValue(wholeDiskInfo, {QStringLiteral("Disk Size:"), QStringLiteral("Total Size:")}));
    identity.diskUuid = tool_output::keyLineValue(wholeDiskInfo, QStringLiteral("Disk / Partition UUID:"));
    identity.volumeUuid = tool_output::keyLineValue(mainVolumeInfo, QStringLiteral("Volume UUID:"));
    identity.partitionUuid = tool_output::keyLineValue(mainVolumeInfo, QStringLiteral("Disk / Partition UUID:"));
    return identity;
}

QStringList identityDifferences(const DriveIdentity &confirmed, const DriveIdentity &now, bool physicalOnly)
{
    // A field present on one side only is a difference too: a field that
    // vanished or appeared is evidence that disagrees.
    QStringList differences;
    if (confirmed.mediaName != now.mediaName)
        differences << QStringLiteral("Device / Media Name");
    if (confirmed.protocol != now.protocol)
        differences << QStringLiteral("Protocol");
    if (confirmed.diskBytes != now.diskBytes)
        differences << QStringLiteral("Disk Size");
    if (confirmed.diskUuid != now.diskUuid)
        differences << QStringLiteral("Disk / Partition UUID of the disk");
    if (confirmed.serial != now.serial)
        differences << QStringLiteral("USB serial number");
    if (confirmed.location != now.location)
        differences << QStringLiteral("USB port location");
    if (physicalOnly)
        return differences;
    if (confirmed.volumeUuid != now.volumeUuid)
        differences << QStringLiteral("Volume UUID");
    if (confirmed.partitionUuid != now.partitionUuid)
        differences << QStringLiteral("Disk / Partition UUID of the main volume");
    return differences;
}

QString FieldDrive::describe() const
{
    QStringList parts;
    const QString name = volumeNameOfMountPath(mainVolume);
    parts << (name.isEmpty() ? QStringLiteral("a TAVIK drive") : QStringLiteral("\"%1\"").arg(name));
    const QString bytes = describeSize(identity.diskBytes);
    if (!size.isEmpty())
        parts << size;
    else if (!bytes.isEmpty())
        parts << bytes;
    if (!connection.isEmpty())
        parts << connection;
    if (!identity.mediaName.isEmpty())
        parts << identity.mediaName;
    return parts.join(QStringLiteral(", "));
}

QString twinDoubtText(const FieldDrive &confirmed, const QString &why)
{
    return QStringLiteral("The drive you confirmed (%1) prints no serial number, so once the installer has rewritten "
                          "it, it is known only by having stayed connected all along, and it did not (%2). The drive "
                          "connected now may be another drive of the same model.")
        .arg(confirmed.describe(), why);
}

SameDrive compareDrives(const FieldDrive &confirmed, const Verdict &now, bool physicalOnly, const QString &before)
{
    const QString earlier = before.isEmpty() ? QStringLiteral("the drive you confirmed") : before;
    SameDrive result;
    if (!now.isDrive()) {
        result.reason = QStringLiteral("%1 (%2) is no longer connected: %3")
                            .arg(earlier.left(1).toUpper() + earlier.mid(1), confirmed.describe(), now.reason);
        return result;
    }
    const QStringList differences = identityDifferences(confirmed.identity, now.drive.identity, physicalOnly);
    if (!differences.isEmpty()) {
        result.reason = QStringLiteral("The drive connected now (%1) is not %2 (%3): its %4 differ. It may have "
                                       "been unplugged and another drive plugged in.")
                            .arg(now.drive.describe(), earlier, confirmed.describe(),
                                 differences.join(QStringLiteral(", ")));
        return result;
    }
    result.same = true;
    return result;
}

} // namespace drive_gate
