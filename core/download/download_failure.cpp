#include "core/download/download_failure.h"

#include "core/base/progress_text.h"
#include "core/download/download_messages.h"

#include <QNetworkReply>

namespace download_failure {

namespace {

// The downloader's line without its historic code suffix, starting in lower
// case so it reads on after "The download failed: ".
QString plain_detail(const QString &detail)
{
    QString text = detail.trimmed();
    for (const char *code : {download_messages::kImageCode, download_messages::kManifestCode,
                             download_messages::kManifestFailedCode}) {
        if (text.endsWith(QLatin1String(code))) {
            text.chop(int(qstrlen(code)));
            break;
        }
    }
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text == QLatin1String(download_messages::kFailed))
        return QString();
    // "The server ..." reads on as "the server ..."; a name stays as it is.
    if (text.size() > 1 && text.at(0).isUpper() && text.at(1).isLower())
        text[0] = text.at(0).toLower();
    return text;
}

QString because(const QString &detail, const char *otherwise)
{
    const QString what = plain_detail(detail);
    return what.isEmpty() ? QLatin1String(otherwise)
                          : QString::fromLatin1(download_messages::kSayFailedBecause).arg(what);
}

} // namespace

cause cause_of_transfer(const transfer_end &end)
{
    if (end.stalled)
        return cause::stalled;
    if (end.too_slow)
        return cause::too_slow;
    if (end.write_failed)
        return cause::disk_full;
    if (end.http_status == 404 || end.http_status == 410
        || end.network_error == QNetworkReply::ContentNotFoundError)
        return cause::not_found;
    switch (end.network_error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::UnknownProxyError:
        return cause::unreachable;
    case QNetworkReply::RemoteHostClosedError:
        return cause::stalled;
    default:
        break;
    }
    if (end.network_error == QNetworkReply::NoError && end.cut_short)
        return cause::stalled;
    return cause::other;
}

QString operator_message(cause c, const QString &detail, qint64 keptBytes)
{
    const QString next = QLatin1String(download_messages::kNextStep);
    const QString kept = keptBytes > 0
        ? QLatin1Char(' ') + QString::fromLatin1(download_messages::kSayKept).arg(progress_text::bytes(keptBytes))
        : QString();
    switch (c) {
    case cause::none:
    case cause::cancelled:
        return QString();
    case cause::unreachable:
        return QLatin1String(download_messages::kSayUnreachable) + kept + QLatin1Char(' ') + next;
    case cause::not_found:
        return QLatin1String(download_messages::kSayNotFound);
    case cause::stalled:
        return QLatin1String(download_messages::kSayStalled) + kept + QLatin1Char(' ') + next;
    case cause::too_slow:
        return because(detail, download_messages::kSayTooSlow) + kept + QLatin1Char(' ') + next;
    case cause::disk_full:
        return QLatin1String(download_messages::kSayDiskFull);
    case cause::digest_mismatch:
        return QLatin1String(download_messages::kSayDamaged);
    case cause::cache_folder:
        if (!detail.trimmed().isEmpty())
            return detail.trimmed();
        break;
    case cause::other:
        break;
    }
    return because(detail, download_messages::kSayFailed) + kept + QLatin1Char(' ') + next;
}

QString cause_name(cause c)
{
    switch (c) {
    case cause::none: return QStringLiteral("none");
    case cause::cancelled: return QStringLiteral("cancelled by the operator");
    case cause::unreachable: return QStringLiteral("server unreachable");
    case cause::not_found: return QStringLiteral("not found");
    case cause::stalled: return QStringLiteral("server stopped sending");
    case cause::too_slow: return QStringLiteral("server too slow");
    case cause::disk_full: return QStringLiteral("disk full");
    case cause::digest_mismatch: return QStringLiteral("digest mismatch");
    case cause::cache_folder: return QStringLiteral("download folder unusable");
    case cause::other: break;
    }
    return QStringLiteral("other");
}

} // namespace download_failure
