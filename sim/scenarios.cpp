#include "sim/scenarios.h"

#include "platform/mac_tools.h"

#include "sim/machine.h"
#include "sim/tools.h"
#include "sim/usb_report.h"
#include "sim/volume_content.h"
#include "tools/publish/publish_keys.h"
#include "tools/publish/publish_manifest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <optional>

namespace macsim {

namespace {

const qint64 kGB = 1000000000;

const char kApfsPartitionType[] = "41504653-0000-11AA-AA11-00306543ECAC";

Volume apfsVolume(const QString &device, const QString &name, const QString &role, const QString &mountPoint,
                  const QString &options, qint64 size, qint64 used)
{
    Volume v;
    v.device = device;
    v.name = name;
    v.fs = QStringLiteral("apfs");
    v.mountPoint = mountPoint;
    v.system = true;
    v.role = role;
    v.options = options;
    v.size = size;
    v.used = used;
    v.uuid = Machine::newUuid();
    v.readOnly = options.contains(QLatin1String("read-only"));
    v.sealed = options.contains(QLatin1String("sealed"));
    return v;
}

// The start-up disk of an Apple-silicon Mac: the iSC, system and recovery
// containers, with the system volumes mounted where a Mac mounts them.
void addStartupDisk(Machine &m)
{
    const qint64 iscSize = 524288000, systemSize = 494384795648, recoverySize = 5368664064;
    m.disks.append(Disk{"disk0", "physical", true, "Apple Fabric", "APPLE SSD AP0512Q", 500277790720,
                        "GUID_partition_scheme", "", "", Machine::newUuid()});
    m.partitions.append(Partition{"disk0s1", "disk0", "Apple_APFS_ISC", "", iscSize, Machine::newUuid()});
    m.partitions.append(Partition{"disk0s2", "disk0", "Apple_APFS", "", systemSize, Machine::newUuid()});
    m.partitions.append(Partition{"disk0s3", "disk0", "Apple_APFS_Recovery", "", recoverySize, Machine::newUuid()});
    m.disks.append(Disk{"disk1", "synthesized", true, "Apple Fabric", "AppleAPFSMedia", iscSize, "", "",
                        "disk0s1", Machine::newUuid()});
    m.disks.append(Disk{"disk2", "synthesized", true, "Apple Fabric", "AppleAPFSMedia", recoverySize, "", "",
                        "disk0s3", Machine::newUuid()});
    m.disks.append(Disk{"disk3", "synthesized", true, "Apple Fabric", "AppleAPFSMedia", systemSize, "", "",
                        "disk0s2", Machine::newUuid()});

    const QString plain = QStringLiteral("local, journaled, nobrowse");
    const QString noexec = QStringLiteral("local, noexec, journaled, noatime, nobrowse");
    m.volumes << apfsVolume("disk1s1", "iSCPreboot", "Preboot", "/System/Volumes/iSCPreboot", plain, iscSize, 7700480)
              << apfsVolume("disk1s2", "xART", "xART", "/System/Volumes/xarts", noexec, iscSize, 6291456)
              << apfsVolume("disk1s3", "Hardware", "Hardware", "/System/Volumes/Hardware", plain, iscSize, 1048576)
              << apfsVolume("disk2s1", "Recovery", "Recovery", "", plain, recoverySize, 1800000000);
    // The system volume is sealed and never mounted itself; its snapshot is the root.
    m.volumes << apfsVolume("disk3s1", "Macintosh HD", "System", "", "sealed, local, read-only, journaled",
                            systemSize, 10500000000)
              << apfsVolume("disk3s1s1", "Macintosh HD", "", "/", "sealed, local, read-only, journaled", systemSize,
                            10500000000)
              << apfsVolume("disk3s2", "Preboot", "Preboot", "/System/Volumes/Preboot", plain, systemSize, 6871947264)
              << apfsVolume("disk3s3", "Recovery", "Recovery", "", plain, systemSize, 1073741824)
              << apfsVolume("disk3s4", "Update", "Update", "/System/Volumes/Update", plain, systemSize, 3774873)
              << apfsVolume("disk3s5", "Data", "Data", "/System/Volumes/Data",
                            "local, journaled, nobrowse, protect, root data", systemSize, 211000000000)
              << apfsVolume("disk3s6", "VM", "VM", "/System/Volumes/VM", noexec, systemSize, 2147483648);
}

// A read-only disk image the system attaches by itself (an asset or a
// simulator runtime): APFS on the whole image, mounted outside /Volumes.
void addSystemImage(Machine &m, const QString &name, const QString &mountPoint, const QString &options,
                    qint64 size, qint64 used, int lowestNumber = 0)
{
    Disk image;
    image.id = m.nextFreeDisk(lowestNumber);
    image.kind = QStringLiteral("image");
    image.protocol = QStringLiteral("Disk Image");
    image.mediaName = QStringLiteral("Disk Image");
    image.size = size;
    image.scheme = QLatin1String(kApfsPartitionType);
    image.imagePath = mountPoint + QStringLiteral(".dmg");
    image.uuid = Machine::newUuid();
    m.disks.append(image);
    Disk container;
    container.id = m.nextFreeDisk(lowestNumber);
    container.kind = QStringLiteral("synthesized");
    container.protocol = QStringLiteral("Disk Image");
    container.mediaName = QStringLiteral("AppleAPFSMedia");
    container.size = size;
    container.physicalStore = image.id;
    container.uuid = Machine::newUuid();
    m.disks.append(container);
    m.volumes << apfsVolume(container.id + QStringLiteral("s1"), name, QString(), mountPoint, options, size, used);
}

void addExternalDisk(Machine &m, const QString &id)
{
    m.disks.append(Disk{id, "physical", false, "USB", "Extreme SSD", 64 * kGB, "GUID_partition_scheme", "", "",
                        Machine::newUuid()});
    m.partitions.append(Partition{id + "s1", id, "EFI", "EFI", 209715200, Machine::newUuid()});
}

// A FAT-formatted USB stick, as shops sell them: MBR, one FAT32 partition.
void addFatStick(Machine &m, const QString &id, const QString &name)
{
    const qint64 size = 4009754624;
    m.disks.append(Disk{id, "physical", false, "USB", "Flash Disk", size, "FDisk_partition_scheme", "", "",
                        Machine::newUuid()});
    const QString device = id + QStringLiteral("s1");
    m.partitions.append(Partition{device, id, "DOS_FAT_32", name, size - 1048576, Machine::newUuid()});
    Volume v = externalVolume(device, name, QStringLiteral("msdos"), size - 1048576);
    v.mountPoint = m.freeMountPoint(name);
    QDir().mkpath(v.mountPoint);
    m.volumes.append(v);
}

// A second disk inside the Mac, such as the hard disk of an older iMac.
void addInternalDisk(Machine &m, const QString &id)
{
    m.disks.append(Disk{id, "physical", true, "SATA", "APPLE HDD ST1000DM003", 1000 * kGB, "GUID_partition_scheme",
                        "", "", Machine::newUuid()});
    m.partitions.append(Partition{id + "s1", id, "EFI", "EFI", 209715200, Machine::newUuid()});
}

void addHfsVolume(Machine &m, const QString &disk, int slice, const QString &name, qint64 size)
{
    const QString device = QStringLiteral("%1s%2").arg(disk).arg(slice);
    m.partitions.append(Partition{device, disk, "Apple_HFS", name, size, Machine::newUuid()});
    Volume v = externalVolume(device, name, QStringLiteral("hfs"), size);
    v.mountPoint = m.freeMountPoint(name);
    QDir().mkpath(v.mountPoint); // taken: a second volume of this name gets the next free one
    m.volumes.append(v);
}

void fillVolumes(Machine &m)
{
    for (Volume &v : m.volumes) {
        if (v.system || v.mountPoint.isEmpty())
            continue;
        QDir().mkpath(v.mountPoint);
        if (v.name.contains(QLatin1String("TAVIK VOQ")) || v.name.contains(QLatin1String("TAVIK_VOQ")))
            writeOperatorVolume(v.mountPoint, QStringLiteral("4.2.0"));
        else
            writeFreshVolume(v.mountPoint, v.name, QStringLiteral("4.2.0"));
        v.used = std::max<qint64>(v.used, folderSize(v.mountPoint));
    }
}

} // namespace

QStringList scenarioNames()
{
    return {QStringLiteral("hfs-drive"),       QStringLiteral("apfs-drive"),    QStringLiteral("imager-modes"),
            QStringLiteral("underscore-name"), QStringLiteral("no-drive"),      QStringLiteral("two-digit-slice"),
            QStringLiteral("two-drives"),      QStringLiteral("stale-folder"),  QStringLiteral("internal-voq"),
            QStringLiteral("fat-stick"),       QStringLiteral("disk12-drive")};
}

int buildScenario(const QString &name, const QString &rootArgument, const QString &macsimPath, int macos)
{
    if (!scenarioNames().contains(name)) {
        printErr(QStringLiteral("macsim: unknown scenario %1 (known: %2)\n").arg(name, scenarioNames().join(", ")));
        return 2;
    }
    if (macos != kOlderMacos && macos != kCurrentMacos && macos != kUsbHostMacos) {
        printErr(QStringLiteral("macsim: --macos takes %1 (the older output forms), %2 (the current ones) or %3 "
                                "(the current ones, with the newer USB report)\n")
                     .arg(kOlderMacos)
                     .arg(kCurrentMacos)
                     .arg(kUsbHostMacos));
        return 2;
    }
    if (!QDir().mkpath(rootArgument)) {
        printErr(QStringLiteral("macsim: cannot create %1\n").arg(rootArgument));
        return 1;
    }
    const QString root = QDir(rootArgument).canonicalPath();
    if (QFileInfo::exists(root + "/.macsim/state.json")) {
        printErr(QStringLiteral("macsim: %1 already holds a simulated machine\n").arg(root));
        return 1;
    }
    for (const char *folder : {"/.macsim", "/bin", "/Volumes", "/private/var/tmp"})
        QDir().mkpath(root + QLatin1String(folder));
    // bin/ holds every simulated tool under its plain name, for a person or a
    // script that puts it on PATH; the updater runs each tool by its Mac path,
    // laid out under the root as well: the simulated ones lead to macsim, the
    // others (rm, sh) to the host's program of the same path.
    QList<QPair<QString, QString>> links;
    for (const char *tool : {"mount", "df", "diskutil", "hdiutil", "SetFile", "rsync", "system_profiler", "macsim"})
        links.append({root + "/bin/" + QLatin1String(tool), macsimPath});
    for (const mac_tools::Entry &entry : mac_tools::kTools) {
        const QString macPath = QString::fromLatin1(entry.path);
        if (entry.simulated == mac_tools::Simulated::ByMacsim)
            links.append({root + macPath, macsimPath});
        else if (entry.simulated == mac_tools::Simulated::ByHost)
            links.append({root + macPath, macPath});
    }
    for (const auto &link : links) {
        QDir().mkpath(QFileInfo(link.first).absolutePath());
        QFile::remove(link.first);
        if (!QFile::link(link.second, link.first)) {
            printErr(QStringLiteral("macsim: cannot link %1\n").arg(link.first));
            return 1;
        }
    }
    // The start-up disk's entry in /Volumes is a link to the root folder.
    QFile::link(QStringLiteral("/"), root + "/Volumes/Macintosh HD");

    Machine m;
    m.root = root;
    m.macos = macos;
    addStartupDisk(m);
    if (name == QLatin1String("hfs-drive") || name == QLatin1String("underscore-name")) {
        addExternalDisk(m, "disk4");
        addHfsVolume(m, "disk4", 2, name == QLatin1String("hfs-drive") ? "TAVIK VOQ" : "TAVIK_VOQ", 63 * kGB);
    } else if (name == QLatin1String("apfs-drive")) {
        addExternalDisk(m, "disk4");
        m.partitions.append(Partition{"disk4s2", "disk4", "Apple_APFS", "", 63 * kGB, Machine::newUuid()});
        m.disks.append(Disk{"disk5", "synthesized", false, "USB", "AppleAPFSMedia", 63 * kGB, "", "", "disk4s2",
                            Machine::newUuid()});
        Volume v = externalVolume(QStringLiteral("disk5s1"), QStringLiteral("TAVIK VOQ"), QStringLiteral("apfs"), 63 * kGB);
        v.mountPoint = m.freeMountPoint(v.name);
        m.volumes.append(v);
    } else if (name == QLatin1String("imager-modes")) {
        addExternalDisk(m, "disk4");
        int slice = 2;
        for (const char *mode : {"Mode-A", "Mode-B", "Mode-C", "Mode-D"})
            addHfsVolume(m, "disk4", slice++, QStringLiteral("TAVIK Imager %1").arg(QLatin1String(mode)), 8 * kGB);
        addHfsVolume(m, "disk4", slice, "TAVIK VOQ", 30 * kGB);
    } else if (name == QLatin1String("two-digit-slice")) {
        addExternalDisk(m, "disk4");
        for (int slice = 2; slice <= 9; ++slice)
            m.partitions.append(Partition{QStringLiteral("disk4s%1").arg(slice), "disk4", "Apple_HFS",
                                          QStringLiteral("Spare %1").arg(slice), kGB, Machine::newUuid()});
        addHfsVolume(m, "disk4", 10, "TAVIK VOQ", 50 * kGB);
    } else if (name == QLatin1String("two-drives")) {
        // The second drive mounts under the name the Mac makes unique.
        addExternalDisk(m, "disk4");
        addHfsVolume(m, "disk4", 2, "TAVIK VOQ", 63 * kGB);
        addExternalDisk(m, "disk5");
        addHfsVolume(m, "disk5", 2, "TAVIK VOQ", 63 * kGB);
    } else if (name == QLatin1String("stale-folder")) {
        // A folder left in Volumes by an unclean eject holds the drive's name,
        // so the drive mounts as "TAVIK VOQ 1".
        writeOperatorVolume(m.volumesFolder() + "/TAVIK VOQ", QStringLiteral("3.9.0"));
        addExternalDisk(m, "disk4");
        addHfsVolume(m, "disk4", 2, "TAVIK VOQ", 63 * kGB);
    } else if (name == QLatin1String("internal-voq")) {
        // An internal disk whose archive volume carries the drive's name in
        // its own, listed before the real drive.
        addInternalDisk(m, "disk4");
        addHfsVolume(m, "disk4", 2, "TAVIK VOQ Archive", 900 * kGB);
        addExternalDisk(m, "disk5");
        addHfsVolume(m, "disk5", 2, "TAVIK VOQ", 63 * kGB);
    } else if (name == QLatin1String("fat-stick")) {
        // A camera's FAT stick plugged in beside the drive.
        addExternalDisk(m, "disk4");
        addHfsVolume(m, "disk4", 2, "TAVIK VOQ", 63 * kGB);
        addFatStick(m, "disk5", "USB DISK");
    } else if (name == QLatin1String("disk12-drive")) {
        // Simulator runtimes of a developer's Mac hold disk4 to disk11.
        for (const char *runtime : {"iOS_21F79", "iOS_22A3351", "iOS_22B81", "iOS_22C150"})
            addSystemImage(m, QStringLiteral("iOS Simulator"),
                           QStringLiteral("/Library/Developer/CoreSimulator/Volumes/") + QLatin1String(runtime),
                           QStringLiteral("local, nodev, nosuid, read-only, journaled, noowners, noatime, nobrowse"),
                           19327352832, 18790481920);
        addExternalDisk(m, "disk12");
        addHfsVolume(m, "disk12", 2, "TAVIK VOQ", 63 * kGB);
    }
    if (m.current()) {
        // A current Mac mounts sealed system assets from disk images of their
        // own. This one was attached late, on numbers above those the drives
        // and the machine's commands take, so those stay the same on both eras.
        addSystemImage(m, QStringLiteral("PKITrustStore_Cryptex"),
                       QStringLiteral("/System/Library/AssetsV2/com_apple_MobileAsset_PKITrustStore/purpose_auto/"
                                      "0b5e3c1f2d84a9e7c6f1b0a2d3e4f5a6b7c8d9e0.asset/.AssetData"),
                       QStringLiteral("sealed, local, read-only, journaled, nobrowse"), 4194304, 692224, 20);
    }
    fillVolumes(m);
    for (const Disk &d : m.disks)
        if (isUsbDrive(d))
            m.usb.insert(d.uuid, UsbIdentity{generatedSerial(d.uuid), freeUsbLocation(m)});
    QString error;
    if (!m.save(&error)) {
        printErr(QStringLiteral("macsim: %1\n").arg(error));
        return 1;
    }
    printOut(root + QLatin1Char('\n'));
    return 0;
}

namespace {

QString optionValue(const QStringList &args, const QString &name, const QString &fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QByteArray launcherScript(const QString &version, int exitCode, int steps, int stepMs, bool rewrite, bool crash)
{
    QString script = QString::fromUtf8(R"SH(#!/bin/sh
# Installer of the sample release @VERSION@ for the simulated Mac.
# Usage, from the image's root folder: /bin/sh launcher100.sh diskN
VERSION="@VERSION@"
EXIT_CODE=@EXIT@
STEPS=@STEPS@
STEP_SECONDS=@STEP_SECONDS@
REWRITE=@REWRITE@
CRASH=@CRASH@

if [ "$#" -ne 1 ]; then
    echo "launcher100.sh: expected one argument, the destination disk (diskN)" >&2
    exit 255
fi
case "$1" in
    disk[0-9]*) ;;
    *) echo "launcher100.sh: not a disk identifier: $1" >&2; exit 255 ;;
esac
for image in mode-a.dmg mode-b.dmg mode-c.dmg mode-d.dmg mode-m.dmg; do
    if [ ! -f "$image" ]; then
        echo "launcher100.sh: $image is missing from $(pwd)" >&2
        exit 253
    fi
done

echo "Image-Restore $VERSION: destination /dev/$1"
# A test that acts while the installer runs holds it after a step: the
# machine's installer-hold file names the step, and the installer waits there
# for as long as the test holds that file's lock.
hold=""
if [ -n "$TAVIK_SIM_ROOT" ] && [ -f "$TAVIK_SIM_ROOT/.macsim/installer-hold" ]; then
    hold="$TAVIK_SIM_ROOT/.macsim/installer-hold"
fi
step=1
while [ "$step" -le "$STEPS" ]; do
    echo "Restoring images to /dev/$1: step $step of $STEPS"
    if [ -n "$hold" ]; then
        held=""
        read -r held < "$hold" || true
        if [ "$held" = "$step" ]; then
            flock -s "$hold" true
        fi
    fi
    sleep "$STEP_SECONDS"
    step=$((step + 1))
done
if [ "$REWRITE" = 1 ]; then
    macsim rewrite-drive "$1" --version "$VERSION" || exit 6
fi
# A test may have the simulated Mac change right as the installer ends
# (another drive plugged in in place of this one, say): a script the test
# put into the machine's own folder runs here, with the destination disk.
if [ -n "$TAVIK_SIM_ROOT" ] && [ -f "$TAVIK_SIM_ROOT/.macsim/after-installer.sh" ]; then
    sh "$TAVIK_SIM_ROOT/.macsim/after-installer.sh" "$1"
fi
if [ "$CRASH" = 1 ]; then
    echo "Image-Restore: crashing" >&2
    kill -SEGV $$
fi
if [ "$EXIT_CODE" -ne 0 ]; then
    echo "Image-Restore: failed with status $EXIT_CODE" >&2
else
    echo "Image-Restore: done"
fi
exit "$EXIT_CODE"
)SH");
    script.replace(QLatin1String("@VERSION@"), version);
    script.replace(QLatin1String("@EXIT@"), QString::number(exitCode));
    script.replace(QLatin1String("@STEPS@"), QString::number(steps));
    script.replace(QLatin1String("@STEP_SECONDS@"), QString::number(stepMs / 1000.0, 'f', 3));
    script.replace(QLatin1String("@REWRITE@"), rewrite ? QStringLiteral("1") : QStringLiteral("0"));
    script.replace(QLatin1String("@CRASH@"), crash ? QStringLiteral("1") : QStringLiteral("0"));
    return script.toUtf8();
}

// Builds one release image; returns its path, or an empty string.
QString buildImage(const QString &outDir, const QString &channelFolder, const QString &version, qint64 size,
                   int exitCode, int steps, int stepMs, bool rewrite, bool crash)
{
    const QString staging = outDir + "/.staging-" + version;
    QDir(staging).removeRecursively();
    QDir().mkpath(staging + "/modes");
    QString error;
    QStringList entries;
    for (const char *mode : {"a", "b", "c", "d", "m"}) {
        const QString modeFolder = staging + "/modes/" + QLatin1String(mode);
        writeTextFile(modeFolder + "/mode.txt",
                      QStringLiteral("mode %1 of release %2\n").arg(QLatin1String(mode), version).toUtf8());
        if (QLatin1String(mode) == QLatin1String("m") && size > 0) {
            // Bulk of a large image: a sparse file, read back as zeros.
            QFile payload(modeFolder + "/payload.bin");
            if (!payload.open(QIODevice::WriteOnly) || !payload.resize(size)) {
                printErr(QStringLiteral("macsim: cannot make a payload of %1 bytes\n").arg(size));
                return QString();
            }
        }
        const QString name = QStringLiteral("mode-%1.dmg").arg(QLatin1String(mode));
        if (!packImage(modeFolder, {"."}, staging + "/" + name, &error)) {
            printErr(QStringLiteral("macsim: %1\n").arg(error));
            return QString();
        }
        entries << name;
    }
    writeTextFile(staging + "/launcher100.sh", launcherScript(version, exitCode, steps, stepMs, rewrite, crash));
    entries << QStringLiteral("launcher100.sh");
    QDir(staging + "/modes").removeRecursively();

    QDir().mkpath(outDir + "/" + channelFolder);
    const QString image = outDir + "/" + channelFolder + "/TAVIK_Imager_" + version + ".dmg";
    QFile::remove(image);
    if (!packImage(staging, entries, image, &error)) {
        printErr(QStringLiteral("macsim: %1\n").arg(error));
        return QString();
    }
    QDir(staging).removeRecursively();
    return image;
}

// The freshness options of a release list: --sequence N (default 1, so that
// lists built one after another are all equally new unless a test says
// otherwise), --valid-days D (below 1 makes an expired list; default 30),
// --notes TEXT and --testing-notes TEXT.
std::optional<publish_manifest::Stamp> freshnessOptions(const QStringList &args, bool keepCarried)
{
    publish_manifest::Stamp stamp;
    stamp.now = QDateTime::currentDateTimeUtc();
    bool ok = true;
    const QString sequence = optionValue(args, "--sequence", QString());
    if (!sequence.isEmpty())
        stamp.sequence = sequence.toLongLong(&ok);
    else if (!keepCarried)
        stamp.sequence = 1;
    const QString days = optionValue(args, "--valid-days", QString());
    bool okDays = true;
    if (!days.isEmpty())
        stamp.validDays = days.toInt(&okDays);
    if (!ok || !okDays) {
        printErr(QStringLiteral("macsim: --sequence and --valid-days take whole numbers\n"));
        return std::nullopt;
    }
    if (args.contains(QStringLiteral("--notes")))
        stamp.notes.insert(manifest_validator::Channel::Stable, optionValue(args, "--notes", QString()));
    if (args.contains(QStringLiteral("--testing-notes")))
        stamp.notes.insert(manifest_validator::Channel::Testing, optionValue(args, "--testing-notes", QString()));
    return stamp;
}

// Writes the manifest, with its freshness stamped, and its detached
// signature, made with the simulator's test key, as a publisher does with
// tavik-publish sign.
bool writeSignedManifest(const QString &path, const QJsonObject &manifest, publish_manifest::Stamp stamp)
{
    if (!stamp.sequence) {
        // Kept as the list carries it.
        const QJsonValue carried = manifest.value(QLatin1String(manifest_validator::kSequenceKey));
        if (carried.isDouble())
            stamp.sequence = qint64(carried.toDouble());
    }
    QString why;
    const std::optional<QByteArray> stamped = publish_manifest::stamp(QJsonDocument(manifest).toJson(), stamp, &why);
    if (!stamped) {
        printErr(QStringLiteral("macsim: %1\n").arg(why));
        return false;
    }
    const QByteArray text = *stamped;
    QFile keyFile(QString::fromUtf8(qgetenv("MACSIM_SIGNING_KEY")).isEmpty() ? QStringLiteral(TAVIK_TEST_KEY_FILE)
                                                                              : QString::fromUtf8(qgetenv("MACSIM_SIGNING_KEY")));
    const QByteArray signature = keyFile.open(QIODevice::ReadOnly) ? publish_keys::sign(text, keyFile.readAll()) : QByteArray();
    if (signature.isEmpty()) {
        printErr(QStringLiteral("macsim: cannot sign with %1\n").arg(keyFile.fileName()));
        return false;
    }
    writeTextFile(path, text);
    writeTextFile(path + QStringLiteral(".sig"), signature);
    return true;
}

} // namespace

