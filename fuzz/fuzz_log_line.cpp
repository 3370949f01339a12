// The log line's operation name: never longer than the signature, no blank
// at either end, no "*" and no "(".
#include "core/base/tavik_log.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString signature = fuzz_support::text(data, size);
    const QString name = tavik_log::operation_name(signature);
    FUZZ_CHECK(name.size() <= signature.size(), signature);
    FUZZ_CHECK(name == name.trimmed(), name);
    FUZZ_CHECK(!name.contains(QLatin1Char('*')) && !name.contains(QLatin1Char('(')), name);
    tavik_log::format_log_line(signature, signature, QStringLiteral("2026-12-12 10:00:00"));
    return 0;
}
