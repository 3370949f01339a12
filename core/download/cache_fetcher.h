#pragma once

#include "core/download/download_failure.h"
#include "core/download/download_messages.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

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

    // A transfer that receives less than kMinimumBytesPerSecond on average
    // over kSpeedWindowMs fails as too slow, what arrived kept for a resume.
    // TAVIK_DOWNLOAD_MINIMUM_SPEED="BYTES_PER_SECOND/WINDOW_MS" sets both for
    // a process (the tests' drip servers); bytes per second 0 turns it off.
    static constexpr qint64 kMinimumBytesPerSecond = 1024;
    static constexpr int kSpeedWindowMs = 60000;
    virtual void pub_set_minimum_speed(qint64 bytesPerSecond, int windowMs);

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
    // Ends the transfer under way: nothing arrived for the stall limit, it
    // was too slow, or it ran past its deadline.
    virtual void abort_stalled_transfer() = 0;

    // The least speed's watch over one transfer: started with it, told the
    // bytes it has received so far, stopped when it ends. Sets m_tooSlow and
    // aborts the transfer when the speed falls under the floor.
    void start_speed_watch();
    void note_received(qint64 bytesSoFar);
    void stop_speed_watch();
    QString slow_message() const;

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
    bool m_tooSlow = false;

private slots:
    void slot_stalled();
    void slot_speed_check();

private:
    struct SpeedSample
    {
        qint64 msecs;
        qint64 bytes;
    };
    QTimer *m_speedTimer = nullptr;
    QElapsedTimer m_speedClock;
    QVector<SpeedSample> m_speedSamples;
    qint64 m_receivedSoFar = 0;
    qint64 m_minimumBytesPerSecond = kMinimumBytesPerSecond;
    int m_speedWindowMs = kSpeedWindowMs;
    // What the last too-slow verdict saw: bytes in how many milliseconds.
    qint64 m_slowBytes = 0;
    qint64 m_slowMs = 0;
};
