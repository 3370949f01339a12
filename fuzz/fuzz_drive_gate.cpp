// The drive gate over arbitrary tool output: the mount table, then the
// answers diskutil gives, one part each in the order they are asked for.
// Whatever the text, a drive it answers with is a whole disk, not one that
// its diskutil answer calls internal, and not the disk mounted at "/".
#include "core/disk/drive_gate.h"
#include "fuzz_support.h"

#include <QMap>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QString> in = fuzz_support::parts(data, size, 1);
    int next = 1;
    QMap<QString, QString> given;
    const drive_gate::DiskutilQuery diskutil = [&](const QStringList &arguments) {
        const QString answer = in.value(next++);
        given.insert(arguments.join(QLatin1Char(' ')), answer);
        // A part that reads "@SILENT@" stands for a tool that never answered.
        if (answer == QLatin1String("@SILENT@"))
            return drive_gate::ToolAnswer{false, QString()};
        return drive_gate::ToolAnswer{true, answer.trimmed()};
    };
    const drive_gate::Verdict verdict = drive_gate::decide({true, in.at(0)}, diskutil, QStringLiteral("/Volumes/"));
    if (!verdict.isDrive()) {
        FUZZ_CHECK(verdict.drive.node.isEmpty() && verdict.drive.mainVolume.isEmpty(), verdict.drive.node);
        FUZZ_CHECK(!verdict.reason.isEmpty(), in.at(0));
        return 0;
    }
    const QString node = verdict.drive.node;
    FUZZ_CHECK(drive_gate::isWholeDiskNode(node), node);
    const QString info = given.value(QLatin1String("info ") + node);
    FUZZ_CHECK(tool_output::keyLineValue(info, QStringLiteral("Device Location:")) != QLatin1String("Internal"), info);
    FUZZ_CHECK(tool_output::keyLineValue(info, QStringLiteral("Internal:")) != QLatin1String("Yes"), info);
    for (const tool_output::MountEntry &entry : tool_output::parseMountTable(in.at(0))) {
        if (entry.mountPath == QLatin1String("/"))
            FUZZ_CHECK(QLatin1String("/dev/") + drive_gate::diskOfDevice(entry.device) != node, entry.device);
        if (entry.mountPath == verdict.drive.mainVolume)
            FUZZ_CHECK(drive_gate::roleOfVolumeName(drive_gate::volumeNameOfMountPath(entry.mountPath))
                           == drive_gate::VolumeRole::Main,
                       entry.mountPath);
    }
    FUZZ_CHECK(verdict.drive.mainVolume.isEmpty() || verdict.drive.volumes.contains(verdict.drive.mainVolume),
               verdict.drive.mainVolume);
    return 0;
}
