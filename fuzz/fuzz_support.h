#pragma once

// Shared by the fuzz harnesses: fuzz bytes as text, and a check that stops
// the run with a message when a property of a reader does not hold.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

inline QString text(const uint8_t *data, size_t size)
{
    return QString::fromLocal8Bit(reinterpret_cast<const char *>(data), int(size));
}

// The input cut at a separator line ("\n----\n") into parts; missing parts are empty.
inline QList<QString> parts(const uint8_t *data, size_t size, int count)
{
    QList<QString> result = text(data, size).split(QStringLiteral("\n----\n"));
    while (result.size() < count)
        result.append(QString());
    return result;
}

[[noreturn]] inline void fail(const char *property, const QString &detail)
{
    fprintf(stderr, "property failed: %s\n%s\n", property, detail.toLocal8Bit().constData());
    abort();
}

} // namespace fuzz_support

#define FUZZ_CHECK(condition, detail)                                                                              \
    do {                                                                                                           \
        if (!(condition))                                                                                          \
            fuzz_support::fail(#condition, detail);                                                                \
    } while (0)
