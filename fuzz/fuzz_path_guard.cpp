// The clean-up path guard: a path it accepts resolves, by a walk of its own
// segments here, to the backup folder or somewhere below it.
#include "core/base/tavik_cleanup.h"
#include "fuzz_support.h"

#include <QStringList>

#include <cstdlib>

namespace {

const char kHome[] = "/Users/op";

// Resolves "." and ".." and repeated slashes; a relative path is taken from
// the working folder "/work", where nothing of the backup lies.
QString resolved(const QString &path)
{
    QStringList segments;
    const QString absolute = path.startsWith(QLatin1Char('/')) ? path : QStringLiteral("/work/") + path;
    for (const QString &segment : absolute.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (!segments.isEmpty())
                segments.removeLast();
            continue;
        }
        segments << segment;
    }
    return QLatin1Char('/') + segments.join(QLatin1Char('/'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("HOME", kHome, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = fuzz_support::text(data, size);
    if (!tavik_cleanup::is_removal_path_safe(path))
        return 0;
    const QString folder = QStringLiteral("/Users/op/TAVIK_IMAGER_BACKUP");
    const QString where = resolved(path);
    FUZZ_CHECK(where == folder || where.startsWith(folder + QLatin1Char('/')), path + QStringLiteral(" -> ") + where);
    return 0;
}
