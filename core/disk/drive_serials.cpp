#include "core/disk/drive_serials.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace drive_serials {

namespace {

// The keys of one form of the report.
struct Keys
{
    Report report;
    const char *dataType;
    const char *serial;
    const char *location;
    const char *vendor;
};

const Keys kOlder{Report::UsbOlder, "SPUSBDataType", "serial_num", "location_id", "manufacturer"};
const Keys kNewer{Report::UsbNewer, "SPUSBHostDataType", "USBDeviceKeySerialNumber", "USBKeyLocationID",
                  "USBDeviceKeyVendorName"};

// Hubs behind hubs go a few levels deep on a real desk; far deeper nesting is
// no report a Mac printed.
const int kMaxDepth = 32;

// A key that is absent gives an empty string; one that holds anything but a
// string makes the report unreadable.
bool stringOf(const QJsonObject &object, const char *key, QString *value)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined()) {
        value->clear();
        return true;
    }
    if (!v.isString())
        return false;
    *value = v.toString().trimmed();
    return true;
}

// "0x02100000 / 3" (older form) or "0x02100000" (newer form) -> "0x02100000";
// anything else gives no location.
QString locationOf(const QString &printed)
{
    static const QRegularExpression form(QStringLiteral("\\A(0x[0-9A-Fa-f]{1,16})(?:\\s*/\\s*[0-9]+)?\\z"));
    const QRegularExpressionMatch match = form.match(printed);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Reads the devices in a node's "_items", depth first, in printed order.
bool readItems(const QJsonObject &node, const Keys &keys, int depth, QList<UsbDevice> *devices)
{
    const QJsonValue items = node.value(QLatin1String("_items"));
    if (items.isUndefined())
        return true;
    if (!items.isArray() || depth > kMaxDepth)
        return false;
    for (const QJsonValue &item : items.toArray()) {
        if (!item.isObject())
            return false;
        const QJsonObject o = item.toObject();
        UsbDevice device;
        device.report = keys.report;
        QString location;
        if (!stringOf(o, "_name", &device.product) || !stringOf(o, keys.serial, &device.serial)
            || !stringOf(o, keys.location, &location) || !stringOf(o, keys.vendor, &device.vendor))
            return false;
        device.location = locationOf(location);
        const QJsonValue media = o.value(QLatin1String("Media"));
        if (!media.isUndefined()) {
            if (!media.isArray())
                return false;
            for (const QJsonValue &entry : media.toArray()) {
                QString disk;
                if (!entry.isObject() || !stringOf(entry.toObject(), "bsd_name", &disk))
                    return false;
                if (!disk.isEmpty())
                    device.disks << disk;
            }
        }
        devices->append(device);
        if (!readItems(o, keys, depth + 1, devices))
            return false;
    }
    return true;
}

bool isWholeDiskName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("\\Adisk[0-9]+\\z"));
    return form.match(name).hasMatch();
}

QString describe(const UsbDevice &device)
{
    const QString name = QStringList{device.vendor, device.product}.join(QLatin1Char(' ')).trimmed();
    return name.isEmpty() ? QStringLiteral("a USB device with no name") : QStringLiteral("\"%1\"").arg(name);
}

} // namespace

bool HardwareId::operator==(const HardwareId &other) const
{
    return serial == other.serial && location == other.location && vendor == other.vendor
        && product == other.product && report == other.report;
}

