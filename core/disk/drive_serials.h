#pragma once

// Reads which USB device a disk is, with its hardware serial number, from the
// Mac's USB report (`system_profiler -json SPUSBDataType SPUSBHostDataType`).
// Two drives of one model, size and volume name print the same diskutil
// identity; their serial numbers differ. The reader is pure (text in, value
// out) and fails closed: whatever it cannot tell for certain is "unknown",
// never a guess.
//
// The report comes in two forms:
//  - up to macOS 15, "SPUSBDataType": buses, hubs and devices nested in
//    "_items"; a device holds "_name", "manufacturer", "serial_num",
//    "location_id" ("0x02100000 / 3": location, then the bus address) and,
//    for a storage device, a "Media" list whose entries name their whole
//    disk in "bsd_name" ("disk4");
//  - from macOS 26, "SPUSBHostDataType": the same nesting, with the keys
//    "USBDeviceKeySerialNumber", "USBKeyLocationID" ("0x02100000"),
//    "USBDeviceKeyVendorName" and "_name". A device here names no BSD disk,
//    so this form alone never links a disk to a serial; a disk is found in it
//    only where a device carries a "Media" list as the older form does.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace drive_serials {

enum class Report {
    UsbOlder, // SPUSBDataType, macOS 10.15 to 15
    UsbNewer, // SPUSBHostDataType, macOS 26 and later
};

// One USB device of the report, as printed (blanks around values removed).
struct UsbDevice
{
    Report report = Report::UsbOlder;
    QString product;      // "_name"
    QString vendor;       // "manufacturer" / "USBDeviceKeyVendorName"
    QString serial;       // as printed, placeholder or not; empty when absent
    QString location;     // "0x02100000", without the bus address; empty when absent
    QStringList disks;    // whole disks of its "Media" list, "disk4"
};

// What tells a physical drive from its twin.
struct HardwareId
{
    QString serial;       // a serial that names one device (never a placeholder)
    QString location;     // port location; empty when the report gives none
    QString vendor;
    QString product;
    Report report = Report::UsbOlder;

    bool operator==(const HardwareId &other) const;
    bool operator!=(const HardwareId &other) const { return !(*this == other); }
};

// Every USB device of the report (hubs included) in the order printed; empty
// with ok false when the text is not a USB report of either form or its
// structure is not the one a Mac prints.
QList<UsbDevice> usbDevices(const QString &toolOutput, bool *ok);

// Whether a printed serial says nothing of the device: empty, "Not Provided",
// only zeros, one repeated character, or a counting run ("0123456789ABCDEF").
bool isPlaceholderSerial(const QString &serial);

// The hardware identity of the whole disk diskName ("disk4"), or nothing when
// the report does not tell it for certain; reason then says why, for the log.
struct Lookup
{
    std::optional<HardwareId> id;
    QString reason;
};
Lookup lookUpDisk(const QString &toolOutput, const QString &diskName);

// lookUpDisk without the reason.
std::optional<HardwareId> hardwareIdOfDisk(const QString &toolOutput, const QString &diskName);

} // namespace drive_serials