int buildRelease(const QStringList &args)
{
    if (args.isEmpty() || args.first().startsWith(QLatin1Char('-'))) {
        printErr(QStringLiteral("usage: macsim release OUTDIR [--version V] [--testing-version V] "
                                "[--size BYTES] [--exit-code N] [--steps N] [--step-ms MS] [--no-rewrite] [--crash]\n"
                                "       [--base-url URL] [--sequence N] [--valid-days D] [--notes TEXT] [--testing-notes TEXT]\n"));
        return 2;
    }
    const QString outDir = QFileInfo(args.first()).absoluteFilePath();
    const QString version = optionValue(args, "--version", "5.0.0");
    const QString testingVersion = optionValue(args, "--testing-version", version + "-testing");
    bool okSize = true, okExit = true, okSteps = true, okStepMs = true;
    const qint64 size = optionValue(args, "--size", "0").toLongLong(&okSize);
    const int exitCode = optionValue(args, "--exit-code", "0").toInt(&okExit);
    const int steps = optionValue(args, "--steps", "3").toInt(&okSteps);
    // How long each step of the installer takes: a second, as the demo shows it.
    const int stepMs = optionValue(args, "--step-ms", "1000").toInt(&okStepMs);
    if (!okSize || size < 0 || !okExit || exitCode < 0 || exitCode > 255 || !okSteps || steps < 0 || !okStepMs
        || stepMs < 0 || stepMs > 3600000) {
        printErr(QStringLiteral("macsim: --size, --exit-code, --steps and --step-ms take whole numbers\n"));
        return 2;
    }
    const bool rewrite = !args.contains(QStringLiteral("--no-rewrite"));
    // The installer dies of a signal once it has rewritten the drive.
    const bool crash = args.contains(QStringLiteral("--crash"));
    const QString baseUrl = optionValue(args, "--base-url", "http://127.0.0.1");

    QDir().mkpath(outDir);
    const QString release = buildImage(outDir, "releases", version, size, exitCode, steps, stepMs, rewrite, crash);
    const QString testing = buildImage(outDir, "testing", testingVersion, 0, exitCode, steps, stepMs, rewrite, crash);
    if (release.isEmpty() || testing.isEmpty())
        return 1;

    const QJsonObject manifest{
        {"base_url", baseUrl},
        {"base_url-dev", baseUrl},
        {"updaters-universal",
         QJsonObject{{"tavik_imager", QJsonObject{{"url", "/releases/" + QFileInfo(release).fileName()},
                                                  {"hash-sha256", sha256Of(release)},
                                                  {"size", QFileInfo(release).size()},
                                                  {"version", version},
                                                  {"channel", "stable"}}},
                     {"tavik_imager-dev", QJsonObject{{"url", "/testing/" + QFileInfo(testing).fileName()},
                                                      {"hash-sha256", sha256Of(testing)},
                                                      {"size", QFileInfo(testing).size()},
                                                      {"version", testingVersion},
                                                      {"channel", "testing"}}}}}};
    const std::optional<publish_manifest::Stamp> stamp = freshnessOptions(args, false);
    if (!stamp || !writeSignedManifest(outDir + "/downloads.json", manifest, *stamp))
        return 1;
    printOut(release + QLatin1Char('\n') + testing + QLatin1Char('\n'));
    return 0;
}

int setManifestBase(const QStringList &args)
{
    const QString base = optionValue(args, "--base-url", QString());
    if (args.isEmpty() || base.isEmpty()) {
        printErr(QStringLiteral("usage: macsim manifest OUTDIR --base-url URL [--sequence N] [--valid-days D] "
                                "[--notes TEXT] [--testing-notes TEXT]\n"));
        return 2;
    }
    const QString path = args.first() + "/downloads.json";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        printErr(QStringLiteral("macsim: cannot read %1\n").arg(path));
        return 1;
    }
    QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    manifest["base_url"] = base;
    manifest["base_url-dev"] = base;
    const std::optional<publish_manifest::Stamp> stamp = freshnessOptions(args, true);
    return stamp && writeSignedManifest(path, manifest, *stamp) ? 0 : 1;
}

} // namespace macsim
