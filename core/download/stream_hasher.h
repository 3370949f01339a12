#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QWaitCondition>

class QThread;

// SHA-256 of a download computed while it is written, on a thread of its own,
// so the network never waits for the digest and the image is not read again
// afterwards. The bytes a resumed download already holds on disk are hashed
// first, then every chunk handed over, in order. Chunks are shared, not
// copied; at most kQueueLimit bytes wait at any time (the writer asks
// has_room() and stops reading the network until signal_room()).
class stream_hasher : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kQueueLimit = 32 * 1048576;

    // Hashes the first prefixBytes of prefixFile (none when 0), then the chunks.
    // A saved state (see drain_state) that covers exactly prefixBytes stands
    // for reading the prefix again.
    stream_hasher(const QString &prefixFile, qint64 prefixBytes, const QByteArray &savedState = QByteArray(),
                  QObject *parent = nullptr);
    ~stream_hasher() override;

    void add(const QByteArray &chunk);
    // False while the queue is full; signal_room() follows when it has drained.
    bool has_room();
    // No more chunks; signal_done() follows when everything is hashed.
    void finish();
    bool is_done() const;
    // Lower-case hexadecimal digest once done; empty when the prefix could not
    // be read.
    QString digest() const;
    // For a transfer that stops part-way: waits until every chunk handed over
    // is hashed and returns the digest's running state, which a resumed
    // transfer continues from; empty when the prefix could not be read. The
    // hasher takes no chunk afterwards.
    QByteArray drain_state();

signals:
    void signal_room();
    void signal_done();

private:
    void run();

    QThread *m_thread = nullptr;
    const QString m_prefixFile;
    const qint64 m_prefixBytes;
    const QByteArray m_savedState;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    QQueue<QByteArray> m_queue;
    qint64 m_queued = 0;
    bool m_writerWaiting = false;
    bool m_finishing = false;
    bool m_stopping = false;
    bool m_done = false;
    bool m_draining = false;
    QWaitCondition m_drained;
    QByteArray m_state;
    QString m_digest;
};
