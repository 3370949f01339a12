#include "core/download/manifest_fetcher.h"

#include "core/base/progress_text.h"
#include "core/base/tavik_log.h"
#include "core/download/download_failure.h"
#include "core/download/download_item.h"
#include "core/download/manifest_freshness.h"
#include "core/download/manifest_signature.h"
#include "platform/buildconfig.h"

#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// The manifest and its signature are small: read them in small steps, so a
// reply never holds much more than the limit allows.
const qint64 kManifestReadBuffer = 65536;

QString manifest_message(const QString &what)
{
    return what + QLatin1String(download_messages::kManifestFailedCode);
}

} // namespace

manifest_fetcher::manifest_fetcher(QObject *parent, const QString &creator) : cache_fetcher(parent)
{
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(kDeadlineMs);
    connect(m_deadline, &QTimer::timeout, this, &manifest_fetcher::slot_past_deadline);
    if (!make_cache_folder_private(creator))
        return;
    // Unverified leftovers of a manifest fetch; the verified manifest stays, for
    // checking offline images later.
    const QString manifest = m_cacheFolder + QLatin1String(download_item::kManifestName);
    QFile::remove(manifest + QLatin1String(download_messages::kPartSuffix));
    QFile::remove(manifest + QLatin1String(manifest_signature::kSignatureSuffix)
                  + QLatin1String(download_messages::kPartSuffix));
}

manifest_fetcher::~manifest_fetcher()
{
    if (m_manifestReply)
        m_manifestReply->disconnect(this);
    delete m_manifestFile;
}

void manifest_fetcher::pub_set_deadline_ms(int milliseconds)
{
    m_deadline->setInterval(milliseconds);
}

void manifest_fetcher::slot_past_deadline()
{
    if (!m_manifestReply)
        return;
    m_pastDeadline = true;
    tavik_log::debug_normal(
        QString::fromLatin1(download_messages::kManifestLate).arg(progress_text::duration(m_deadline->interval() / 1000)),
        QStringLiteral("void download_class::slot_past_deadline()"));
    abort_stalled_transfer();
}

void manifest_fetcher::abort_stalled_transfer()
{
    if (m_manifestReply)
        m_manifestReply->abort();
}

void manifest_fetcher::pub_download_json_file(QString url)
{
    m_cause = download_failure::cause::other;
    m_manifestRedirects = 0;
    m_manifestStage = ManifestStage::Manifest;
    m_manifestSourceUrl = url;
    const QUrl address(url, QUrl::TolerantMode);
    m_manifestFinalPath = m_cacheFolder + QFileInfo(address.path(QUrl::FullyDecoded)).fileName();
    m_pastDeadline = false;
    m_deadline->start();
    start_manifest(url);
}

void manifest_fetcher::start_manifest(const QString &url)
{
    const QString sig = QStringLiteral("void download_class::pub_download_json_file(QString)");
    if (refuse_unusable_cache_folder(sig))
        return;
    m_manifestUrl = QUrl(url, QUrl::TolerantMode);
    const bool signature = m_manifestStage == ManifestStage::Signature;
    m_manifestFilePath = m_manifestFinalPath
        + (signature ? QLatin1String(manifest_signature::kSignatureSuffix) : QLatin1String(""))
        + QLatin1String(download_messages::kPartSuffix);
    if (QFileInfo(m_manifestFilePath).isFile())
        QFile::remove(m_manifestFilePath);
    delete m_manifestFile;
    m_manifestFile = new QFile(m_manifestFilePath);
    if (!usable_manifest_name() || QFileInfo(m_manifestFilePath).isDir() || !m_manifestFile->open(QIODevice::WriteOnly)) {
        m_cause = download_failure::cause::other;
        emit signal_download_failed(QLatin1String(download_messages::kCreateFailed)
                                    + QLatin1String(download_messages::kManifestCode));
        delete m_manifestFile;
        m_manifestFile = nullptr;
        return;
    }
    m_cancelled = false;
    m_stalled = false;
    m_manifestTooLarge = false;
    m_encoded.clear();
    m_manifestReceived = 0;
    m_manifestManager = new QNetworkAccessManager(this);
    QNetworkRequest request(m_manifestUrl);
    // The list's own bytes only: the network layer inflates nothing, and an
    // encoded answer is refused, so the size limit holds for what arrives.
    request.setRawHeader("Accept-Encoding", "identity");
    m_manifestReply = m_manifestManager->get(request);
    m_manifestReply->setReadBufferSize(kManifestReadBuffer);
    connect(this, &manifest_fetcher::signal_cancel_download, m_manifestReply, &QNetworkReply::abort);
    connect(m_manifestReply, &QNetworkReply::readyRead, this, &manifest_fetcher::slot_link_ready_read_json_file);
    connect(m_manifestReply, &QNetworkReply::finished, this, &manifest_fetcher::slot_file_download_finished_json_file);
    m_stallTimer->start();
    start_speed_watch();
}

