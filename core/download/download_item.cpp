#include "core/download/download_item.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <cmath>

namespace download_item {

namespace {
const qint64 kMebibyte = 1048576;
}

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

QString size_text(qint64 done, qint64 total)
{
    return QString::number(done / kMebibyte) + QStringLiteral("MB of ") + QString::number(total / kMebibyte)
        + QStringLiteral("MB");
}

QString rate_text(double bytesPerSecond)
{
    if (bytesPerSecond < kMebibyte)
        return QStringLiteral("%1 KB/s").arg(qint64(bytesPerSecond / 1024.0));
    return QStringLiteral("%1 MB/s").arg(bytesPerSecond / double(kMebibyte), 0, 'f', 1);
}

QString time_left_text(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s left").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s left").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min left").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

QString rate_line(double bytesPerSecond, qint64 received, qint64 total)
{
    QString line = rate_text(bytesPerSecond);
    if (total > 0 && received <= total && bytesPerSecond > 0)
        line += QStringLiteral(", ") + time_left_text(qint64(std::ceil(double(total - received) / bytesPerSecond)));
    return line;
}

void rate_estimate::add(qint64 msecs, qint64 bytes)
{
    // A count that goes back (a transfer that starts over) starts a new series.
    if (!m_samples.isEmpty() && bytes < m_samples.last().bytes)
        m_samples.clear();
    m_samples.append({msecs, bytes});
    while (m_samples.size() > 2 && msecs - m_samples.at(1).msecs >= kWindowMs)
        m_samples.removeFirst();
}

std::optional<double> rate_estimate::bytes_per_second() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    const qint64 span = m_samples.last().msecs - m_samples.first().msecs;
    if (span < kMinimumSpanMs)
        return std::nullopt;
    return double(m_samples.last().bytes - m_samples.first().bytes) * 1000.0 / double(span);
}

void rate_estimate::clear()
{
    m_samples.clear();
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
