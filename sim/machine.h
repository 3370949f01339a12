#pragma once

// The simulated Mac's state: disks, partitions, APFS containers and volumes,
// kept as JSON under the machine's root folder.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace macsim {

struct Disk
{
    QString id;             // "disk4"
    QString kind;           // "physical", "image" or "synthesized"
    bool internal = false;
    QString protocol;       // "USB", "Disk Image", "Apple Fabric", ...
    QString mediaName;      // "Device / Media Name"
    qint64 size = 0;
    QString scheme;         // "GUID_partition_scheme" for partitioned disks
    QString imagePath;      // kind "image": the attached file
    QString physicalStore;  // kind "synthesized": partition that backs the container
    QString uuid;
    // Counts the times the disk appeared: each plug-in is a new appearance,
    // which `diskutil activity` reports even when it comes back unchanged.
    int appearance = 0;
};

// What a USB drive tells of itself on the bus.
struct UsbIdentity
{
    QString serial;   // empty: the drive prints no serial number
    QString location; // port location, "0x01100000"
};

struct Partition
{
    QString id;             // "disk4s2"
    QString disk;           // "disk4"
    QString type;           // "EFI", "Apple_HFS", "Apple_APFS"
    QString name;
    qint64 size = 0;
    QString uuid;
};

struct Volume
{
    QString device;         // "disk4s2" or "disk6s1"
    QString name;
    QString fs;             // "hfs", "apfs", "msdos"
    QString mountPoint;     // empty when not mounted
    bool readOnly = false;
    bool system = false;    // a volume of the start-up disk
    QString options;        // mount options after the file-system type
    qint64 size = 0;
    qint64 used = 0;
    QString uuid;
    QString parkedAt;       // content folder while not mounted
    bool customIcon = false;
    QString role;           // APFS role: "System", "Data", "Preboot", "VM", ...; empty for none
    bool sealed = false;    // a sealed APFS volume or snapshot
};

// The macOS releases whose tool output the simulator prints: the older forms
// (up to macOS 12) and the current ones (macOS 13 and later).
const int kOlderMacos = 12;
const int kCurrentMacos = 15;
// macOS 26 and later: the USB report in its newer form (SPUSBHostDataType);
// every other tool prints the current forms.
const int kUsbHostMacos = 26;

struct Machine
{
    QString root;
    int macos = kCurrentMacos;
    QList<Disk> disks;
    QList<Partition> partitions;
    QList<Volume> volumes;
    QStringList customIconPaths;
    // A drive that was unplugged, kept with its identifiers of the time.
    QList<Disk> unpluggedDisks;
    QList<Partition> unpluggedPartitions;
    QList<Volume> unpluggedVolumes;
    // A fault diskutil shows on demand: "hang" (never answers) or
    // "apfs-error" (apfs list prints an error of its own); empty for none.
    QString diskutilFault;
    // The USB drives' serial numbers and ports, by disk UUID (kept while unplugged).
    QMap<QString, UsbIdentity> usb;

    // macOS 13 and later: short inode counts in df, system disk images.
    bool current() const { return macos >= 13; }
    bool usbHostReport() const { return macos >= kUsbHostMacos; }

    bool load(QString *error);
    // Sizes rounded up to whole sectors and used space to allocation blocks, then written.
    bool save(QString *error);
    void normalise();

    QString statePath() const { return root + QStringLiteral("/.macsim/state.json"); }
    // The file the machine's tools lock (flock) while they use the machine.
    // It is made with the machine and stays, so that a tool that only looks
    // leaves the machine's files as they were.
    QString lockPath() const { return root + QStringLiteral("/.macsim/lock"); }
    QString parkingFolder() const { return root + QStringLiteral("/.macsim/parked"); }
    QString volumesFolder() const { return root + QStringLiteral("/Volumes"); }

    Disk *disk(const QString &id);
    const Disk *disk(const QString &id) const;
    Partition *partition(const QString &id);
    Volume *volumeByDevice(const QString &id);
    Volume *volumeByMountPoint(const QString &path);
    // Resolves "disk4", "/dev/disk4", "disk4s2" or a mount point to an identifier.
    QString resolve(const QString &argument);
    bool isWholeDisk(const QString &id) const;

    QList<Partition> partitionsOf(const QString &diskId) const;
    QList<Volume> volumesOfContainer(const QString &diskId) const;
    // Every disk that belongs to a physical or image disk: itself and the
    // containers whose store lies on it.
    QStringList familyOf(const QString &diskId) const;
    // The lowest disk number not in use, from lowest on.
    QString nextFreeDisk(int lowest = 0) const;
    // A free folder for a volume of this name under Volumes ("NAME", "NAME 1", ...).
    QString freeMountPoint(const QString &name) const;
    static QString newUuid();
};

// A volume of an external drive, not yet mounted.
Volume externalVolume(const QString &device, const QString &name, const QString &fs, qint64 size,
                      qint64 used = 2 * 1048576);

// Whole-disk part of a device identifier: "disk4s2" -> "disk4".
QString wholeDiskOf(const QString &id);

} // namespace macsim
