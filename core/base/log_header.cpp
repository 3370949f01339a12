#include "core/base/log_header.h"

#include "core/base/tavik_log.h"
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
            + (f.publisherKeyBuiltIn
                   ? QStringLiteral("built in (releases are verified)")
                         + (f.publisherKey.isEmpty() ? QString()
                                                     : QStringLiteral(", key ")
                                                           + QString::fromLatin1(f.publisherKey.left(16).toLower())
                                                           + QStringLiteral("..."))
                   : QStringLiteral("none (releases cannot be verified)")),
        QStringLiteral("Front end: ") + (f.frontEnd.isEmpty() ? QStringLiteral("unknown") : f.frontEnd),
    };
}

facts gather(const QString &frontEnd)
{
    facts f;
    f.frontEnd = frontEnd;
    f.updaterVersion = get_bundle_short_version();
    f.systemVersion = system_info::systemVersion();
    f.serverRoot = build_config::releaseServerRoot();
    f.publisherKey = build_config::publisherKey();
    f.publisherKeyBuiltIn = !f.publisherKey.isEmpty();
    return f;
}

void write(const QString &frontEnd)
{
    const QString sig = QStringLiteral("void log_header::write()");
    for (const QString &line : lines(gather(frontEnd)))
        tavik_log::debug_normal(line, sig);
}

} // namespace log_header
