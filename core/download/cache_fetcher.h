#pragma once

#include "core/download/download_failure.h"
#include "core/download/download_messages.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;
class QTimer;

// What the fetchers of the download cache share: the cache folder and its
// check, the stall limit, cancelling, and why the last transfer failed. Each
// fetcher runs one transfer at a time into the cache folder. The log lines of
// both keep the download_class member names they have always carried, so a
// run's log reads the same whichever fetcher wrote them.
class cache_fetcher : public QObject
{
    Q_OBJECT
public:
    // Ends the transfer under way, which then fails as cancelled.
    void pub_cancel_download();

    // Why the last transfer failed (set before signal_download_failed).
    download_failure::cause pub_failure_cause() const { return m_cause; }

    // Empty when the cache folder is safe to use, else the operator's message.
    QString pub_cache_folder_problem();

    // A transfer that receives nothing for this long fails (kept resumable).
    static constexpr int kStallLimitMs = 30000;
    virtual void pub_set_stall_limit_ms(int milliseconds);

signals:
    void signal_download_failed(QString message);
    void signal_cancel_download();

protected:
    explicit cache_fetcher(QObject *parent);

    // Creates the cache folder (owner-only) when it is missing; false, with
    // the problem logged under the name of the member who, when it cannot be
    // used.
    bool make_cache_folder_private(const QString &who);
    // True when the cache folder cannot be used: the problem is logged under
    // who and the transfer fails with it.
    bool refuse_unusable_cache_folder(const QString &who);
    QString stall_message() const;
    // Ends the transfer under way: nothing arrived for the stall limit.
    virtual void abort_stalled_transfer() = 0;

    static QByteArray read_small_file(const QString &path, qint64 limit);
    // Where a finished reply points on: the network layer's redirect target,
    // or the Location of a 3xx answer it does not follow itself (such as 300).
    static QUrl redirect_target(QNetworkReply *reply);

    QString m_cacheFolder;
    bool m_cancelled = false;
    download_failure::cause m_cause = download_failure::cause::none;
    // No byte for this long aborts the transfer under way.
    QTimer *m_stallTimer = nullptr;
    bool m_stalled = false;

private slots:
    void slot_stalled();
};