bool manifest_fetcher::usable_manifest_name() const
{
    return download_item::usable_file_name(QFileInfo(m_manifestFinalPath).fileName());
}

void manifest_fetcher::slot_link_ready_read_json_file()
{
    if (!m_manifestFile || !m_manifestReply || m_manifestTooLarge || !m_encoded.isEmpty())
        return;
    m_stallTimer->start();
    const int status = m_manifestReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300) {
        m_encoded = download_item::encoding_problem(m_manifestReply->rawHeader("Content-Encoding"),
                                                    m_manifestReply->rawHeader("Transfer-Encoding"));
        if (!m_encoded.isEmpty()) {
            m_manifestReply->abort();
            return;
        }
    }
    const qint64 limit = m_manifestStage == ManifestStage::Signature ? manifest_signature::kSignatureLimit
                                                                     : manifest_signature::kManifestLimit;
    const QByteArray data = m_manifestReply->read(limit + 1 - m_manifestReceived);
    m_manifestReceived += data.size();
    note_received(m_manifestReceived);
    if (m_manifestReceived > limit) {
        // Not read on: a release list is small, whatever the server sends.
        m_manifestTooLarge = true;
        m_manifestReply->abort();
        return;
    }
    m_manifestFile->write(data);
}

void manifest_fetcher::drop_manifest_parts()
{
    if (m_manifestFile) {
        m_manifestFile->close();
        delete m_manifestFile;
        m_manifestFile = nullptr;
    }
    QFile::remove(m_manifestFinalPath + QLatin1String(download_messages::kPartSuffix));
    QFile::remove(m_manifestFinalPath + QLatin1String(manifest_signature::kSignatureSuffix)
                  + QLatin1String(download_messages::kPartSuffix));
}

void manifest_fetcher::fail_manifest(const QString &message)
{
    m_deadline->stop();
    stop_speed_watch();
    drop_manifest_parts();
    emit signal_download_failed(message);
}

void manifest_fetcher::slot_file_download_finished_json_file()
{
    const QString sig = QStringLiteral("void download_class::slot_file_download_finished_json_file()");
    QNetworkReply *reply = m_manifestReply;
    if (!reply)
        return;
    m_stallTimer->stop();
    stop_speed_watch();
    reply->deleteLater();
    m_manifestReply = nullptr;
    m_manifestManager = nullptr;

    if (m_cancelled) {
        m_cause = download_failure::cause::cancelled;
        fail_manifest(QLatin1String(download_messages::kCancelled) + QLatin1String(download_messages::kManifestCode));
        return;
    }
    slot_link_ready_read_json_file();
    if (m_manifestFile && m_manifestFile->isOpen()) {
        m_manifestFile->flush();
        m_manifestFile->close();
    }
    const bool signature = m_manifestStage == ManifestStage::Signature;
    if (m_manifestTooLarge) {
        const QString message = signature ? QStringLiteral("%1 (the signature is larger than %2 bytes)")
                                                 .arg(QLatin1String(manifest_signature::kNotVerified))
                                                 .arg(manifest_signature::kSignatureLimit)
                                           : QString::fromLatin1(download_messages::kManifestTooLarge)
                                                 .arg(manifest_signature::kManifestLimit);
        tavik_log::debug_normal(message, sig);
        fail_manifest(manifest_message(message));
        return;
    }
    if (!m_encoded.isEmpty()) {
        tavik_log::debug_normal(m_encoded, sig);
        m_cause = download_failure::cause::other;
        fail_manifest(manifest_message(m_encoded));
        return;
    }
    if (m_stalled) {
        m_cause = download_failure::cause::stalled;
        fail_manifest(manifest_message(stall_message()));
        return;
    }
    if (m_tooSlow) {
        m_cause = download_failure::cause::too_slow;
        fail_manifest(manifest_message(slow_message()));
        return;
    }
    if (m_pastDeadline) {
        m_cause = download_failure::cause::too_slow;
        fail_manifest(manifest_message(QString::fromLatin1(download_messages::kManifestLate)
                                           .arg(progress_text::duration(m_deadline->interval() / 1000))));
        return;
    }
    const QUrl redirect = redirect_target(reply);
    if (reply->error() == QNetworkReply::NoError && redirect.isEmpty()) {
        finish_manifest();
        return;
    }
    if (reply->error() == QNetworkReply::NoError) {
        QString refusal;
        const QUrl next = download_item::follow_redirect(m_manifestUrl, redirect, m_manifestRedirects, &refusal);
        if (next.isValid()) {
            ++m_manifestRedirects;
            tavik_log::debug_normal(QStringLiteral("Redirected to %1").arg(next.toString()), sig);
            start_manifest(next.toString());
            return;
        }
        tavik_log::debug_normal(refusal, sig);
    } else {
        tavik_log::debug_normal(reply->errorString(), sig);
    }
    if (signature) {
        fail_manifest(manifest_message(QStringLiteral("%1 (the release server sent no signature)")
                                           .arg(QLatin1String(manifest_signature::kNotVerified))));
        return;
    }
    download_failure::transfer_end end;
    end.network_error = int(reply->error());
    end.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_cause = download_failure::cause_of_transfer(end);
    fail_manifest(QLatin1String(download_messages::kFailed) + QLatin1String(download_messages::kManifestFailedCode));
}

