#pragma once

#include "core/download/cache_fetcher.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class manifest_fetcher;
class stream_hasher;

// Fetches one file over HTTP(S) into the download cache folder and checks a
// file there against its SHA-256 digest. Images arrive under "<name>.part"
// and take their name only when complete; a broken transfer is resumed by the
// next one with a range request guarded by the server's validator. The image
// is hashed while it is written, so a fresh download is verified without
// reading it again. The release list is fetched by the manifest_fetcher it
// owns: pub_download_json_file and signal_json_file_download_finished pass
// through, that fetcher's failures come as this object's own (with their
// cause), and cancelling or a stall limit applies to both transfers.
class download_class : public cache_fetcher
{
    Q_OBJECT
public:
    explicit download_class(QObject *parent);
    ~download_class() override;

    void pub_set_download_link(QString item);
    QString pub_get_download_file_path();
    void pub_start_download();
    bool pub_hash_local_file();
    void pub_download_json_file(QString url);
    // The channel the release list is fetched for (stable unless set): a
    // list without a fresh entry for it is refused.
    void pub_set_testing_channel(bool testing);

    // Both the image transfer and the release list's.
    void pub_set_stall_limit_ms(int milliseconds) override;
    void pub_set_minimum_speed(qint64 bytesPerSecond, int windowMs) override;
    // The release list's fetch, signature included, must end within this.
    void pub_set_manifest_deadline_ms(int milliseconds);

    // Bytes of the image kept for the next transfer to continue from, after
    // the last one failed; 0 when nothing was kept.
    qint64 pub_kept_bytes() const { return m_keptBytes; }

signals:
    void signal_hash_validated();
    void signal_progress(int percentage);
    void signal_file_download_finished();
    void signal_data_downloaded(qint64 received, qint64 total);
    void signal_data_hashed(qint64 done, qint64 size);
    void signal_json_file_download_finished(QString path);

private slots:
    void slot_link_ready_read();
    void slot_update_download_progress(qint64 received, qint64 total);
    void slot_file_download_finished();

private:
    // How the body of the current image reply is used.
    enum class Body { Undecided, Write, Discard };

    void begin_file_transfer();
    void decide_body();
    void restart_part_file();
    void drop_part_file();
    bool read_into_part(bool whenHasherFull);
    void abort_stalled_transfer() override;
    QString room_problem(qint64 needed) const;
    QString hash_from_disk();
    QString take_streamed_digest();

    QString m_downloadLink;
    QString m_downloadFilePath;
    QString m_expectedHash;
    qint64 m_expectedSize = -1;  // as the release list announces; -1 unknown
    QUrl m_downloadUrl;
    QNetworkAccessManager *m_fileManager = nullptr;
    QNetworkReply *m_fileReply = nullptr;
    QFile m_outputFile;
    manifest_fetcher *m_manifest = nullptr;

    bool m_itemValid = false;
    int m_fileRedirects = 0;

    // The current image transfer.
    Body m_body = Body::Undecided;
    qint64 m_resumeOffset = 0;     // bytes of the .part asked not to be sent again
    bool m_rangeAccepted = false;  // the server sends only the rest
    bool m_writeFailed = false;
    bool m_oversize = false;       // more arrived than announced
    bool m_badRange = false;       // a 206 for another range than asked
    bool m_encoded = false;        // an encoded (compressed) answer, refused
    qint64 m_keptBytes = 0;
    QString m_failure;             // the operator's message, when not the generic one
    stream_hasher *m_hasher = nullptr;

    // The digest of the last completed transfer and the file it belongs to.
    stream_hasher *m_streamed = nullptr;
    QString m_streamedPath;
    QByteArray m_streamedStamp;
};
