// USB report reader: a disk it names has exactly one device holding it, with
// a serial that is no placeholder and that no other device of the report
// prints; whenever it names none it says why; an unreadable report lists no
// devices.
#include "core/disk/drive_serials.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The report, then the disk asked for ("disk4" when none is given).
    const QList<QString> parts = fuzz_support::parts(data, size, 2);
    const QString disk = parts.at(1).isEmpty() ? QStringLiteral("disk4") : parts.at(1);
    bool ok = false;
    const QList<drive_serials::UsbDevice> devices = drive_serials::usbDevices(parts.at(0), &ok);
    FUZZ_CHECK(ok || devices.isEmpty(), parts.at(0));
    const drive_serials::Lookup lookup = drive_serials::lookUpDisk(parts.at(0), disk);
    FUZZ_CHECK(lookup.id.has_value() == lookup.reason.isEmpty(), lookup.reason);
    if (!lookup.id)
        return 0;
    FUZZ_CHECK(ok, parts.at(0));
    FUZZ_CHECK(!drive_serials::isPlaceholderSerial(lookup.id->serial), lookup.id->serial);
    int holders = 0;
    int sameSerial = 0;
    for (const drive_serials::UsbDevice &device : devices) {
        holders += int(device.disks.count(disk));
        if (device.report == lookup.id->report
            && device.serial.compare(lookup.id->serial, Qt::CaseInsensitive) == 0)
            ++sameSerial;
    }
    FUZZ_CHECK(holders == 1, disk);
    FUZZ_CHECK(sameSerial == 1, lookup.id->serial);
    return 0;
}
