#include "core/download/cache_fetcher.h"

#include "core/base/regular_file.h"
#include "core/base/tavik_static_functions.h"
#include "core/download/cache_folder.h"
#include "platform/hostpaths.h"

#include <QFile>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

cache_fetcher::cache_fetcher(QObject *parent) : QObject(parent)
{
    // Proxies as the system has them; certificates are always checked.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    m_stallTimer->setInterval(kStallLimitMs);
    connect(m_stallTimer, &QTimer::timeout, this, &cache_fetcher::slot_stalled);
    m_cacheFolder = host_paths::downloadCacheFolder();
}

bool cache_fetcher::make_cache_folder_private(const QString &who)
{
    const QString problem = cache_folder::make_private(m_cacheFolder);
    if (problem.isEmpty())
        return true;
    tavik_static_functions::debug_normal(problem, who);
    return false;
}

QString cache_fetcher::pub_cache_folder_problem()
{
    return cache_folder::check_private(m_cacheFolder);
}

bool cache_fetcher::refuse_unusable_cache_folder(const QString &who)
{
    const QString problem = pub_cache_folder_problem();
    if (problem.isEmpty())
        return false;
    tavik_static_functions::debug_normal(problem, who);
    m_cause = download_failure::cause::cache_folder;
    emit signal_download_failed(problem);
    return true;
}

void cache_fetcher::pub_cancel_download()
{
    m_cancelled = true;
    emit signal_cancel_download();
}

void cache_fetcher::pub_set_stall_limit_ms(int milliseconds)
{
    m_stallTimer->setInterval(milliseconds);
}

QString cache_fetcher::stall_message() const
{
    return QString::fromLatin1(download_messages::kStalled).arg(m_stallTimer->interval() / 1000.0);
}

void cache_fetcher::slot_stalled()
{
    m_stalled = true;
    tavik_static_functions::debug_normal(stall_message(), QStringLiteral("void download_class::slot_stalled()"));
    abort_stalled_transfer();
}

QByteArray cache_fetcher::read_small_file(const QString &path, qint64 limit)
{
    // Only a regular file within the limit: a link, a pipe or a device
    // placed in the cache reads as nothing.
    return regular_file::read(path, limit, nullptr).value_or(QByteArray());
}

QUrl cache_fetcher::redirect_target(QNetworkReply *reply)
{
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty())
        return target;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray location = reply->rawHeader("Location");
    if (status < 300 || status >= 400 || location.isEmpty())
        return QUrl();
    return QUrl(QString::fromUtf8(location));
}