QList<UsbDevice> usbDevices(const QString &toolOutput, bool *ok)
{
    *ok = false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(toolOutput.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject top = document.object();
    QList<UsbDevice> devices;
    bool anyForm = false;
    for (const Keys *keys : {&kOlder, &kNewer}) {
        const QJsonValue buses = top.value(QLatin1String(keys->dataType));
        if (buses.isUndefined())
            continue;
        if (!buses.isArray())
            return {};
        anyForm = true;
        // The top level lists the buses; devices sit in their "_items".
        for (const QJsonValue &bus : buses.toArray()) {
            if (!bus.isObject() || !readItems(bus.toObject(), *keys, 0, &devices))
                return {};
        }
    }
    if (!anyForm)
        return {};
    *ok = true;
    return devices;
}

bool isPlaceholderSerial(const QString &serial)
{
    const QString trimmed = serial.trimmed();
    static const QStringList words{QStringLiteral("not provided"), QStringLiteral("not available"),
                                   QStringLiteral("n/a"), QStringLiteral("none"), QStringLiteral("unknown"),
                                   QStringLiteral("null")};
    if (words.contains(trimmed.toLower()))
        return true;
    QString compact;
    int alphanumerics = 0;
    for (const QChar c : trimmed) {
        // Bytes a device sent that are no text make the whole string untrustworthy.
        if (c.category() == QChar::Other_Control || c == QChar(QChar::ReplacementCharacter))
            return true;
        if (c.isSpace() || c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.')
            || c == QLatin1Char(':'))
            continue;
        if (c.isLetterOrNumber())
            ++alphanumerics;
        compact += c.toUpper();
    }
    // Too short to tell devices apart.
    if (alphanumerics < 4)
        return true;
    if (compact.count(compact.at(0)) == compact.size())
        return true; // "000000000000", "FFFFFFFF", "********"
    // Counting runs are what factories print when they print nothing of their own.
    static const QString run = QStringLiteral("0123456789ABCDEF");
    if (compact.size() >= 6 && (run.startsWith(compact) || run.mid(1).startsWith(compact)))
        return true;
    return false;
}

Lookup lookUpDisk(const QString &toolOutput, const QString &diskName)
{
    if (!isWholeDiskName(diskName))
        return {std::nullopt, QStringLiteral("\"%1\" is not a whole disk").arg(diskName)};
    bool ok = false;
    const QList<UsbDevice> devices = usbDevices(toolOutput, &ok);
    if (!ok)
        return {std::nullopt, QStringLiteral("the USB report could not be read")};

    QList<int> holders;
    int claims = 0;
    for (int i = 0; i < devices.size(); ++i) {
        const int count = int(devices.at(i).disks.count(diskName));
        if (count > 0)
            holders << i;
        claims += count;
    }
    if (holders.isEmpty()) {
        bool anyDisk = false;
        for (const UsbDevice &device : devices)
            anyDisk = anyDisk || !device.disks.isEmpty();
        if (!anyDisk && !devices.isEmpty() && devices.first().report == Report::UsbNewer)
            return {std::nullopt, QStringLiteral("the USB report of this macOS links no device to a disk")};
        return {std::nullopt, QStringLiteral("no USB device in the report holds %1").arg(diskName)};
    }
    if (claims > 1)
        return {std::nullopt, QStringLiteral("%1 USB entries claim %2").arg(claims).arg(diskName)};
    const UsbDevice &device = devices.at(holders.first());
    // A card reader holds a disk for each slot under one serial: the serial
    // names the reader, not the card in it.
    if (device.disks.size() > 1)
        return {std::nullopt, QStringLiteral("%1 holds %2 disks (%3), so its serial number does not name %4")
                                  .arg(describe(device))
                                  .arg(device.disks.size())
                                  .arg(device.disks.join(QStringLiteral(", ")), diskName)};
    if (isPlaceholderSerial(device.serial))
        return {std::nullopt, device.serial.isEmpty()
                                  ? QStringLiteral("%1 (%2) prints no serial number").arg(describe(device), diskName)
                                  : QStringLiteral("%1 (%2) prints the placeholder serial number \"%3\"")
                                        .arg(describe(device), diskName, device.serial)};
    for (int i = 0; i < devices.size(); ++i) {
        const UsbDevice &other = devices.at(i);
        if (i == holders.first() || other.report != device.report)
            continue;
        if (other.serial.compare(device.serial, Qt::CaseInsensitive) == 0)
            return {std::nullopt, QStringLiteral("%1 (%2) prints the serial number \"%3\", as %4 does")
                                      .arg(describe(device), diskName, device.serial, describe(other))};
    }
    HardwareId id;
    id.serial = device.serial;
    id.location = device.location;
    id.vendor = device.vendor;
    id.product = device.product;
    id.report = device.report;
    return {id, QString()};
}

std::optional<HardwareId> hardwareIdOfDisk(const QString &toolOutput, const QString &diskName)
{
    return lookUpDisk(toolOutput, diskName).id;
}

} // namespace drive_serials
