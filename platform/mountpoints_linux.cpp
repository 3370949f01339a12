#include "platform/mountpoints.h"

#include <QFile>

namespace host_mounts {

std::optional<QStringList> mountPoints()
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The table is a generated file whose size reads as 0: read it to the end.
    return mountPointsFromMountInfo(QString::fromUtf8(table.readAll()));
}

} // namespace host_mounts