// The manifest has arrived, or its signature has: fetch the signature next,
// or check it and keep both under their own names.
void manifest_fetcher::finish_manifest()
{
    const QString sig = QStringLiteral("void download_class::slot_file_download_finished_json_file()");
    const QByteArray key = build_config::publisherKey();
    const QString manifestPart = m_manifestFinalPath + QLatin1String(download_messages::kPartSuffix);
    const QString signatureFinal = m_manifestFinalPath + QLatin1String(manifest_signature::kSignatureSuffix);
    const QString signaturePart = signatureFinal + QLatin1String(download_messages::kPartSuffix);
    delete m_manifestFile;
    m_manifestFile = nullptr;
    if (m_manifestStage == ManifestStage::Manifest && !key.isEmpty()) {
        m_manifestStage = ManifestStage::Signature;
        m_manifestRedirects = 0;
        start_manifest(m_manifestSourceUrl + QLatin1String(manifest_signature::kSignatureSuffix));
        return;
    }
    // Read once: the bytes whose signature is checked are the bytes admitted.
    const QByteArray manifestBytes = read_small_file(manifestPart, manifest_signature::kManifestLimit);
    if (key.isEmpty()) {
        tavik_log::debug_normal(build_config::unverifiedBuildNotice(), sig);
        QFile::remove(signaturePart);
    } else {
        const QString problem = manifest_signature::problem(manifestBytes,
                                                            read_small_file(signaturePart, manifest_signature::kSignatureLimit),
                                                            key);
        if (!problem.isEmpty()) {
            const QString message = QStringLiteral("%1 (%2)").arg(QLatin1String(manifest_signature::kNotVerified), problem);
            tavik_log::debug_normal(message, sig);
            fail_manifest(manifest_message(message));
            return;
        }
        tavik_log::debug_normal(QStringLiteral("The release list's signature is the publisher's"), sig);
    }
    const manifest_freshness::Admitted admitted =
        manifest_freshness::admit(manifestBytes, m_channel,
                                  QDateTime::currentDateTimeUtc(),
                                  m_cacheFolder + QLatin1String(manifest_freshness::kStoreName));
    if (!admitted.manifest) {
        const QString message = QStringLiteral("%1 (the release list is refused: %2)")
                                    .arg(QLatin1String(manifest_signature::kNotVerified), admitted.problem);
        tavik_log::debug_normal(message, sig);
        fail_manifest(manifest_message(message));
        return;
    }
    tavik_log::debug_normal(QStringLiteral("Release list admitted for the %1 channel: sequence %2, valid "
                                                        "until %3")
                                             .arg(manifest_validator::channel_name(m_channel))
                                             .arg(admitted.manifest->sequence)
                                             .arg(manifest_validator::utc_text(admitted.manifest->validUntil)),
                                         sig);
    QFile::remove(m_manifestFinalPath);
    QFile::remove(signatureFinal);
    if (!QFile::rename(manifestPart, m_manifestFinalPath)
        || (QFileInfo::exists(signaturePart) && !QFile::rename(signaturePart, signatureFinal))) {
        fail_manifest(QLatin1String(download_messages::kCreateFailed) + QLatin1String(download_messages::kManifestCode));
        return;
    }
    m_deadline->stop();
    emit signal_json_file_download_finished(m_manifestFinalPath);
}
