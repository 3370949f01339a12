#pragma once

#include <QObject>
#include <QString>

#include <functional>

// SHA-256 of a file on disk, as 64 lower-case hexadecimal digits; an empty
// string means the file could not be read. The file is read in 1 MiB chunks
// through one reused buffer, so memory stays constant whatever its size.
class FileHasher : public QObject
{
    Q_OBJECT
public:
    explicit FileHasher(QObject *parent = nullptr);

    // Synchronous, without progress.
    static QString computeHash(const QString &filePath);
    // Synchronous; after every chunk calls progress(bytesRead, totalBytes) when
    // it is set, otherwise emits progressUpdated.
    QString computeHash(const QString &filePath, std::function<void(qint64, qint64)> progress);
    // Hashes on a thread of the global pool and returns at once; the progress
    // reports and hashCompleted (also for a failure) arrive from that thread.
    // The object must live until hashCompleted has been emitted.
    void hashFile(const QString &filePath, std::function<void(qint64, qint64)> progress);

    // Reads the open descriptor from to its end and writes every chunk read
    // to the open descriptor to as well: one read of the source gives both
    // the copy and the digest, so the digest is that of the very bytes
    // written. progress(bytesCopied, total), when set, follows each chunk;
    // stop, when set and true, ends the copy early. An empty digest, with
    // *error set, on a read or write failure or a stop.
    static QString copyWithHash(int from, int to, qint64 total, const std::function<void(qint64, qint64)> &progress,
                                const std::function<bool()> &stop, QString *error);

signals:
    void hashCompleted(QString hash);
    void progressUpdated(qint64 bytesRead, qint64 totalBytes);
};
