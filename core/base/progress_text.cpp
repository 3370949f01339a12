#include "core/base/progress_text.h"

namespace progress_text {

QString duration(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds / 60 % 60;
    const qint64 rest = seconds % 60;
    // Two units at most: "1 h 20 min", never "1 h 20 min 7 s".
    if (hours > 0)
        return minutes > 0 ? QStringLiteral("%1 h %2 min").arg(hours).arg(minutes) : QStringLiteral("%1 h").arg(hours);
    if (minutes > 0)
        return rest > 0 ? QStringLiteral("%1 min %2 s").arg(minutes).arg(rest) : QStringLiteral("%1 min").arg(minutes);
    return QStringLiteral("%1 s").arg(rest);
}

QString bytes(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(qMax<qint64>(bytes, 0));
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes) / 1000.0;
    int unit = 0;
    // 999.95 would print as "1000.0": move up a unit before it does.
    while (value >= 999.95 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString amount(qint64 done, qint64 total)
{
    if (total <= 0)
        return bytes(done);
    return QStringLiteral("%1 of %2").arg(bytes(done), bytes(total));
}

QString rate(double bytesPerSecond)
{
    const qint64 whole = bytesPerSecond > 0 ? qint64(bytesPerSecond) : 0;
    return bytes(whole) + QStringLiteral("/s");
}

QString time_left(qint64 seconds)
{
    return QStringLiteral("About %1 left").arg(duration(seconds));
}

} // namespace progress_text
