#include "core/base/window_titles.h"

#include "platform/bundleinfo.h"

namespace window_titles {

QString compose(const QString &product, const QString &purpose)
{
    const QString name = product.trimmed().isEmpty() ? QString::fromLatin1(kFallbackProduct) : product.trimmed();
    if (purpose.trimmed().isEmpty())
        return name;
    return name + QStringLiteral(" \u2013 ") + purpose.trimmed();
}

QString title(const char *purpose)
{
    return compose(get_bundle_name(), QString::fromUtf8(purpose));
}

QString mainWindow(const QString &product, const QString &version)
{
    return compose(product, version.trimmed().isEmpty() ? QString() : QStringLiteral("Version ") + version.trimmed());
}

QString mainWindow()
{
    return mainWindow(get_bundle_name(), get_bundle_short_version());
}

} // namespace window_titles
