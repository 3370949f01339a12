#include "platform/buildconfig.h"

#include <QtGlobal>

namespace build_config {

QString releaseServerRoot()
{
#ifndef Q_OS_MACOS
    // Lets the demo and the tests serve releases from 127.0.0.1.
    const QString overridden = qEnvironmentVariable("TAVIK_RELEASE_SERVER_ROOT");
    if (!overridden.trimmed().isEmpty())
        return overridden.trimmed();
#endif
    return QStringLiteral(TAVIK_RELEASE_SERVER_ROOT_DEFAULT);
}

QString manualPageAddress()
{
    return QStringLiteral(TAVIK_MANUAL_URL_DEFAULT);
}

QByteArray publisherKey()
{
    return QByteArrayLiteral(TAVIK_PUBLISHER_KEY_DEFAULT);
}

QString unverifiedBuildNotice()
{
    return QStringLiteral("This build has no publisher key: it cannot verify any release, and every image's origin "
                          "is unchecked");
}

} // namespace build_config
