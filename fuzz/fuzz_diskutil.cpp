// diskutil readers: key-line values and the APFS container test.
#include "core/disk/tool_output.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QString> in = fuzz_support::parts(data, size, 2);
    const QString &output = in.at(0);
    for (const char *label : {"Part of Whole:", "APFS Physical Store:", "Device Location:", "Volume Name:"}) {
        const QString value = tool_output::keyLineValue(output, QLatin1String(label));
        FUZZ_CHECK(value == value.trimmed(), value);
        FUZZ_CHECK(value.isEmpty() || output.contains(value), value);
    }
    const bool container = tool_output::isApfsContainerListing(output);
    FUZZ_CHECK(!container || !output.isEmpty(), output);
    return 0;
}
