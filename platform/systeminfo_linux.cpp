#include "platform/systeminfo.h"

#include <QSysInfo>

namespace system_info {

QString systemVersion()
{
    return QSysInfo::prettyProductName() + QStringLiteral(" (this host's system, not a Mac's)");
}

} // namespace system_info
