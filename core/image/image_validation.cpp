// Accepting or refusing a mounted release image.

#include "core/update/update_session.h"

#include "core/base/filehasher.h"
#include "core/image/source_image.h"
#include "core/base/tavik_static_functions.h"
#include "core/base/window_titles.h"
#include "core/download/download_item.h"
#include "core/download/manifest_freshness.h"
#include "core/download/manifest_signature.h"
#include "platform/buildconfig.h"
#include "platform/hostpaths.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

const char kOriginSignature[] = "bool TavikImagerUpdater::confirmImageOrigin(const QString &)";

// A release list and the signature beside it, each read no further than its
// limit (a longer list is then refused by its signature check).
void addSignedList(QList<release_origin::SignedList> *lists, const QString &manifestPath, const QString &where)
{
    QFile manifest(manifestPath);
    if (!QFileInfo(manifestPath).isFile() || !manifest.open(QIODevice::ReadOnly))
        return;
    QFile signature(manifestPath + QLatin1String(manifest_signature::kSignatureSuffix));
    QByteArray signatureBytes;
    if (signature.open(QIODevice::ReadOnly))
        signatureBytes = signature.read(manifest_signature::kSignatureLimit);
    lists->append({where, manifest.read(manifest_signature::kManifestLimit + 1), signatureBytes});
}

} // namespace

bool UpdateSession::containsModeImages(QString mountPath)
{
    for (const QString &name : source_image::modeImageNames()) {
        if (!QFileInfo::exists(mountPath + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

bool UpdateSession::isValidNewSourceDmg(QString mountPath)
{
    return isValidNewSourceDmg(mountPath, source_image::installerReferenceDigest());
}

bool UpdateSession::isValidNewSourceDmg(const QString &mountPath, const QString &referenceDigest)
{
    const QString scriptPath = mountPath + QLatin1Char('/') + source_image::installerScriptName();
    qDebug() << "looking for: " << scriptPath << " with hash value: " << referenceDigest;
    if (QFileInfo::exists(scriptPath)) {
        const QString digest = FileHasher::computeHash(scriptPath);
        if (!digest.isEmpty() && digest.toLower() == referenceDigest.toLower())
            return true;
    }
    if (frontEnd)
        frontEnd->tell(
        update_flow::Result::Notice::Warning,
        QStringLiteral("The source dmg does not meet specification.\nIt should contain a file named \"%1\" with a "
                       "sha256 value of \"%2\"")
            .arg(source_image::installerScriptName(), referenceDigest));
    return false;
}

release_origin::Verdict UpdateSession::checkImageOrigin(const QString &imagePath)
{
    QList<release_origin::SignedList> lists;
    const QString beside = QFileInfo(imagePath).absolutePath() + QLatin1Char('/') + QLatin1String(download_item::kManifestName);
    addSignedList(&lists, beside, beside);
    addSignedList(&lists, host_paths::downloadCacheFolder() + QLatin1String(download_item::kManifestName),
                  QStringLiteral("of the last online update"));
    const QString digest = FileHasher::computeHash(imagePath);
    tavik_static_functions::debug_normal(QStringLiteral("Image %1 has the SHA-256 digest %2").arg(imagePath, digest),
                                         QLatin1String(kOriginSignature));
    // A list older than the newest this Mac has used verifies nothing; a
    // record that cannot be read verifies nothing either.
    const QString storePath = manifest_freshness::store_path();
    QString why;
    std::optional<manifest_freshness::Store> store = manifest_freshness::read_store(storePath, &why);
    if (!store)
    {
        release_origin::Verdict refused;
        refused.reason = manifest_freshness::damaged_store_message(storePath, why);
        return refused;
    }
    release_origin::Freshness freshness;
    freshness.channel = testingChannel ? manifest_validator::Channel::Testing : manifest_validator::Channel::Stable;
    freshness.now = QDateTime::currentDateTimeUtc();
    const QString channel = manifest_validator::channel_name(freshness.channel);
    if (store->contains(channel))
        freshness.newestSeen = store->value(channel);
    release_origin::Verdict verdict = release_origin::decide(digest, lists, build_config::publisherKey(), freshness);
    if (verdict.verified && (!freshness.newestSeen || verdict.sequence > *freshness.newestSeen)) {
        store->insert(channel, verdict.sequence);
        if (!manifest_freshness::write_store(storePath, *store, &why)) {
            release_origin::Verdict refused;
            refused.reason = QStringLiteral("the release list that names this image could not be recorded as the "
                                            "newest used in %1 (%2)")
                                 .arg(storePath, why);
            return refused;
        }
    }
    return verdict;
}

bool UpdateSession::confirmImageOrigin(const QString &imagePath)
{
    const QString signature = QLatin1String(kOriginSignature);
    if (frontEnd)
        frontEnd->status(update_flow::Phase::Image, QStringLiteral("Checking where the image comes from..."));
    const release_origin::Verdict verdict = checkImageOrigin(imagePath);
    if (verdict.verified) {
        tavik_static_functions::debug_normal(QStringLiteral("Image origin verified: ") + verdict.reason, signature);
        signedRelease = verdict.version;
        releaseNotes = verdict.notes;
        return true;
    }
    tavik_static_functions::debug_normal(QStringLiteral("The image's origin cannot be checked: ") + verdict.reason,
                                         signature);
    const bool accepted = frontEnd && frontEnd->ask(update_flow::Question::UnverifiedImage,
                       QStringLiteral("The origin of this image cannot be checked:\n%1\n\n%2\n\nIts installer will "
                                      "erase and rewrite the TAVIK drive. Use this image only if you know where it "
                                      "comes from. Use it anyway?")
                           .arg(verdict.reason, imagePath), nullptr);
    tavik_static_functions::debug_normal(accepted ? QStringLiteral("The operator confirmed the unverified image")
                                                     : QStringLiteral("The operator declined the unverified image"),
                                         signature);
    return accepted;
}

bool UpdateSession::checkSourceImage(const QString &mountPath, const QString &referenceDigest)
{
    // The script that will run, as it is in the mounted (read-only) image.
    const QString scriptPath = mountPath + QLatin1Char('/') + source_image::installerScriptName();
    tavik_static_functions::debug_normal(QStringLiteral("Installer script %1 has the SHA-256 digest %2")
                                             .arg(scriptPath, FileHasher::computeHash(scriptPath)),
                                         QStringLiteral("bool TavikImagerUpdater::checkSourceImage(const QString &, "
                                                        "const QString &)"));
    if (containsModeImages(mountPath) || isValidNewSourceDmg(mountPath, referenceDigest))
        return true;
    if (frontEnd)
        frontEnd->tell(update_flow::Result::Notice::Warning, QStringLiteral("Please select a valid source dmg. (Code 3)"));
    return false;
}
