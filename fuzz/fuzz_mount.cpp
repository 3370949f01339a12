// Mount-table readers: the line parser, the HFS path reader, the name rule
// and the whole-disk cut of a device.
#include "core/disk/drive_gate.h"
#include "core/disk/tool_output.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString output = fuzz_support::text(data, size);
    const QStringList hfs = tool_output::hfsMountPaths(output);
    tool_output::allMountPaths(output);
    for (const QString &path : hfs)
        FUZZ_CHECK(path.startsWith(QLatin1Char('/')), path);
    for (const tool_output::MountEntry &entry : tool_output::parseMountTable(output)) {
        FUZZ_CHECK(entry.mountPath.startsWith(QLatin1Char('/')), entry.mountPath);
        FUZZ_CHECK(output.contains(entry.device + QLatin1String(" on ") + entry.mountPath + QLatin1String(" (")),
                   entry.device);
        // The cut to a whole disk only ever shortens the device it was given.
        const QString disk = drive_gate::diskOfDevice(entry.device);
        if (!disk.isEmpty()) {
            FUZZ_CHECK(entry.device.startsWith(QLatin1String("/dev/") + disk), entry.device);
            FUZZ_CHECK(drive_gate::isWholeDiskNode(QLatin1String("/dev/") + disk), disk);
        }
        drive_gate::roleOfVolumeName(drive_gate::volumeNameOfMountPath(entry.mountPath));
    }
    // Also cut the raw input as a device.
    const QString disk = drive_gate::diskOfDevice(output);
    if (!disk.isEmpty())
        FUZZ_CHECK(output.startsWith(QLatin1String("/dev/") + disk), output);
    return 0;
}
