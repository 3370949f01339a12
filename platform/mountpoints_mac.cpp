#include "platform/mountpoints.h"

#include <QFile>

#include <sys/mount.h>
#include <sys/param.h>

namespace host_mounts {

std::optional<QStringList> mountPoints()
{
    QStringList mounts;
    struct statfs *table = nullptr;
    const int count = getmntinfo(&table, MNT_NOWAIT);
    if (count <= 0)
        return std::nullopt;
    for (int i = 0; i < count; ++i)
        mounts.append(QFile::decodeName(table[i].f_mntonname));
    return mounts;
}

} // namespace host_mounts
