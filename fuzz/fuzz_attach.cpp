// `hdiutil attach` device pick: whatever the output, the device handed to
// `diskutil mount` is a disk node that the output itself names at the start
// of a line, never a word of the chatter around the table.
#include "core/disk/tool_output.h"
#include "fuzz_support.h"

#include <QRegularExpression>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString output = fuzz_support::text(data, size);
    const QString device = tool_output::attachedDeviceToMount(output);
    if (device.isEmpty())
        return 0;
    static const QRegularExpression node(QStringLiteral("\\A/dev/disk[0-9]+(s[0-9]+)?\\z"));
    FUZZ_CHECK(node.match(device).hasMatch(), device);
    bool named = false;
    for (const QString &line : tool_output::lines(output))
        named = named || line.trimmed().startsWith(device);
    FUZZ_CHECK(named, device);
    return 0;
}
