#include "core/base/log_header.h"

#include "core/base/tavik_static_functions.h"
#include "platform/buildconfig.h"
#include "platform/bundleinfo.h"
#include "platform/systeminfo.h"

namespace log_header {

QStringList lines(const facts &f)
{
    const QString version = f.updaterVersion.trimmed();
    return {
        QStringLiteral("Updater version: ") + (version.isEmpty() ? QStringLiteral("unknown (the bundle names none)") : version),
        QStringLiteral("System version: ") + f.systemVersion,
        QStringLiteral("Release server: ") + (f.serverRoot.isEmpty() ? QStringLiteral("none") : f.serverRoot),
        QStringLiteral("Publisher key: ")
            + (f.publisherKeyBuiltIn ? QStringLiteral("built in (releases are verified)")
                                     : QStringLiteral("none (releases cannot be verified)")),
    };
}

facts gather()
{
    facts f;
    f.updaterVersion = get_bundle_short_version();
    f.systemVersion = system_info::systemVersion();
    f.serverRoot = build_config::releaseServerRoot();
    f.publisherKeyBuiltIn = !build_config::publisherKey().isEmpty();
    return f;
}

void write()
{
    const QString sig = QStringLiteral("void log_header::write()");
    for (const QString &line : lines(gather()))
        tavik_static_functions::debug_normal(line, sig);
}

} // namespace log_header
