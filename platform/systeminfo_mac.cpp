#include "platform/systeminfo.h"

#include "core/base/tavik_static_functions.h"

namespace system_info {

QString systemVersion()
{
    const CommandResult result =
        tavik_static_functions::run_command(QStringLiteral("/usr/bin/sw_vers"), {QStringLiteral("-productVersion")}, 10000);
    const QString version = result.output.trimmed();
    if (version.isEmpty() || version.contains(QLatin1Char('\n')))
        return QStringLiteral("macOS (sw_vers gave no version)");
    return QStringLiteral("macOS ") + version;
}

} // namespace system_info
