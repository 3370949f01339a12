// `df -h` reader: every path it yields is non-empty and trimmed, and no
// header, devfs or automounter line yields one.
#include "core/disk/tool_output.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString output = fuzz_support::text(data, size);
    const QStringList paths = tool_output::dfMountPaths(output);
    int eligible = 0;
    for (const QString &line : tool_output::lines(output)) {
        const QString trimmed = line.trimmed();
        if (!trimmed.contains(QLatin1String("Filesystem")) && !trimmed.contains(QLatin1String("map"))
            && !trimmed.contains(QLatin1String("devfs")))
            ++eligible;
    }
    FUZZ_CHECK(paths.size() <= eligible, output);
    for (const QString &path : paths) {
        FUZZ_CHECK(!path.isEmpty() && path == path.trimmed(), path);
        FUZZ_CHECK(!path.contains(QLatin1Char('"')), path);
    }
    return 0;
}
