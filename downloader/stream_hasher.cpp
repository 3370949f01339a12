#include "downloader/stream_hasher.h"

#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <openssl/evp.h>

#include <memory>

stream_hasher::stream_hasher(const QString &prefixFile, qint64 prefixBytes, QObject *parent)
    : QObject(parent), m_prefixFile(prefixFile), m_prefixBytes(prefixBytes)
{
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

void stream_hasher::add(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_queue.enqueue(chunk);
    m_queued += chunk.size();
    m_wake.wakeAll();
}

bool stream_hasher::has_room()
{
    QMutexLocker lock(&m_mutex);
    if (m_queued < kQueueLimit)
        return true;
    m_writerWaiting = true;
    return false;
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

void stream_hasher::run()
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;

    if (ok && m_prefixBytes > 0) {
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
            EVP_DigestUpdate(context.get(), buffer.constData(), size_t(got));
            left -= got;
        }
    }

    for (;;) {
        QByteArray chunk;
        bool wakeWriter = false;
        {
            QMutexLocker lock(&m_mutex);
            while (m_queue.isEmpty() && !m_finishing && !m_stopping)
                m_wake.wait(&m_mutex);
            if (m_stopping || m_queue.isEmpty())
                break;
            chunk = m_queue.dequeue();
            m_queued -= chunk.size();
            if (m_writerWaiting && m_queued < kQueueLimit / 2) {
                m_writerWaiting = false;
                wakeWriter = true;
            }
        }
        if (wakeWriter)
            emit signal_room();
        if (ok)
            ok = EVP_DigestUpdate(context.get(), chunk.constData(), size_t(chunk.size())) == 1;
    }

    QString digest;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ok && EVP_DigestFinal_ex(context.get(), value, &length) == 1)
        digest = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(value), int(length)).toHex());
    bool stopped = false;
    {
        QMutexLocker lock(&m_mutex);
        stopped = m_stopping;
        m_digest = stopped ? QString() : digest;
        m_done = true;
    }
    if (!stopped)
        emit signal_done();
}
