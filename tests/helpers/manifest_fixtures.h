#pragma once

// Release lists as the publisher signs them, for tests that build their own:
// each entry names its channel, release and size, and the list its sequence
// and until when it holds.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace testsupport {

// A digest that reads as one (64 hexadecimal digits).
inline QString zeroDigest()
{
    return QString(64, QLatin1Char('0'));
}

inline QJsonObject releaseEntry(const QString &channel, const QString &url, const QString &digest, qint64 size = 1,
                                const QString &version = QStringLiteral("5.0.0"), const QString &notes = QString())
{
    QJsonObject entry{{"channel", channel}, {"url", url}, {"hash-sha256", digest}, {"size", size}, {"version", version}};
    if (!notes.isEmpty())
        entry.insert(QStringLiteral("notes"), notes);
    return entry;
}

// A list with a stable entry and, when given, a testing one.
inline QByteArray releaseList(const QString &base, const QJsonObject &stable, const QJsonObject &testing = QJsonObject(),
                              qint64 sequence = 100, const QString &validUntil = QStringLiteral("2099-12-31T00:00:00Z"))
{
    QJsonObject channels;
    if (!stable.isEmpty())
        channels.insert(QStringLiteral("tavik_imager"), stable);
    if (!testing.isEmpty())
        channels.insert(QStringLiteral("tavik_imager-dev"), testing);
    return QJsonDocument(QJsonObject{{"base_url", base},
                                     {"base_url-dev", base},
                                     {"sequence", sequence},
                                     {"valid_until", validUntil},
                                     {"updaters-universal", channels}})
        .toJson();
}

} // namespace testsupport
