#include "sim/usb_report.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace macsim {

namespace {

const char kOlderType[] = "SPUSBDataType";
const char kNewerType[] = "SPUSBHostDataType";
// The USB controller of the simulated Apple-silicon Mac; drives sit on its
// second bus (locations 0x01......).
const char kController[] = "AppleT8103USBXHCI";
// diskutil gives every EFI system partition this volume UUID.
const char kEfiVolumeUuid[] = "0E239BC6-F960-3107-89CF-1C97F78BB46B";

// What a drive tells of itself over USB, by the model the machine names it.
struct Model
{
    QString manufacturer;
    QString vendorId;     // "0x0781"
    QString vendorName;   // the vendor's registered name, printed after the id in the older form
    QString productId;
    QString version;      // bcdDevice: "10.12" in the older form, "0x1012" in the newer
    bool superSpeed = true;
};

Model modelOf(const Disk &d)
{
    if (d.mediaName.contains(QLatin1String("Extreme")))
        return {QStringLiteral("SanDisk"), QStringLiteral("0x0781"), QStringLiteral("SanDisk Corporation"),
                QStringLiteral("0x558c"), QStringLiteral("10.12"), true};
    if (d.mediaName.contains(QLatin1String("Flash")))
        return {QStringLiteral("Generic"), QStringLiteral("0x058f"), QStringLiteral("Alcor Micro Corp."),
                QStringLiteral("0x6387"), QStringLiteral("1.03"), false};
    return {QStringLiteral("JMicron"), QStringLiteral("0x152d"), QStringLiteral("JMicron Technology Corp."),
            QStringLiteral("0x0583"), QStringLiteral("2.14"), true};
}

// "64.02 GB", "209.7 MB", "1 TB": powers of 1000; no decimals for KB, one
// for MB, two above, trailing zeros dropped.
QString reportSize(qint64 bytes)
{
    static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1000.0 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    if (unit == 0)
        return QStringLiteral("%1 bytes").arg(bytes);
    const int decimals = std::min(unit - 1, 2);
    QString number = QString::number(value, 'f', decimals);
    while (decimals > 0 && number.endsWith(QLatin1Char('0')))
        number.chop(1);
    if (number.endsWith(QLatin1Char('.')))
        number.chop(1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString fileSystemName(const QString &fs)
{
    if (fs == QLatin1String("hfs"))
        return QStringLiteral("Journaled HFS+");
    if (fs == QLatin1String("msdos"))
        return QStringLiteral("MS-DOS FAT32");
    if (fs == QLatin1String("exfat"))
        return QStringLiteral("ExFAT");
    if (fs == QLatin1String("apfs"))
        return QStringLiteral("APFS");
    return fs;
}

const Volume *volumeOn(const Machine &m, const QString &device)
{
    for (const Volume &v : m.volumes)
        if (v.device == device)
            return &v;
    return nullptr;
}

// The partitions of a drive as the older form lists them under its medium.
QJsonArray mediaVolumes(const Machine &m, const Disk &d)
{
    QJsonArray volumes;
    for (const Partition &p : m.partitionsOf(d.id)) {
        QJsonObject o{{"bsd_name", p.id}, {"iocontent", p.type}, {"size", reportSize(p.size)},
                      {"size_in_bytes", double(p.size)}};
        const Volume *v = volumeOn(m, p.id);
        if (p.type == QLatin1String("EFI")) {
            o["_name"] = QStringLiteral("EFI");
            o["file_system"] = QStringLiteral("MS-DOS FAT32");
            o["volume_uuid"] = QLatin1String(kEfiVolumeUuid);
        } else if (v) {
            o["_name"] = v->name;
            o["file_system"] = fileSystemName(v->fs);
            o["volume_uuid"] = v->uuid;
            if (!v->mountPoint.isEmpty()) {
                const qint64 free = std::max<qint64>(0, v->size - v->used);
                o["free_space"] = reportSize(free);
                o["free_space_in_bytes"] = double(free);
                o["mount_point"] = v->mountPoint;
                o["writable"] = v->readOnly ? QStringLiteral("no") : QStringLiteral("yes");
            }
        } else {
            // A partition with no volume of its own (an APFS store) goes by its identifier.
            o["_name"] = p.id;
        }
        volumes.append(o);
    }
    return volumes;
}

QJsonObject olderDevice(const Machine &m, const Disk &d, int address)
{
    const UsbIdentity usb = m.usb.value(d.uuid);
    const Model model = modelOf(d);
    const QString scheme = d.scheme == QLatin1String("FDisk_partition_scheme")
                               ? QStringLiteral("master_boot_record_partition_map_type")
                               : QStringLiteral("guid_partition_map_type");
    const QJsonObject medium{{"_name", d.mediaName},
                             {"bsd_name", d.id},
                             {"Logical Unit", 0},
                             {"partition_map_type", scheme},
                             {"removable_media", "no"},
                             {"size", reportSize(d.size)},
                             {"size_in_bytes", double(d.size)},
                             {"smart_status", "Verified"},
                             {"USB Interface", 0},
                             {"volumes", mediaVolumes(m, d)}};
    QJsonObject o{{"_name", d.mediaName},
                  {"bcd_device", model.version},
                  {"bus_power", model.superSpeed ? "900" : "500"},
                  {"bus_power_used", model.superSpeed ? "896" : "200"},
                  {"device_speed", model.superSpeed ? "super_speed" : "high_speed"},
                  {"extra_current_used", "0"},
                  {"location_id", QStringLiteral("%1 / %2").arg(usb.location).arg(address)},
                  {"manufacturer", model.manufacturer},
                  {"Media", QJsonArray{medium}},
                  {"product_id", model.productId},
                  {"vendor_id", QStringLiteral("%1  (%2)").arg(model.vendorId, model.vendorName)}};
    // A device with no serial string has no such key.
    if (!usb.serial.isEmpty())
        o["serial_num"] = usb.serial;
    return o;
}

QJsonObject newerDevice(const Machine &m, const Disk &d)
{
    const UsbIdentity usb = m.usb.value(d.uuid);
    const Model model = modelOf(d);
    const QString version = QStringLiteral("0x%1").arg(QString(model.version).remove(QLatin1Char('.')), 4, QLatin1Char('0'));
    return QJsonObject{{"_name", d.mediaName},
                       {"USBDeviceKeyLinkSpeed", model.superSpeed ? "5 Gb/s" : "480 Mb/s"},
                       {"USBDeviceKeyPowerAllocation", model.superSpeed ? "4.48 W (896 mA)" : "1.00 W (200 mA)"},
                       {"USBDeviceKeyProductID", model.productId},
                       {"USBDeviceKeyProductVersion", version},
                       {"USBDeviceKeySerialNumber", usb.serial.isEmpty() ? QStringLiteral("Not Provided") : usb.serial},
                       {"USBDeviceKeyVendorID", model.vendorId},
                       {"USBDeviceKeyVendorName", model.manufacturer},
                       {"USBKeyHardwareType", "Removable"},
                       {"USBKeyLocationID", usb.location}};
}

// The drives in port order, the order a Mac lists them in.
QList<Disk> usbDrivesOf(const Machine &m)
{
    QList<Disk> drives;
    for (const Disk &d : m.disks)
        if (isUsbDrive(d))
            drives << d;
    std::stable_sort(drives.begin(), drives.end(), [&m](const Disk &a, const Disk &b) {
        return m.usb.value(a.uuid).location < m.usb.value(b.uuid).location;
    });
    return drives;
}

QJsonArray olderReport(const Machine &m)
{
    QJsonArray devices;
    int address = 1;
    for (const Disk &d : usbDrivesOf(m))
        devices.append(olderDevice(m, d, address++));
    QJsonObject second{{"_name", "USB31Bus"}, {"host_controller", kController}};
    if (!devices.isEmpty())
        second["_items"] = devices;
    return QJsonArray{QJsonObject{{"_name", "USB31Bus"}, {"host_controller", kController}}, second};
}

QJsonArray newerReport(const Machine &m)
{
    QJsonArray devices;
    for (const Disk &d : usbDrivesOf(m))
        devices.append(newerDevice(m, d));
    const auto bus = [](const char *location) {
        return QJsonObject{{"_name", "USB 3.1 Bus"}, {"Driver", kController}, {"USBKeyHardwareType", "Built-in"},
                           {"USBKeyLocationID", location}};
    };
    QJsonObject second = bus("0x01000000");
    if (!devices.isEmpty())
        second["_items"] = devices;
    return QJsonArray{bus("0x00000000"), second};
}

// JSON as system_profiler prints it: keys in alphabetical order ignoring
// case, two blanks a level, " : " between key and value, an empty list as
// two line breaks between its brackets, slashes left as they are.
QString quoted(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + c;
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c.unicode() < 0x20)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString appleJson(const QJsonValue &value, int level)
{
    const QString inner(2 * (level + 1), QLatin1Char(' '));
    const QString outer(2 * level, QLatin1Char(' '));
    if (value.isString())
        return quoted(value.toString());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return QString::number(qint64(value.toDouble()));
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        if (array.isEmpty())
            return QStringLiteral("[\n\n") + outer + QLatin1Char(']');
        QStringList items;
        for (const QJsonValue &item : array)
            items << inner + appleJson(item, level + 1);
        return QStringLiteral("[\n") + items.join(QStringLiteral(",\n")) + QLatin1Char('\n') + outer + QLatin1Char(']');
    }
    const QJsonObject object = value.toObject();
    QStringList keys = object.keys();
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    QStringList members;
    for (const QString &key : keys)
        members << inner + quoted(key) + QStringLiteral(" : ") + appleJson(object.value(key), level + 1);
    return QStringLiteral("{\n") + members.join(QStringLiteral(",\n")) + QLatin1Char('\n') + outer + QLatin1Char('}');
}

} // namespace

bool isUsbDrive(const Disk &d)
{
    return d.kind == QLatin1String("physical") && !d.internal && d.protocol == QLatin1String("USB");
}

QStringList usbDataTypes(const Machine &m)
{
    if (m.usbHostReport())
        return {QLatin1String(kOlderType), QLatin1String(kNewerType)};
    return {QLatin1String(kOlderType)};
}

QString formatUsbReport(const Machine &m, const QStringList &dataTypes)
{
    QJsonObject top;
    const QStringList known = usbDataTypes(m);
    for (const QString &type : dataTypes) {
        if (!known.contains(type))
            continue;
        if (type == QLatin1String(kNewerType))
            top[type] = newerReport(m);
        else
            top[type] = m.usbHostReport() ? QJsonArray() : olderReport(m);
    }
    return appleJson(top, 0) + QLatin1Char('\n');
}

QString generatedSerial(const QString &diskUuid)
{
    const QByteArray digest = QCryptographicHash::hash(diskUuid.toUtf8(), QCryptographicHash::Sha1);
    return QString::fromLatin1(digest.toHex().toUpper().left(24));
}

QString freeUsbLocation(const Machine &m)
{
    QStringList taken;
    for (const UsbIdentity &identity : m.usb)
        taken << identity.location;
    // Fifteen ports on the bus, then ports behind a hub on the last of them.
    for (int port = 1; port <= 15; ++port) {
        const QString location = QStringLiteral("0x%1").arg(0x01000000 + (port << 20), 8, 16, QLatin1Char('0'));
        if (!taken.contains(location))
            return location;
    }
    for (int port = 1;; ++port) {
        const QString location = QStringLiteral("0x%1").arg(0x01f00000 + (port << 16), 8, 16, QLatin1Char('0'));
        if (!taken.contains(location))
            return location;
    }
}

} // namespace macsim
