#include "TavikImagerUpdater/drive_gate.h"

#include "TavikImagerUpdater/tool_output.h"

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

// Follows a disk to the physical disk beneath it: an APFS container to the
// whole disk of its physical store, any other disk to itself.
class DiskResolver
{
public:
    explicit DiskResolver(const DiskutilQuery &diskutil) : diskutil(diskutil) {}

    enum class Result { Resolved, Unknown, Silent };

    Result physicalDiskOf(const QString &disk, QString *whole)
    {
        if (cache.contains(disk)) {
            *whole = cache.value(disk);
            return whole->isEmpty() ? Result::Unknown : Result::Resolved;
        }
        const Result result = resolve(disk, whole);
        if (result != Result::Silent)
            cache.insert(disk, result == Result::Resolved ? *whole : QString());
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
    Result resolve(const QString &disk, QString *whole)
    {
        const ToolAnswer listing =
            diskutil({QStringLiteral("apfs"), QStringLiteral("list"), QStringLiteral("/dev/") + disk});
        if (!listing.answered)
            return Result::Silent;
        const QString text = listing.output.trimmed();
        if (text.endsWith(QLatin1String("is not an APFS Container"))) {
            *whole = disk;
            return Result::Resolved;
        }
        if (!isContainerListing(text))
            return Result::Unknown;

        const std::optional<QString> containerInfo = info(QStringLiteral("/dev/") + disk);
        if (!containerInfo)
            return Result::Silent;
        const QString store = tool_output::keyLineValue(*containerInfo, QStringLiteral("APFS Physical Store:"));
        static const QRegularExpression storeForm(QStringLiteral("\\Adisk[0-9]+s[0-9]+\\z"));
        if (!storeForm.match(store).hasMatch())
            return Result::Unknown;
        const std::optional<QString> storeInfo = info(store);
        if (!storeInfo)
            return Result::Silent;
        const QString storeWhole = tool_output::keyLineValue(*storeInfo, QStringLiteral("Part of Whole:"));
        // The store's whole disk must be the disk the store's own name says.
        if (diskOfDevice(QStringLiteral("/dev/") + store) != storeWhole)
            return Result::Unknown;
        *whole = storeWhole;
        return Result::Resolved;
    }

    static bool isContainerListing(const QString &text)
    {
        return text.contains(QLatin1String("+-- Container disk"))
               && text.contains(QLatin1String("APFS Container Reference:"));
    }

    const DiskutilQuery &diskutil;
    QMap<QString, QString> cache;
};

struct CountedVolume
{
    MountEntry entry;
    VolumeRole role;
    QString whole; // physical disk, "disk4"
};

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
        QString whole;
        switch (resolver.physicalDiskOf(disk, &whole)) {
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
        if (!wholes.contains(volume.whole))
            wholes << volume.whole;
    if (wholes.size() > 1) {
        QStringList named;
        for (const CountedVolume &volume : counted)
            named << QStringLiteral("\"%1\" (%2)").arg(volume.entry.mountPath, volume.whole);
        return refuse(QStringLiteral("More than one TAVIK drive is connected: %1. Connect only the drive to "
                                     "update, then try again.")
                          .arg(named.join(QStringLiteral(", "))));
    }

    FieldDrive drive;
    drive.node = QStringLiteral("/dev/") + wholes.first();
    if (!isWholeDiskNode(drive.node))
        return noDrive(QStringLiteral("No usable TAVIK drive was found."));

    QStringList mainVolumes;
    for (const CountedVolume &volume : counted) {
        drive.volumes << volume.entry.mountPath;
        if (volume.role == VolumeRole::Main)
            mainVolumes << volume.entry.mountPath;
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
        QString whole;
        const DiskResolver::Result result =
            disk.isEmpty() ? DiskResolver::Result::Unknown : resolver.physicalDiskOf(disk, &whole);
        if (result == DiskResolver::Result::Silent)
            return refuse(toolsSilentReason());
        if (result == DiskResolver::Result::Unknown)
            return refuse(QStringLiteral("The Mac's start-up disk could not be identified, so the TAVIK drive "
                                         "cannot be told apart from it."));
        if (whole == wholes.first())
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
        return refuse(QStringLiteral("%1 is an internal disk of this Mac; it is never written. Connect the TAVIK "
                                     "drive by USB and try again.")
                          .arg(wholes.first()));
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

    verdict.outcome = Verdict::Outcome::Drive;
    verdict.drive = drive;
    verdict.reason.clear();
    return verdict;
}

} // namespace drive_gate
