#pragma once

// What the benchmarks that read a large file share: their output stream and
// a file of random bytes to read.

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTextStream>

namespace bench_support {

inline QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Writes size random bytes (the same for every run) to path.
inline bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    for (qint64 left = size; left > 0;) {
        const qint64 n = qMin<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

} // namespace bench_support
