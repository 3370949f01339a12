#include "platform/bundleinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QXmlStreamReader>

namespace bundle_info {

QString infoPlistPath()
{
    // Contents/MacOS/<executable> -> Contents/Info.plist
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../Info.plist"));
}

QString readInfoValue(const QString &plistPath, const QString &key)
{
    QFile file(plistPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return plistStringValue(file.readAll(), key).value_or(QString());
}

std::optional<QString> plistStringValue(const QByteArray &text, const QString &key)
{
    QXmlStreamReader xml(text);
    // Depth of the element being read: 1 = <plist>, 2 = the top-level <dict>,
    // 3 = its keys and values.
    int depth = 0;
    bool inTopDict = false;
    bool isPlist = false;
    QString lastKey;
    std::optional<QString> value;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const QStringRef name = xml.name();
            if (depth == 1) {
                isPlist = name == QLatin1String("plist");
            } else if (depth == 2 && name == QLatin1String("dict")) {
                inTopDict = true;
            } else if (inTopDict && depth == 3) {
                if (name == QLatin1String("key")) {
                    lastKey = xml.readElementText();
                    --depth;
                } else {
                    const bool wanted = lastKey == key && name == QLatin1String("string") && !value;
                    lastKey.clear();
                    if (wanted) {
                        value = xml.readElementText();
                        --depth;
                    }
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (depth == 2)
                inTopDict = false;
            --depth;
        }
    }
    // A damaged file says nothing for certain, not even the part before the damage.
    if (xml.hasError() || !isPlist)
        return std::nullopt;
    return value;
}

} // namespace bundle_info

QString get_bundle_name()
{
    return bundle_info::readInfoValue(bundle_info::infoPlistPath(), QStringLiteral("CFBundleName"));
}

QString get_bundle_short_version()
{
    return bundle_info::readInfoValue(bundle_info::infoPlistPath(), QStringLiteral("CFBundleShortVersionString"));
}

QString get_bundle_notice()
{
    return bundle_info::readInfoValue(bundle_info::infoPlistPath(), QStringLiteral("NSHumanReadableCopyright"));
}

QString make_application_title(const QString &name, const QString &version, const QString &notice)
{
    return QStringLiteral("%1 - %2 - %3").arg(name).arg(version).arg(notice);
}

QString get_application_title()
{
    return make_application_title(get_bundle_name(), get_bundle_short_version(), get_bundle_notice());
}
