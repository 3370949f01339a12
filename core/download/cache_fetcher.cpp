#include "core/download/cache_fetcher.h"

#include "core/base/progress_text.h"
#include "core/base/regular_file.h"
#include "core/base/tavik_log.h"
#include "core/download/cache_folder.h"
#include "core/download/download_item.h"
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
    m_speedTimer = new QTimer(this);
    connect(m_speedTimer, &QTimer::timeout, this, &cache_fetcher::slot_speed_check);
    const std::optional<download_item::minimum_speed> speed =
        download_item::parse_minimum_speed(qgetenv("TAVIK_DOWNLOAD_MINIMUM_SPEED"));
    if (speed) {
        m_minimumBytesPerSecond = speed->bytesPerSecond;
        m_speedWindowMs = speed->windowMs;
    }
    m_cacheFolder = host_paths::downloadCacheFolder();
}

void cache_fetcher::pub_set_minimum_speed(qint64 bytesPerSecond, int windowMs)
{
    m_minimumBytesPerSecond = qMax<qint64>(0, bytesPerSecond);
    m_speedWindowMs = qMax(1, windowMs);
}

void cache_fetcher::start_speed_watch()
{
    m_tooSlow = false;
    m_receivedSoFar = 0;
    m_speedSamples.clear();
    m_speedTimer->stop();
    if (m_minimumBytesPerSecond <= 0)
        return;
    m_speedClock.start();
    m_speedSamples.append({0, 0});
    // Looked at ten times a window: a slow transfer ends at most a tenth of
    // a window after its average falls under the floor.
    m_speedTimer->start(qMax(10, m_speedWindowMs / 10));
}

void cache_fetcher::note_received(qint64 bytesSoFar)
{
    m_receivedSoFar = qMax(m_receivedSoFar, bytesSoFar);
}

void cache_fetcher::stop_speed_watch()
{
    m_speedTimer->stop();
}

void cache_fetcher::slot_speed_check()
{
    const qint64 now = m_speedClock.elapsed();
    m_speedSamples.append({now, m_receivedSoFar});
    // The first sample kept is the last one at least a window old.
    while (m_speedSamples.size() > 2 && now - m_speedSamples.at(1).msecs >= m_speedWindowMs)
        m_speedSamples.removeFirst();
    const SpeedSample &first = m_speedSamples.first();
    const qint64 span = now - first.msecs;
    if (span < m_speedWindowMs)
        return;
    const qint64 bytes = m_receivedSoFar - first.bytes;
    // bytes / span < floor, without rounding.
    if (bytes * 1000 >= m_minimumBytesPerSecond * span)
        return;
    m_tooSlow = true;
    m_slowBytes = bytes;
    m_slowMs = span;
    m_speedTimer->stop();
    tavik_log::debug_normal(slow_message(), QStringLiteral("void download_class::slot_speed_check()"));
    abort_stalled_transfer();
}

QString cache_fetcher::slow_message() const
{
    return QString::fromLatin1(download_messages::kTooSlow)
        .arg(progress_text::bytes(m_slowBytes), progress_text::duration((m_slowMs + 500) / 1000),
             progress_text::bytes(m_minimumBytesPerSecond));
}

bool cache_fetcher::make_cache_folder_private(const QString &who)
{
    const QString problem = cache_folder::make_private(m_cacheFolder);
    if (problem.isEmpty())
        return true;
    tavik_log::debug_normal(problem, who);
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
    tavik_log::debug_normal(problem, who);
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
    tavik_log::debug_normal(stall_message(), QStringLiteral("void download_class::slot_stalled()"));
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
