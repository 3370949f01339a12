#include "core/download/stream_hasher.h"

#include <QFile>
#include <QMutexLocker>
#include <QThread>

// The running state of SHA-256 is kept across a broken transfer, which only
// the plain SHA-256 interface exposes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace {

const char kStateTag[] = "TAVIK-SHA256-STATE-1";

QByteArray encode_state(const SHA256_CTX &context, qint64 bytes)
{
    return QByteArray(kStateTag) + QByteArray::number(bytes) + '\n'
        + QByteArray(reinterpret_cast<const char *>(&context), int(sizeof context));
}

// The context a saved state holds when it covers exactly bytes.
bool decode_state(const QByteArray &state, qint64 bytes, SHA256_CTX *context)
{
    if (!state.startsWith(kStateTag))
        return false;
    const int newline = state.indexOf('\n');
    bool ok = false;
    const qint64 covered = state.mid(int(sizeof kStateTag) - 1, newline - int(sizeof kStateTag) + 1).toLongLong(&ok);
    if (newline < 0 || !ok || covered != bytes || state.size() - newline - 1 != int(sizeof *context))
        return false;
    std::memcpy(context, state.constData() + newline + 1, sizeof *context);
    return true;
}

} // namespace

stream_hasher::stream_hasher(const QString &prefixFile, qint64 prefixBytes, const QByteArray &savedState,
                             QObject *parent)
    : QObject(parent), m_prefixFile(prefixFile), m_prefixBytes(prefixBytes), m_savedState(savedState)
{
    m_pool.reserve(kBuffers);
    for (int i = 0; i < kBuffers; ++i) {
        m_pool.append(QByteArray(int(kBufferSize), Qt::Uninitialized));
        m_bytes.append(m_pool.last().data());
        m_free.append(i);
    }
    m_thread = QThread::create([this] { run(); });
    m_thread->start();
}

stream_hasher::~stream_hasher()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_wake.wakeAll();
    }
    m_thread->wait();
    delete m_thread;
}

char *stream_hasher::buffer()
{
    QMutexLocker lock(&m_mutex);
    if (m_free.isEmpty()) {
        m_writerWaiting = true;
        return nullptr;
    }
    // Only the writer's thread touches the bytes of a free buffer.
    return m_bytes.at(m_free.first());
}

char *stream_hasher::wait_for_buffer()
{
    QMutexLocker lock(&m_mutex);
    while (m_free.isEmpty() && !m_done)
        m_room.wait(&m_mutex);
    return m_free.isEmpty() ? nullptr : m_bytes.at(m_free.first());
}

void stream_hasher::add(qint64 size)
{
    if (size <= 0)
        return;
    QMutexLocker lock(&m_mutex);
    if (m_free.isEmpty())
        return;
    m_queue.enqueue({m_free.takeFirst(), qMin(size, kBufferSize)});
    m_wake.wakeAll();
}

void stream_hasher::finish()
{
    QMutexLocker lock(&m_mutex);
    m_finishing = true;
    m_wake.wakeAll();
}

bool stream_hasher::is_done() const
{
    QMutexLocker lock(&m_mutex);
    return m_done;
}

QString stream_hasher::digest() const
{
    QMutexLocker lock(&m_mutex);
    return m_digest;
}

QByteArray stream_hasher::drain_state()
{
    QMutexLocker lock(&m_mutex);
    m_draining = true;
    m_wake.wakeAll();
    while (!m_done)
        m_drained.wait(&m_mutex);
    return m_state;
}

void stream_hasher::run()
{
    SHA256_CTX context;
    bool ok = SHA256_Init(&context) == 1;
    qint64 hashed = 0;

    if (ok && m_prefixBytes > 0 && decode_state(m_savedState, m_prefixBytes, &context)) {
        hashed = m_prefixBytes;
    } else if (ok && m_prefixBytes > 0) {
        QFile file(m_prefixFile);
        ok = file.open(QIODevice::ReadOnly);
        QByteArray buffer(1048576, Qt::Uninitialized);
        qint64 left = m_prefixBytes;
        while (ok && left > 0) {
            {
                // A transfer that starts over drops this hasher; do not make it
                // wait for gigabytes it no longer needs.
                QMutexLocker lock(&m_mutex);
                if (m_stopping)
                    break;
            }
            const qint64 got = file.read(buffer.data(), qMin<qint64>(left, buffer.size()));
            if (got <= 0) {
                ok = false;
                break;
            }
            SHA256_Update(&context, buffer.constData(), size_t(got));
            left -= got;
            hashed += got;
        }
    }

    bool drained = false;
    Chunk done{-1, 0};
    for (;;) {
        Chunk chunk;
        bool wakeWriter = false;
        {
            QMutexLocker lock(&m_mutex);
            // The buffer just hashed is free again.
            if (done.buffer >= 0) {
                m_free.append(done.buffer);
                m_room.wakeAll();
                done.buffer = -1;
                if (m_writerWaiting && m_free.size() >= kBuffers / 2) {
                    m_writerWaiting = false;
                    wakeWriter = true;
                }
            }
            if (!wakeWriter) {
                while (m_queue.isEmpty() && !m_finishing && !m_stopping && !m_draining)
                    m_wake.wait(&m_mutex);
            }
            if (!wakeWriter && (m_stopping || m_queue.isEmpty())) {
                drained = m_draining && !m_stopping;
                break;
            }
            chunk = m_queue.isEmpty() ? Chunk{-1, 0} : m_queue.dequeue();
        }
        if (wakeWriter)
            emit signal_room();
        if (chunk.buffer < 0)
            continue;
        if (ok) {
            // The writer does not touch a buffer between add() and its return.
            ok = SHA256_Update(&context, m_bytes.at(chunk.buffer), size_t(chunk.size)) == 1;
            hashed += chunk.size;
        }
        done = chunk;
    }

    if (drained) {
        QMutexLocker lock(&m_mutex);
        m_state = ok ? encode_state(context, hashed) : QByteArray();
        m_done = true;
        m_drained.wakeAll();
        m_room.wakeAll();
        return;
    }
    QString digest;
    unsigned char value[SHA256_DIGEST_LENGTH];
    if (ok && SHA256_Final(value, &context) == 1)
        digest = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(value), int(sizeof value)).toHex());
    bool stopped = false;
    {
        QMutexLocker lock(&m_mutex);
        stopped = m_stopping;
        m_digest = stopped ? QString() : digest;
        m_done = true;
        m_drained.wakeAll();
        m_room.wakeAll();
    }
    if (!stopped)
        emit signal_done();
}
