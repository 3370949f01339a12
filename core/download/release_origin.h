#pragma once

#include "core/download/manifest_validator.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Whether an image the operator picked can be traced to the publisher: a
// release list signed by the publisher, valid by the one validator, not
// expired and not older than the newest this Mac has used, must name the
// image's digest in the entry of the channel asked. Pure: the lists, the
// digest, the key and the time come in, the verdict goes out.
namespace release_origin {

// A release list found somewhere, with its detached signature (empty when
// none lay beside it).
struct SignedList
{
    QString where;        // for the operator and the log
    QByteArray manifest;
    QByteArray signature;
    // Why the list or its signature was not read (a link, a named pipe, a
    // file too large...); such a list verifies nothing.
    QString unreadable = QString();
};

// What a list must be fresh for.
struct Freshness
{
    manifest_validator::Channel channel = manifest_validator::Channel::Stable;
    QDateTime now;                    // UTC
    std::optional<qint64> newestSeen; // highest sequence used on this Mac for the channel
};

struct Verdict
{
    bool verified = false;
    // Verified: which list names the image. Otherwise: why its origin cannot
    // be checked, in words the operator reads.
    QString reason;
    // Verified: the list's sequence and the entry that names the image.
    qint64 sequence = 0;
    QString version;
    QString notes;
};

Verdict decide(const QString &imageDigest, const QList<SignedList> &lists, const QByteArray &publicKeyHex,
               const Freshness &freshness);

} // namespace release_origin
