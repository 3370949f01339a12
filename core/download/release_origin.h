#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Whether an image the operator picked can be traced to the publisher: a
// release list signed by the publisher must name the image's digest. Pure:
// the lists, the digest and the key come in, the verdict goes out.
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

struct Verdict
{
    bool verified = false;
    // Verified: which list names the image. Otherwise: why its origin cannot
    // be checked, in words the operator reads.
    QString reason;
};

// Every "hash-sha256" of the manifest's "updaters-universal" entries, in
// lower case.
QStringList named_digests(const QByteArray &manifest);

Verdict decide(const QString &imageDigest, const QList<SignedList> &lists, const QByteArray &publicKeyHex);

} // namespace release_origin
