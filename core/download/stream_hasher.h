#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVector>
#include <QWaitCondition>

class QThread;

// SHA-256 of a download computed while it is written, on a thread of its own,
// so the network never waits for the digest and the image is not read again
// afterwards. The bytes a resumed download already holds on disk are hashed
// first, then every chunk handed over, in order. The writer reads the network
// straight into one of a small pool of buffers the hasher owns (buffer()),
// writes it to disk and hands it over (add()); the hasher gives it back once
// hashed. So at most kBuffers x kBufferSize bytes are in flight, the same
// memory is used over and over, and nothing is allocated per chunk: when no
// buffer is free, the writer stops reading the network until signal_room().
class stream_hasher : public QObject
{
    Q_OBJECT
public:
    static constexpr int kBuffers = 8;
    static constexpr qint64 kBufferSize = 512 * 1024;

    // Hashes the first prefixBytes of prefixFile (none when 0), then the chunks.
    // A saved state (see drain_state) that covers exactly prefixBytes stands
    // for reading the prefix again.
    stream_hasher(const QString &prefixFile, qint64 prefixBytes, const QByteArray &savedState = QByteArray(),
                  QObject *parent = nullptr);
    ~stream_hasher() override;

    // A free buffer of kBufferSize bytes to fill, or nullptr while all are in
    // flight (signal_room() follows when one is free again). The same buffer
    // is returned until it is handed over with add().
    char *buffer();
    // The same, waiting until one is free; nullptr once the hasher has ended.
    char *wait_for_buffer();
    // Hands over the first size bytes of the buffer buffer() returned.
    void add(qint64 size);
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
    struct Chunk
    {
        int buffer;
        qint64 size;
    };
    QVector<QByteArray> m_pool;  // allocated once
    QVector<char *> m_bytes;     // their bytes, fixed from then on
    QVector<int> m_free;         // buffers the writer may fill
    QQueue<Chunk> m_queue;       // filled buffers, in order
    bool m_writerWaiting = false;
    bool m_finishing = false;
    bool m_stopping = false;
    bool m_done = false;
    bool m_draining = false;
    QWaitCondition m_drained;
    QWaitCondition m_room;
    QByteArray m_state;
    QString m_digest;
};
