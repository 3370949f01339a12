// Accepting or refusing a mounted release image.

#include "core/image/image_source.h"

#include "core/base/filehasher.h"
#include "core/base/regular_file.h"
#include "core/image/source_image.h"
#include "core/base/tavik_log.h"
#include "core/download/download_item.h"
#include "core/download/manifest_freshness.h"
#include "core/download/manifest_signature.h"
#include "platform/buildconfig.h"
#include "platform/hostpaths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <optional>

namespace {

// A release list and the signature beside it, each read only as a regular
// file within its limit; one that is there but cannot be read so is kept
// with the reason, which the verdict names.
void addSignedList(QList<release_origin::SignedList> *lists, const QString &manifestPath, const QString &where)
{
    QString error;
    bool absent = false;
    const std::optional<QByteArray> manifest =
        regular_file::read(manifestPath, manifest_signature::kManifestLimit, &error, &absent);
    if (absent)
        return;
    release_origin::SignedList list{where, QByteArray(), QByteArray()};
    if (!manifest) {
        list.unreadable = error;
        lists->append(list);
        return;
    }
    list.manifest = *manifest;
    const std::optional<QByteArray> signature =
        regular_file::read(manifestPath + QLatin1String(manifest_signature::kSignatureSuffix),
                           manifest_signature::kSignatureLimit, &error, &absent);
    if (signature)
        list.signature = *signature;
    else if (!absent)
        list.unreadable = error;
    lists->append(list);
}

} // namespace

bool ImageSource::containsModeImages(QString mountPath)
{
    for (const QString &name : source_image::modeImageNames()) {
        if (!QFileInfo::exists(mountPath + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

bool ImageSource::isValidNewSourceDmg(const QString &mountPath, const QString &referenceDigest, QString *refusal)
{
    const QString scriptPath = mountPath + QLatin1Char('/') + source_image::installerScriptName();
    qDebug() << "looking for: " << scriptPath << " with hash value: " << referenceDigest;
    if (QFileInfo::exists(scriptPath)) {
        const QString digest = FileHasher::computeHash(scriptPath);
        if (!digest.isEmpty() && digest.toLower() == referenceDigest.toLower())
            return true;
    }
    *refusal = QStringLiteral("The source dmg does not meet specification.\nIt should contain a file named \"%1\" "
                              "with a sha256 value of \"%2\"")
                   .arg(source_image::installerScriptName(), referenceDigest);
    return false;
}

release_origin::Verdict ImageSource::checkImageOrigin(const QString &imagePath, const QString &digest,
                                                      bool testingChannel)
{
    QList<release_origin::SignedList> lists;
    const QString beside = QFileInfo(imagePath).absolutePath() + QLatin1Char('/') + QLatin1String(download_item::kManifestName);
    addSignedList(&lists, beside, beside);
    addSignedList(&lists, host_paths::downloadCacheFolder() + QLatin1String(download_item::kManifestName),
                  QStringLiteral("of the last online update"));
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

private_image::Copy ImageSource::copyImage(const QString &imagePath,
                                           const std::function<void(qint64, qint64)> &progress,
                                           const std::function<bool()> &stop)
{
    // The copy runs on a pool thread while this one keeps the front end
    // alive; its progress and a stop asked meanwhile cross over here.
    QObject relay;
    std::atomic<bool> stopped(false);
    std::atomic<int> shown(-1);
    private_image::Hooks hooks;
    hooks.opened = copyOpened;
    hooks.stop = [&stopped] { return stopped.load(); };
    hooks.progress = [&relay, &stopped, &shown, &progress, &stop](qint64 done, qint64 total) {
        const int percentage = total > 0 ? int(done * 100 / total) : 100;
        if (shown.exchange(percentage) == percentage)
            return;
        QMetaObject::invokeMethod(
            &relay,
            [&stopped, &progress, &stop, done, total] {
                if (stop && stop())
                    stopped = true;
                if (progress)
                    progress(done, total);
            },
            Qt::QueuedConnection);
    };
    private_image::Copy copy;
    QFutureWatcher<void> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
    const QString cache = host_paths::downloadCacheFolder();
    watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [&copy, &hooks, imagePath, cache] {
        copy = private_image::take(imagePath, cache, hooks);
    }));
    if (!watcher.isFinished())
        loop.exec();
    watcher.waitForFinished();
    // The last amounts are shown too, however fast the copy was.
    QCoreApplication::sendPostedEvents(&relay, QEvent::MetaCall);
    return copy;
}

QString ImageSource::unverifiedImageText(const QString &imagePath, const QString &reason)
{
    return QStringLiteral("The updater cannot check that this image is a TAVIK release:\n%1\n\n"
                          "Its installer erases the TAVIK drive and writes whatever the image holds. Use it only if "
                          "you know where it comes from.\n\n"
                          "To make it checkable: put the files %2 and %2%3 of the same release in the folder beside "
                          "the image, then choose it again. Or use the Online Update, which downloads and checks the "
                          "release itself.\n\n"
                          "Why it cannot be checked: %4.\n\n"
                          "Use this image all the same?")
        .arg(imagePath, QLatin1String(download_item::kManifestName),
             QLatin1String(manifest_signature::kSignatureSuffix), reason);
}

QString ImageSource::sealDownloadedImage(const QString &imagePath)
{
    const QString problem = private_image::sealDownloaded(imagePath, host_paths::downloadCacheFolder());
    tavik_log::debug_normal(problem.isEmpty() ? QStringLiteral("The downloaded image %1 is ours, private "
                                                                            "and read-only; it is the file attached")
                                                                 .arg(imagePath)
                                                           : problem,
                                         QStringLiteral("QString ImageSource::sealDownloadedImage(const QString &)"));
    return problem;
}

ImageSource::Verdict ImageSource::checkSourceImage(const QString &mountPath, const QString &referenceDigest)
{
    // The script that will run, as it is in the mounted (read-only) image.
    const QString scriptPath = mountPath + QLatin1Char('/') + source_image::installerScriptName();
    tavik_log::debug_normal(QStringLiteral("Installer script %1 has the SHA-256 digest %2")
                                .arg(scriptPath, FileHasher::computeHash(scriptPath)),
                            QStringLiteral("bool TavikImagerUpdater::checkSourceImage(const QString &, const QString &)"));
    Verdict verdict;
    QString refusal;
    verdict.accepted = containsModeImages(mountPath) || isValidNewSourceDmg(mountPath, referenceDigest, &refusal);
    if (!verdict.accepted)
        verdict.told << refusal << QStringLiteral("Please select a valid source dmg. (Code 3)");
    return verdict;
}
