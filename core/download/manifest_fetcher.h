#pragma once

#include "core/download/cache_fetcher.h"
#include "core/download/manifest_validator.h"

#include <QString>
#include <QUrl>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches the release list (the manifest, at most 1 MiB) and its detached
// signature from the same address with ".sig" into the download cache
// folder. Both wait under ".part" names until the signature is checked
// against the publisher's key and the list is admitted (valid, not expired,
// with an entry for the channel asked, not older than the newest this Mac
// has used), and only then take their own names; the verified manifest stays
// in the cache for checking offline images later.
class manifest_fetcher : public cache_fetcher
{
    Q_OBJECT
public:
    // Makes the cache folder private and removes what an earlier fetch left
    // unverified. A folder that cannot be used is logged under creator's name.
    explicit manifest_fetcher(QObject *parent,
                              const QString &creator = QStringLiteral("manifest_fetcher::manifest_fetcher(QObject *)"));
    ~manifest_fetcher() override;

    void pub_download_json_file(QString url);
    void pub_set_testing_channel(bool testing)
    {
        m_channel = testing ? manifest_validator::Channel::Testing : manifest_validator::Channel::Stable;
    }

    // The release list and its signature, redirects included, must have
    // arrived within this long of the start, however the server sends.
    static constexpr int kDeadlineMs = 120000;
    void pub_set_deadline_ms(int milliseconds);

signals:
    void signal_json_file_download_finished(QString path);

private slots:
    void slot_file_download_finished_json_file();
    void slot_link_ready_read_json_file();

private:
    void abort_stalled_transfer() override;
    void start_manifest(const QString &url);
    void finish_manifest();
    void fail_manifest(const QString &message);
    void drop_manifest_parts();
    bool usable_manifest_name() const;
    void slot_past_deadline();

    QNetworkAccessManager *m_manifestManager = nullptr;
    QNetworkReply *m_manifestReply = nullptr;
    QString m_manifestFilePath;
    QFile *m_manifestFile = nullptr;
    QUrl m_manifestUrl;
    int m_manifestRedirects = 0;
    // The manifest comes first, then its detached signature from the same
    // address with ".sig"; both wait under ".part" names until verified.
    enum class ManifestStage { Manifest, Signature };
    ManifestStage m_manifestStage = ManifestStage::Manifest;
    QString m_manifestSourceUrl;
    QString m_manifestFinalPath;
    qint64 m_manifestReceived = 0;
    bool m_manifestTooLarge = false;
    manifest_validator::Channel m_channel = manifest_validator::Channel::Stable;
    QString m_encoded;          // why an encoded answer was refused
    QTimer *m_deadline = nullptr;
    bool m_pastDeadline = false;
};
