#include "core/download/release_origin.h"

#include "core/download/manifest_signature.h"

namespace release_origin {

namespace {

Verdict notVerified(const QString &reason)
{
    Verdict verdict;
    verdict.reason = reason;
    return verdict;
}

} // namespace

Verdict decide(const QString &imageDigest, const QList<SignedList> &lists, const QByteArray &publicKeyHex,
               const Freshness &freshness)
{
    using manifest_validator::Channel;
    if (manifest_signature::public_key_bytes(publicKeyHex).isEmpty())
        return notVerified(QStringLiteral("this updater was built without the publisher's key, so it verifies no image"));
    if (imageDigest.isEmpty())
        return notVerified(QStringLiteral("the image could not be read to compute its digest"));
    if (lists.isEmpty())
        return notVerified(QStringLiteral("no signed release list is at hand: none lies beside the image, and no "
                                      "online update has fetched one"));
    const QString digest = imageDigest.trimmed().toLower();
    const QString asked = manifest_validator::channel_name(freshness.channel);
    const Channel other = freshness.channel == Channel::Stable ? Channel::Testing : Channel::Stable;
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
        const manifest_validator::Checked checked = manifest_validator::validate(list.manifest);
        if (!checked.manifest) {
            refused << QStringLiteral("%1 is signed but refused: %2").arg(list.where, checked.problem);
            continue;
        }
        const manifest_validator::Entry *entry = checked.manifest->entry(freshness.channel);
        if (!entry || entry->digest != digest) {
            const manifest_validator::Entry *elsewhere = checked.manifest->entry(other);
            refused << (elsewhere && elsewhere->digest == digest
                            ? QStringLiteral("%1 names this image for the %2 channel only, not for %3")
                                  .arg(list.where, manifest_validator::channel_name(other), asked)
                            : QStringLiteral("%1 is signed but does not name this image").arg(list.where));
            continue;
        }
        const QString stale = manifest_validator::freshness_problem(*checked.manifest, freshness.channel,
                                                                    freshness.now, freshness.newestSeen);
        if (!stale.isEmpty()) {
            refused << QStringLiteral("%1 names this image but is refused: %2").arg(list.where, stale);
            continue;
        }
        Verdict verdict;
        verdict.verified = true;
        verdict.reason = QStringLiteral("the signed release list %1 names this image for the %2 channel")
                             .arg(list.where, asked);
        verdict.sequence = checked.manifest->sequence;
        verdict.version = entry->version;
        verdict.notes = entry->notes;
        return verdict;
    }
    return notVerified(QStringLiteral("no release list signed by the publisher names this image (%1)")
                       .arg(refused.join(QStringLiteral("; "))));
}

} // namespace release_origin
