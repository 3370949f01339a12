#include "core/download/download_item.h"

#include "core/download/download_messages.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <cmath>

namespace download_item {

QString from_manifest(const QByteArray &json, bool testing, const QString &channelKey)
{
    // Anything that is not a JSON object reads as an empty object.
    const QJsonObject manifest = QJsonDocument::fromJson(json).object();
    const QString base = manifest.value(testing ? QStringLiteral("base_url-dev") : QStringLiteral("base_url")).toString();
    if (base.isEmpty())
        return QString();
    const QJsonObject channels = manifest.value(QStringLiteral("updaters-universal")).toObject();
    if (channels.isEmpty())
        return QString();
    const QJsonObject entry = channels.value(channelKey).toObject();
    if (entry.isEmpty())
        return QString();
    const QString url = entry.value(QStringLiteral("url")).toString();
    const QString digest = entry.value(QStringLiteral("hash-sha256")).toString();
    const QJsonValue sizeField = entry.value(QStringLiteral("size"));
    const std::optional<qint64> size = size_value(sizeField.toDouble(-1), sizeField.isDouble());
    if (!size)
        return QString();
    const QString separator = QLatin1String(kSeparator);
    return base + url + separator + local_file_name(url) + separator + digest + separator + QString::number(*size);
}

QString release_version(const QByteArray &json, const QString &channelKey)
{
    const QString version = QJsonDocument::fromJson(json)
                                .object()
                                .value(QStringLiteral("updaters-universal"))
                                .toObject()
                                .value(channelKey)
                                .toObject()
                                .value(QStringLiteral("version"))
                                .toString()
                                .trimmed();
    // Shown to the operator: a version, not a paragraph or control characters.
    if (version.size() > 40)
        return QString();
    for (const QChar c : version)
        if (!c.isPrint())
            return QString();
    return version;
}

QString downloading_text(const QString &version)
{
    if (version.isEmpty())
        return QLatin1String(download_messages::kDownloadingImage);
    return QString::fromLatin1(download_messages::kDownloadingRelease).arg(version);
}

QString local_file_name(const QString &urlPath)
{
    QString name = QFileInfo(urlPath).fileName();
    name.replace(QLatin1Char('+'), QLatin1Char('_'));
    return name;
}

bool usable_file_name(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

bool names_release_list(const QString &name)
{
    return name.startsWith(QLatin1String(kManifestName), Qt::CaseInsensitive);
}

std::optional<qint64> size_value(double value, bool isNumber)
{
    // Whole numbers up to 2^53 survive JSON's doubles exactly.
    if (!isNumber || !(value >= 0) || value > 9007199254740992.0 || std::floor(value) != value)
        return std::nullopt;
    return qint64(value);
}

std::optional<Fields> split(const QString &item)
{
    const QStringList parts = item.split(QLatin1String(kSeparator), Qt::KeepEmptyParts);
    if (parts.size() != 3 && parts.size() != 4)
        return std::nullopt;
    const QString &name = parts.at(1);
    if (!usable_file_name(name) || names_release_list(name))
        return std::nullopt;
    qint64 size = -1;
    if (parts.size() == 4) {
        bool ok = false;
        size = parts.at(3).toLongLong(&ok);
        if (!ok || size < 0 || parts.at(3).startsWith(QLatin1Char('+')))
            return std::nullopt;
    }
    return Fields{parts.at(0), name, parts.at(2), size};
}

QString manifest_url(const QString &serverRoot)
{
    return serverRoot + QLatin1Char('/') + QLatin1String(kManifestName);
}

QUrl follow_redirect(const QUrl &current, const QUrl &target, int redirectsSoFar, QString *refusal)
{
    auto refuse = [refusal](const QString &why) {
        if (refusal)
            *refusal = why;
        return QUrl();
    };
    if (redirectsSoFar >= kMaxRedirects)
        return refuse(QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
    const QUrl next = current.resolved(target);
    const QString scheme = next.scheme().toLower();
    if (!next.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return refuse(QStringLiteral("redirect to an unusable address: %1").arg(target.toString()));
    if (current.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return refuse(QStringLiteral("redirect from HTTPS to plain HTTP refused: %1").arg(next.toString()));
    return next;
}

std::optional<int> download_percentage(qint64 received, qint64 total)
{
    if (total <= 0 || received < 0)
        return std::nullopt;
    const float ratio = float(received) / float(total) * 100.0f;
    return int(std::ceil(ratio));
}

int hash_percentage(qint64 done, qint64 size)
{
    if (size <= 0)
        return 100;
    return int(double(done) * 100.0 / double(size));
}

std::optional<minimum_speed> parse_minimum_speed(const QByteArray &value)
{
    const QList<QByteArray> parts = value.trimmed().split('/');
    if (parts.size() != 2)
        return std::nullopt;
    bool okRate = false;
    bool okWindow = false;
    const qint64 rate = parts.at(0).toLongLong(&okRate);
    const qint64 window = parts.at(1).toLongLong(&okWindow);
    if (!okRate || !okWindow || rate < 0 || window < 1 || window > 86400000)
        return std::nullopt;
    return minimum_speed{rate, int(window)};
}

QString encoding_problem(const QByteArray &contentEncoding, const QByteArray &transferEncoding)
{
    const auto unusual = [](const QByteArray &value, bool chunkedAllowed) {
        for (const QByteArray &token : value.split(',')) {
            const QByteArray name = token.trimmed().toLower();
            if (name.isEmpty() || name == "identity" || (chunkedAllowed && name == "chunked"))
                continue;
            return true;
        }
        return false;
    };
    if (unusual(contentEncoding, false))
        return QString::fromLatin1(download_messages::kCompressed).arg(QString::fromLatin1(contentEncoding.trimmed()));
    if (unusual(transferEncoding, true))
        return QString::fromLatin1(download_messages::kCompressed).arg(QString::fromLatin1(transferEncoding.trimmed()));
    return QString();
}

std::optional<qint64> content_range_start(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return std::nullopt;
    const int dash = text.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    bool ok = false;
    const qint64 start = text.mid(6, dash - 6).trimmed().toLongLong(&ok);
    if (!ok || start < 0)
        return std::nullopt;
    return start;
}

bool usable_validator(const QByteArray &validator)
{
    const QByteArray text = validator.trimmed();
    return !text.isEmpty() && !text.startsWith("W/");
}

} // namespace download_item
