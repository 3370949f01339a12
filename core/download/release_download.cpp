#include "core/download/release_download.h"

#include "core/download/download_class.h"
#include "core/download/download_failure.h"
#include "core/download/download_item.h"
#include "core/download/download_messages.h"
#include "platform/buildconfig.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

release_download::release_download(bool testingBuild, QObject *parent)
    : QObject(parent)
    , testingBuild(testingBuild)
    , manifest(new download_class(this))
    , image(new download_class(this))
{
    connect(image, &download_class::signal_data_downloaded, this, [this](qint64 received, qint64 total) {
        if (downloaded)
            downloaded(received, total);
    });
    connect(image, &download_class::signal_data_hashed, this, [this](qint64 done, qint64 size) {
        if (hashed)
            hashed(done, size);
    });
}

void release_download::cancel()
{
    cancelled = true;
    manifest->pub_cancel_download();
    image->pub_cancel_download();
}

bool release_download::transfer(download_class *downloader, const std::function<void()> &start)
{
    QEventLoop loop;
    bool ok = false;
    bool settled = false;
    failure.clear();
    connect(downloader, &download_class::signal_download_failed, &loop, [&, downloader](const QString &message) {
        // The sentence the window shows for the same failure.
        failure = download_failure::operator_message(downloader->pub_failure_cause(), message,
                                                     downloader->pub_kept_bytes());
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
    if (!settled)
        loop.exec();
    return ok && !cancelled;
}

release_download::Outcome release_download::run()
{
    Outcome outcome;
    if (step)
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
    image->pub_set_download_link(item);
    const QString problem = image->pub_cache_folder_problem();
    if (!problem.isEmpty()) {
        outcome.failure = problem;
        return outcome;
    }
    const QString path = image->pub_get_download_file_path();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        if (step)
            step(download_item::downloading_text(version));
        if (!transfer(image, [this] { image->pub_start_download(); })) {
            outcome.cancelled = cancelled;
            outcome.failure = failure;
            return outcome;
        }
    } else if (step) {
        step(QStringLiteral("Using the image already downloaded: ") + path);
    }
    if (step)
        step(QStringLiteral("Checking the image's digest"));
    if (!image->pub_hash_local_file()) {
        QFile::remove(path);
        outcome.failure = download_failure::operator_message(download_failure::cause::digest_mismatch);
        return outcome;
    }
    outcome.done = true;
    outcome.path = image->pub_get_download_file_path();
    return outcome;
}
