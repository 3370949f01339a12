#include "core/download/release_download.h"

#include "core/base/tavik_log.h"
#include "core/download/download_class.h"
#include "core/download/download_failure.h"
#include "core/download/download_item.h"
#include "core/download/download_messages.h"
#include "platform/buildconfig.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

namespace {

const char kSignature[] = "release_download::Outcome release_download::run()";

void log(const QString &message)
{
    tavik_log::debug_normal(message, QLatin1String(kSignature));
}

} // namespace

release_download::release_download(bool testingBuild, QObject *parent)
    : QObject(parent)
    , testingBuild(testingBuild)
    , manifest(new download_class(this))
    , image(new download_class(this))
{
    connect(image, &download_class::signal_data_downloaded, this, [this](qint64 received, qint64 total) {
        if (watcher)
            watcher->downloadReceived(received, total);
    });
    connect(image, &download_class::signal_data_hashed, this, [this](qint64 done, qint64 size) {
        if (watcher)
            watcher->downloadHashed(done, size);
    });
}

void release_download::setStallLimitMs(int milliseconds)
{
    manifest->pub_set_stall_limit_ms(milliseconds);
    image->pub_set_stall_limit_ms(milliseconds);
}

void release_download::cancel()
{
    if (!cancelled)
        log(QStringLiteral("Download cancelled by the operator"));
    cancelled = true;
    manifest->pub_cancel_download();
    image->pub_cancel_download();
}

void release_download::step(const QString &text)
{
    if (watcher)
        watcher->downloadStep(text);
}

bool release_download::transfer(download_class *downloader, const std::function<void()> &start)
{
    QEventLoop loop;
    bool ok = false;
    bool settled = false;
    failure.clear();
    connect(downloader, &download_class::signal_download_failed, &loop, [&, downloader](const QString &message) {
        const download_failure::cause cause = downloader->pub_failure_cause();
        if (cause != download_failure::cause::cancelled && !cancelled) {
            failure = download_failure::operator_message(cause, message, downloader->pub_kept_bytes());
            log(QStringLiteral("Download failed (%1): %2").arg(download_failure::cause_name(cause), message));
        }
        settled = true;
        loop.quit();
    });
    connect(downloader, &download_class::signal_file_download_finished, &loop, [&] {
        ok = true;
        settled = true;
        loop.quit();
    });
    connect(downloader, &download_class::signal_json_file_download_finished, &loop, [&](const QString &path) {
        manifestPath = path;
        ok = true;
        settled = true;
        loop.quit();
    });
    // A transfer may end within start(), before any loop runs.
    start();
    if (!settled && !cancelled)
        loop.exec();
    return ok && !cancelled;
}

release_download::Outcome release_download::run()
{
    if (watcher)
        watcher->downloadStarted(testingBuild, [this] { cancel(); });
    Outcome outcome = fetch();
    outcome.cancelled = outcome.cancelled || (cancelled && !outcome.done);
    if (outcome.cancelled)
        outcome.failure.clear();
    if (!outcome.failure.isEmpty())
        log(QStringLiteral("The download failed: ") + outcome.failure);
    if (watcher)
        watcher->downloadEnded(outcome);
    return outcome;
}

release_download::Outcome release_download::fetch()
{
    Outcome outcome;
    step(QLatin1String(download_messages::kFetchingList));
    const QString url = download_item::manifest_url(build_config::releaseServerRoot());
    manifest->pub_set_testing_channel(testingBuild);
    if (!transfer(manifest, [&] { manifest->pub_download_json_file(url); })) {
        outcome.cancelled = cancelled;
        outcome.failure = failure;
        return outcome;
    }
    QFile list(manifestPath);
    const QString key = QLatin1String(testingBuild ? download_item::kTestingChannel : download_item::kReleaseChannel);
    const QByteArray json = list.open(QIODevice::ReadOnly) ? list.readAll() : QByteArray();
    const QString item = download_item::from_manifest(json, testingBuild, key);
    const QString version = download_item::release_version(json, key);
    if (item.isEmpty()) {
        // The list's own failure has been told when it was refused.
        outcome.failure = failure.isEmpty() ? download_failure::operator_message(download_failure::cause::other)
                                            : failure;
        return outcome;
    }
    image->pub_set_download_link(item);
    const QString problem = image->pub_cache_folder_problem();
    if (!problem.isEmpty()) {
        outcome.failure = download_failure::operator_message(download_failure::cause::cache_folder, problem);
        return outcome;
    }
    const QString path = image->pub_get_download_file_path();
    step(download_item::downloading_text(version));
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        if (!transfer(image, [this] { image->pub_start_download(); })) {
            outcome.cancelled = cancelled;
            outcome.failure = failure;
            return outcome;
        }
    } else {
        log(QStringLiteral("Using the image already downloaded: ") + path);
    }
    step(QLatin1String(download_messages::kCheckingImage));
    if (!image->pub_hash_local_file()) {
        QFile::remove(path);
        outcome.failure = download_failure::operator_message(download_failure::cause::digest_mismatch);
        return outcome;
    }
    outcome.done = true;
    outcome.path = image->pub_get_download_file_path();
    return outcome;
}
