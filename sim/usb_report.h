#pragma once

// The Mac's USB report, `system_profiler -json SPUSBDataType SPUSBHostDataType`,
// as the simulated machine prints it: its external USB drives with their
// serial numbers and port locations. Up to macOS 15 the drives are listed
// under SPUSBDataType, each with the whole disk it holds ("Media" /
// "bsd_name"); from macOS 26 under SPUSBHostDataType, which names no disk,
// while SPUSBDataType is an empty list.

#include "sim/machine.h"

namespace macsim {

// The data types of the report a Mac of this release knows.
QStringList usbDataTypes(const Machine &m);
// The report of the requested data types (those the machine does not know are
// left out, as a Mac leaves them out), laid out as system_profiler -json does.
QString formatUsbReport(const Machine &m, const QStringList &dataTypes);

// Whether a disk is a drive on the machine's USB bus.
bool isUsbDrive(const Disk &d);
// A serial number of the form a USB drive prints, made from the disk's UUID:
// stable for the drive, different from every other drive's.
QString generatedSerial(const QString &diskUuid);
// The lowest USB port location no drive of the machine (plugged or not) has:
// "0x01100000", "0x01200000", ...
QString freeUsbLocation(const Machine &m);

} // namespace macsim
