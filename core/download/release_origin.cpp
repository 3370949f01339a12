#include "core/download/release_origin.h"

#include "core/download/manifest_signature.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace release_origin {

QStringList named_digests(const QByteArray &manifest)
{
    QStringList digests;
    const QJsonObject channels =
        QJsonDocument::fromJson(manifest).object().value(QStringLiteral("updaters-universal")).toObject();
    for (auto it = channels.constBegin(); it != channels.constEnd(); ++it) {
        const QString digest = it.value().toObject().value(QStringLiteral("hash-sha256")).toString().trimmed().toLower();
        if (!digest.isEmpty())
            digests << digest;
    }
    return digests;
}

Verdict decide(const QString &imageDigest, const QList<SignedList> &lists, const QByteArray &publicKeyHex)
{
    if (manifest_signature::public_key_bytes(publicKeyHex).isEmpty())
        return {false, QStringLiteral("this updater was built without the publisher's key, so it verifies no image")};
    if (imageDigest.isEmpty())
        return {false, QStringLiteral("the image could not be read to compute its digest")};
    if (lists.isEmpty())
        return {false, QStringLiteral("no signed release list is at hand: none lies beside the image, and no "
                                      "online update has fetched one")};
    QStringList refused;
    for (const SignedList &list : lists) {
        if (!list.unreadable.isEmpty()) {
            refused << QStringLiteral("%1: %2").arg(list.where, list.unreadable);
            continue;
        }
        const QString problem = manifest_signature::problem(list.manifest, list.signature, publicKeyHex);
        if (!problem.isEmpty()) {
            refused << QStringLiteral("%1: %2").arg(list.where, problem);
            continue;
        }
        if (named_digests(list.manifest).contains(imageDigest.trimmed().toLower()))
            return {true, QStringLiteral("the signed release list %1 names this image").arg(list.where)};
        refused << QStringLiteral("%1 is signed but does not name this image").arg(list.where);
    }
    return {false, QStringLiteral("no release list signed by the publisher names this image (%1)")
                       .arg(refused.join(QStringLiteral("; ")))};
}

} // namespace release_origin
