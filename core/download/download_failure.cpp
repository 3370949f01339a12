#include "core/download/download_failure.h"

#include "core/download/download_messages.h"

#include <QNetworkReply>

namespace download_failure {

namespace {

const char kNextStep[] = "Check the internet connection and try again, or use the Offline Update with an image "
                         "you already have.";

// The downloader's line without its historic code suffix.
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
    return text;
}

} // namespace

cause cause_of_transfer(const transfer_end &end)
{
    if (end.stalled)
        return cause::stalled;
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

QString operator_message(cause c, const QString &detail)
{
    const QString next = QLatin1String(kNextStep);
    switch (c) {
    case cause::none:
    case cause::cancelled:
        return QString();
    case cause::unreachable:
        return QStringLiteral("The download failed: the release server could not be reached. ") + next;
    case cause::not_found:
        return QStringLiteral("The download failed: the release server does not have the file this update needs "
                              "(it was not found). Try again later, or use the Offline Update with an image you "
                              "already have.");
    case cause::stalled:
        return QStringLiteral("The download failed: the release server stopped sending before the whole image "
                              "arrived. ")
            + next;
    case cause::disk_full:
        return QStringLiteral("The download failed: there is not enough free space on this Mac to keep the image. "
                              "Free some space and try again, or use the Offline Update with an image you already "
                              "have.");
    case cause::digest_mismatch:
        return QStringLiteral("The downloaded image is damaged: its content is not the content the release server "
                              "announced, so it has been removed. Try again to download it afresh, or use the "
                              "Offline Update with an image you already have.");
    case cause::cache_folder:
        if (!detail.trimmed().isEmpty())
            return detail.trimmed();
        break;
    case cause::other:
        break;
    }
    const QString what = plain_detail(detail);
    if (what.isEmpty())
        return QStringLiteral("The download failed. ") + next;
    return QStringLiteral("The download failed: %1. ").arg(what) + next;
}

QString cause_name(cause c)
{
    switch (c) {
    case cause::none: return QStringLiteral("none");
    case cause::cancelled: return QStringLiteral("cancelled by the operator");
    case cause::unreachable: return QStringLiteral("server unreachable");
    case cause::not_found: return QStringLiteral("not found");
    case cause::stalled: return QStringLiteral("server stopped sending");
    case cause::disk_full: return QStringLiteral("disk full");
    case cause::digest_mismatch: return QStringLiteral("digest mismatch");
    case cause::cache_folder: return QStringLiteral("download folder unusable");
    case cause::other: break;
    }
    return QStringLiteral("other");
}

} // namespace download_failure
