#include "core/base/filehasher.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kChunkSize = 1048576;

using ProgressReport = std::function<void(qint64, qint64)>;

struct DigestContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// The one hashing procedure behind both forms of computeHash; report, when
// given, is told about every chunk.
QString hashFileContent(const QString &filePath, const ProgressReport *report)
{
    // Unbuffered: each 1 MiB read goes straight into our buffer, no second copy.
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qDebug() << "Failed to open file:" << filePath;
        return QString();
    }

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        qDebug() << "Failed to start SHA-256 for file:" << filePath;
        return QString();
    }

    const qint64 totalBytes = file.size();
    qint64 bytesRead = 0;
    QByteArray buffer(int(kChunkSize), Qt::Uninitialized);
    while (!file.atEnd()) {
        const qint64 count = file.read(buffer.data(), kChunkSize);
        if (count < 0) {
            qDebug() << "Error reading file:" << filePath;
            return QString();
        }
        // A file cut short while it is read ends the loop instead of spinning on it.
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), size_t(count)) != 1) {
            qDebug() << "SHA-256 failed for file:" << filePath;
            return QString();
        }
        bytesRead += count;
        if (report)
            (*report)(bytesRead, totalBytes);
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), int(digestLength)).toHex());
}

// Writes all of data to fd; false on an error, with errno set.
bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString FileHasher::copyWithHash(int from, int to, qint64 total, const std::function<void(qint64, qint64)> &progress,
                                 const std::function<bool()> &stop, QString *error)
{
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        *error = QStringLiteral("SHA-256 could not be started");
        return QString();
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    std::vector<char> buffer(static_cast<size_t>(kChunkSize));
    qint64 copied = 0;
    for (;;) {
        if (stop && stop()) {
            *error = QStringLiteral("stopped on request");
            return QString();
        }
        const ssize_t count = ::read(from, buffer.data(), size_t(kChunkSize));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            *error = QStringLiteral("reading failed: ") + errnoText();
            return QString();
        }
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), size_t(count)) != 1) {
            *error = QStringLiteral("SHA-256 failed");
            return QString();
        }
        if (!writeAll(to, buffer.data(), count)) {
            *error = QStringLiteral("writing the copy failed: ") + errnoText();
            return QString();
        }
        copied += count;
        if (progress)
            progress(copied, total);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) {
        *error = QStringLiteral("SHA-256 failed");
        return QString();
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(digestLength)).toHex());
}

FileHasher::FileHasher(QObject *parent)
    : QObject(parent)
{
}

QString FileHasher::computeHash(const QString &filePath)
{
    return hashFileContent(filePath, nullptr);
}

QString FileHasher::computeHash(const QString &filePath, std::function<void(qint64, qint64)> progress)
{
    const ProgressReport report = [this, &progress](qint64 bytesRead, qint64 totalBytes) {
        if (progress)
            progress(bytesRead, totalBytes);
        else
            emit progressUpdated(bytesRead, totalBytes);
    };
    return hashFileContent(filePath, &report);
}

void FileHasher::hashFile(const QString &filePath, std::function<void(qint64, qint64)> progress)
{
    QtConcurrent::run(QThreadPool::globalInstance(), [this, filePath, progress]() {
        const QString hash = computeHash(filePath, progress);
        emit hashCompleted(hash);
    });
}
