#include "core/download/download_class.h"

#include "core/base/filehasher.h"
#include "core/base/tavik_log.h"
#include "core/download/download_failure.h"
#include "core/download/download_item.h"
#include "core/download/manifest_fetcher.h"
#include "core/download/stream_hasher.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>
#include <QTimer>
#include <QThreadPool>
#include <QtConcurrent>

#include <sys/stat.h>

namespace {

// The reply holds at most this much unread; the rest waits in the network
// layer, so memory stays flat however fast the server is.
const qint64 kReadBufferSize = 4 * 1048576;

// Identity of a file's content as far as the file system tells it.
QByteArray file_stamp(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QByteArray();
    return QByteArray::number(qint64(info.st_dev)) + ':' + QByteArray::number(qint64(info.st_ino)) + ':'
        + QByteArray::number(qint64(info.st_size)) + ':' + QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qint64(info.st_mtim.tv_nsec));
}

QString image_message(const char *what)
{
    return QLatin1String(what) + QLatin1String(download_messages::kImageCode);
}

QString image_message(const QString &what)
{
    return what + QLatin1String(download_messages::kImageCode);
}

// The resume validator kept beside a .part: the digest the image is meant to
// have, then the value for If-Range.
struct Validator
{
    QString digest;
    QByteArray value;
};

Validator read_validator(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return {};
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.size() < 2)
        return {};
    return {QString::fromLatin1(lines.at(0)).trimmed(), lines.at(1).trimmed()};
}

bool write_validator(const QString &path, const QString &digest, const QByteArray &value)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(digest.toLatin1() + '\n' + value + '\n') > 0;
}

} // namespace

download_class::download_class(QObject *parent)
    : cache_fetcher(parent)
    // Makes the cache folder private for both transfers; a folder that cannot
    // be used is logged under this constructor's name.
    , m_manifest(new manifest_fetcher(this, QStringLiteral("download_class::download_class(QObject *)")))
{
    connect(this, &cache_fetcher::signal_cancel_download, m_manifest, &cache_fetcher::pub_cancel_download);
    connect(m_manifest, &manifest_fetcher::signal_json_file_download_finished, this,
            &download_class::signal_json_file_download_finished);
    connect(m_manifest, &cache_fetcher::signal_download_failed, this, [this](const QString &message) {
        m_cause = m_manifest->pub_failure_cause();
        emit signal_download_failed(message);
    });
}

void download_class::pub_set_stall_limit_ms(int milliseconds)
{
    cache_fetcher::pub_set_stall_limit_ms(milliseconds);
    m_manifest->pub_set_stall_limit_ms(milliseconds);
}

void download_class::pub_set_minimum_speed(qint64 bytesPerSecond, int windowMs)
{
    cache_fetcher::pub_set_minimum_speed(bytesPerSecond, windowMs);
    m_manifest->pub_set_minimum_speed(bytesPerSecond, windowMs);
}

void download_class::pub_set_manifest_deadline_ms(int milliseconds)
{
    m_manifest->pub_set_deadline_ms(milliseconds);
}

void download_class::pub_download_json_file(QString url)
{
    m_manifest->pub_download_json_file(url);
}

void download_class::pub_set_testing_channel(bool testing)
{
    m_manifest->pub_set_testing_channel(testing);
}

QString download_class::room_problem(qint64 needed) const
{
    const QStorageInfo storage(m_cacheFolder);
    const qint64 available = storage.bytesAvailable();
    if (!storage.isValid() || needed <= 0 || available >= needed)
        return QString();
    return QString::fromLatin1(download_messages::kNoRoom).arg(QDir::cleanPath(m_cacheFolder)).arg(needed).arg(available);
}

void download_class::abort_stalled_transfer()
{
    if (m_fileReply)
        m_fileReply->abort();
}

download_class::~download_class()
{
    if (m_fileReply)
        m_fileReply->disconnect(this);
    delete m_hasher;
    delete m_streamed;
}

void download_class::pub_set_download_link(QString item)
{
    const QString sig = QStringLiteral("void download_class::pub_set_download_link(QString)");
    const std::optional<download_item::Fields> fields = download_item::split(item);
    m_itemValid = fields.has_value();
    if (m_itemValid) {
        m_downloadLink = fields->link;
        m_downloadFilePath = m_cacheFolder + fields->fileName;
        m_expectedHash = fields->digest;
        m_expectedSize = fields->size;
    } else {
        tavik_log::debug_normal(QStringLiteral("Unusable download item: \"%1\"").arg(item), sig);
        m_downloadLink.clear();
        m_downloadFilePath.clear();
        m_expectedHash.clear();
        m_expectedSize = -1;
    }
    tavik_log::debug_normal(QStringLiteral("Download link: %1").arg(m_downloadLink), sig);
    tavik_log::debug_normal(QStringLiteral("Download File Path: %1\n").arg(m_downloadFilePath), sig);
    m_downloadUrl = QUrl(m_downloadLink, QUrl::TolerantMode);
}

QString download_class::pub_get_download_file_path()
{
    return m_downloadFilePath;
}

// --- Image download -------------------------------------------------------

void download_class::pub_start_download()
{
    const QString sig = QStringLiteral("void download_class::pub_start_download()");
    m_cause = download_failure::cause::other;
    if (!m_itemValid) {
        m_cause = download_failure::cause::not_found;
        emit signal_download_failed(image_message(download_messages::kNoItem));
        return;
    }
    if (refuse_unusable_cache_folder(sig))
        return;
    m_fileRedirects = 0;
    begin_file_transfer();
}

void download_class::begin_file_transfer()
{
    const QString sig = QStringLiteral("void download_class::pub_start_download()");
    delete m_hasher;
    m_hasher = nullptr;
    delete m_streamed;
    m_streamed = nullptr;
    m_streamedPath.clear();

    const QString partPath = m_downloadFilePath + QLatin1String(download_messages::kPartSuffix);
    const QString validatorPath = m_downloadFilePath + QLatin1String(download_messages::kValidatorSuffix);
    // Whatever sits under the final name is stale: the window downloads only
    // when nothing is there.
    QFile::remove(m_downloadFilePath);

    // An unfinished copy of the same image, with the validator its server sent,
    // is continued; anything else starts over.
    const Validator validator = read_validator(validatorPath);
    const qint64 partSize = QFileInfo(partPath).size();
    const bool resume = partSize > 0 && !m_expectedHash.isEmpty()
        && validator.digest.compare(m_expectedHash, Qt::CaseInsensitive) == 0
        && download_item::usable_validator(validator.value) && (m_expectedSize < 0 || partSize < m_expectedSize);

    // Nothing is written unless the whole image fits.
    const QString noRoom = m_expectedSize < 0 ? QString() : room_problem(m_expectedSize - (resume ? partSize : 0));
    if (!noRoom.isEmpty()) {
        tavik_log::debug_normal(noRoom, sig);
        m_cause = download_failure::cause::disk_full;
        emit signal_download_failed(image_message(noRoom));
        return;
    }

    const QString statePath = m_downloadFilePath + QLatin1String(download_messages::kHashStateSuffix);
    // Only for the very .part it was saved with: same file, size and time of
    // its last change; anything else reads the .part again.
    const QByteArray savedFile = resume ? read_small_file(statePath, 4096) : QByteArray();
    const int stampEnd = savedFile.indexOf('\n');
    const QByteArray savedState = stampEnd > 0 && savedFile.left(stampEnd) == file_stamp(partPath)
        ? savedFile.mid(stampEnd + 1)
        : QByteArray();
    // Valid for the .part as it is now, which is about to grow.
    QFile::remove(statePath);
    m_outputFile.setFileName(partPath);
    bool opened = false;
    if (resume) {
        opened = m_outputFile.open(QIODevice::ReadWrite | QIODevice::Unbuffered) && m_outputFile.seek(partSize);
        m_resumeOffset = partSize;
    } else {
        QFile::remove(validatorPath);
        QFile::remove(partPath);
        opened = m_outputFile.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered);
        m_resumeOffset = 0;
    }
    if (!opened) {
        m_outputFile.close();
        m_cause = download_failure::cause::other;
        emit signal_download_failed(image_message(download_messages::kCreateFailed));
        return;
    }
    m_cancelled = false;
    m_body = Body::Undecided;
    m_rangeAccepted = false;
    m_writeFailed = false;
    m_oversize = false;
    m_badRange = false;
    m_encoded = false;
    m_stalled = false;
    m_failure.clear();
    m_hasher = new stream_hasher(partPath, m_resumeOffset, savedState);

    QNetworkRequest request(m_downloadUrl);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(download_item::kMaxRedirects);
    // The image's own bytes only: with this header set the network layer
    // inflates nothing, and an encoded answer is refused (decide_body).
    request.setRawHeader("Accept-Encoding", "identity");
    if (m_resumeOffset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_resumeOffset) + '-');
        request.setRawHeader("If-Range", validator.value);
        tavik_log::debug_normal(
            QStringLiteral("Resuming after %1 bytes (If-Range: %2)").arg(m_resumeOffset).arg(QString::fromLatin1(validator.value)),
            sig);
    }

    m_fileManager = new QNetworkAccessManager(this);
    m_fileReply = m_fileManager->get(request);
    m_fileReply->setReadBufferSize(kReadBufferSize);
    connect(this, &download_class::signal_cancel_download, m_fileReply, &QNetworkReply::abort);
    connect(m_fileReply, &QNetworkReply::readyRead, this, &download_class::slot_link_ready_read);
    connect(m_fileReply, &QNetworkReply::downloadProgress, this, &download_class::slot_update_download_progress);
    connect(m_fileReply, &QNetworkReply::finished, this, &download_class::slot_file_download_finished);
    connect(m_hasher, &stream_hasher::signal_room, this, &download_class::slot_link_ready_read);
    m_stallTimer->start();
    start_speed_watch();
}

void download_class::decide_body()
{
    if (m_body != Body::Undecided || !m_fileReply)
        return;
    const int status = m_fileReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300) {
        const QString encoded = download_item::encoding_problem(m_fileReply->rawHeader("Content-Encoding"),
                                                                m_fileReply->rawHeader("Transfer-Encoding"));
        if (!encoded.isEmpty()) {
            // Not a byte of it is written: what arrives is not the image.
            m_body = Body::Discard;
            m_encoded = true;
            m_failure = encoded;
            tavik_log::debug_normal(encoded, QStringLiteral("void download_class::slot_link_ready_read()"));
            m_fileReply->abort();
            return;
        }
    }
    if (status == 206 && m_resumeOffset > 0) {
        const std::optional<qint64> start = download_item::content_range_start(m_fileReply->rawHeader("Content-Range"));
        m_rangeAccepted = start && *start == m_resumeOffset;
        m_badRange = !m_rangeAccepted;
        m_body = m_rangeAccepted ? Body::Write : Body::Discard;
        if (m_badRange)
            tavik_log::debug_normal(
                QStringLiteral("The server answered the resume with another range (%1)")
                    .arg(QString::fromLatin1(m_fileReply->rawHeader("Content-Range"))),
                QStringLiteral("void download_class::slot_link_ready_read()"));
        return;
    }
    if (status >= 200 && status < 300 && status != 206) {
        // The whole image comes (again): a server that ignores ranges or a
        // validator that no longer matches.
        if (m_resumeOffset > 0)
            restart_part_file();
        QByteArray validator = m_fileReply->rawHeader("ETag");
        if (!download_item::usable_validator(validator))
            validator = m_fileReply->rawHeader("Last-Modified");
        const QString validatorPath = m_downloadFilePath + QLatin1String(download_messages::kValidatorSuffix);
        if (download_item::usable_validator(validator))
            write_validator(validatorPath, m_expectedHash, validator.trimmed());
        else
            QFile::remove(validatorPath);
        m_body = Body::Write;
        return;
    }
    // Error pages and redirect notes are not image data.
    m_body = Body::Discard;
}

void download_class::restart_part_file()
{
    tavik_log::debug_normal(QStringLiteral("The server sends the whole file: starting over"),
                                         QStringLiteral("void download_class::slot_link_ready_read()"));
    m_outputFile.resize(0);
    m_outputFile.seek(0);
    m_resumeOffset = 0;
    QFile::remove(m_downloadFilePath + QLatin1String(download_messages::kHashStateSuffix));
    delete m_hasher;
    m_hasher = new stream_hasher(m_outputFile.fileName(), 0);
    connect(m_hasher, &stream_hasher::signal_room, this, &download_class::slot_link_ready_read);
}

void download_class::drop_part_file()
{
    if (m_outputFile.isOpen())
        m_outputFile.close();
    QFile::remove(m_downloadFilePath + QLatin1String(download_messages::kPartSuffix));
    QFile::remove(m_downloadFilePath + QLatin1String(download_messages::kValidatorSuffix));
    QFile::remove(m_downloadFilePath + QLatin1String(download_messages::kHashStateSuffix));
}

// Moves what the reply holds into the .part and to the hasher, one of the
// hasher's buffers at a time; stops early while none is free unless told to
// drain, when it waits for one.
bool download_class::read_into_part(bool whenHasherFull)
{
    // An aborted reply is closed: what it still holds is not read.
    while (m_fileReply && m_fileReply->isOpen() && m_fileReply->bytesAvailable() > 0) {
        if (m_body == Body::Discard || m_writeFailed || m_oversize) {
            m_fileReply->skip(m_fileReply->bytesAvailable());
            continue;
        }
        // Once the transfer has ended, waits for the hasher instead of the network.
        char *buffer = whenHasherFull ? m_hasher->wait_for_buffer() : m_hasher->buffer();
        if (!buffer)
            return false;
        const qint64 got = m_fileReply->read(buffer, stream_hasher::kBufferSize);
        if (got <= 0)
            break;
        if (m_expectedSize >= 0 && m_outputFile.pos() + got > m_expectedSize) {
            // Whatever follows is not the announced image: stop before it is written.
            m_oversize = true;
            m_failure = QString::fromLatin1(download_messages::kTooLarge).arg(m_expectedSize);
            tavik_log::debug_normal(m_failure, QStringLiteral("void download_class::slot_link_ready_read()"));
            m_fileReply->abort();
            return false;
        }
        if (m_outputFile.write(buffer, got) != got) {
            // A full disk must not pass for a finished download.
            m_writeFailed = true;
            tavik_log::debug_normal(QStringLiteral("Write failed: %1").arg(m_outputFile.errorString()),
                                                 QStringLiteral("void download_class::slot_link_ready_read()"));
            m_fileReply->abort();
            return false;
        }
        m_hasher->add(got);
    }
    return true;
}

void download_class::slot_link_ready_read()
{
    if (!m_outputFile.isOpen() || !m_fileReply)
        return;
    m_stallTimer->start();
    const bool undecided = m_body == Body::Undecided;
    decide_body();
    if (undecided && m_body == Body::Write && m_expectedSize >= 0
        && m_fileReply->header(QNetworkRequest::ContentLengthHeader).isValid()
        && m_resumeOffset + m_fileReply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > m_expectedSize) {
        // An answer longer than the announced image is refused before a byte of it is written.
        m_oversize = true;
        m_failure = QString::fromLatin1(download_messages::kTooLarge).arg(m_expectedSize);
        tavik_log::debug_normal(m_failure, QStringLiteral("void download_class::slot_link_ready_read()"));
        m_fileReply->abort();
        return;
    }
    read_into_part(false);
}

void download_class::slot_update_download_progress(qint64 received, qint64 total)
{
    m_stallTimer->start();
    note_received(received);
    // A resumed transfer counts the bytes it already had.
    if (m_rangeAccepted) {
        received += m_resumeOffset;
        if (total >= 0)
            total += m_resumeOffset;
    }
    emit signal_data_downloaded(received, total);
    const std::optional<int> percentage = download_item::download_percentage(received, total);
    if (percentage)
        emit signal_progress(*percentage);
}

void download_class::slot_file_download_finished()
{
    const QString sig = QStringLiteral("void download_class::slot_file_download_finished()");
    QNetworkReply *reply = m_fileReply;
    if (!reply)
        return;
    m_stallTimer->stop();
    stop_speed_watch();
    m_keptBytes = 0;

    if (m_cancelled) {
        drop_part_file();
        delete m_hasher;
        m_hasher = nullptr;
        reply->deleteLater();
        m_fileReply = nullptr;
        m_fileManager = nullptr;
        m_cause = download_failure::cause::cancelled;
        emit signal_download_failed(image_message(download_messages::kCancelled));
        return;
    }

    decide_body();
    read_into_part(true);
    m_outputFile.flush();
    const qint64 onDisk = m_outputFile.size();
    m_outputFile.close();
    const QUrl redirect = redirect_target(reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool noError = reply->error() == QNetworkReply::NoError && !m_writeFailed && !m_oversize && !m_encoded;
    bool failed = false;
    bool keepPart = false;
    bool redirectRefused = false;

    if (noError && !redirect.isEmpty()) {
        QString refusal;
        const QUrl next = download_item::follow_redirect(m_downloadUrl, redirect, m_fileRedirects, &refusal);
        reply->deleteLater();
        m_fileReply = nullptr;
        m_fileManager = nullptr;
        drop_part_file();
        if (next.isValid()) {
            tavik_log::debug_normal(QStringLiteral("Redirected to %1").arg(next.toString()), sig);
            ++m_fileRedirects;
            m_downloadUrl = next;
            begin_file_transfer();
            return;
        }
        tavik_log::debug_normal(refusal, sig);
        failed = true;
        redirectRefused = true;
    } else if (noError && m_body == Body::Write) {
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const bool asSent = !reply->header(QNetworkRequest::ContentLengthHeader).isValid()
            || onDisk == (m_rangeAccepted ? m_resumeOffset : 0) + length;
        const bool whole = asSent && (m_expectedSize < 0 || onDisk == m_expectedSize);
        const QString partPath = m_outputFile.fileName();
        if (whole && QFile::rename(partPath, m_downloadFilePath)) {
            QFile::remove(m_downloadFilePath + QLatin1String(download_messages::kValidatorSuffix));
            m_hasher->finish();
            m_streamed = m_hasher;
            m_hasher = nullptr;
            m_streamedPath = m_downloadFilePath;
            m_streamedStamp = file_stamp(m_downloadFilePath);
            emit signal_file_download_finished();
        } else {
            tavik_log::debug_normal(
                QStringLiteral("Incomplete: %1 bytes on disk, %2 announced").arg(onDisk).arg(length), sig);
            failed = true;
            // Cut short: the rest may come next time. Complete as sent but not
            // the announced size: another file, not worth keeping.
            keepPart = !asSent;
        }
    } else {
        tavik_log::debug_normal(
            QStringLiteral("HTTP status %1, %2").arg(status).arg(reply->errorString()), sig);
        failed = true;
        // A connection lost part-way (or a server gone quiet) leaves a .part
        // the next run continues; refusals by the server (4xx), a wrong range
        // and more bytes than announced leave nothing behind, so the next run
        // starts over instead of repeating the same failure.
        keepPart = !m_writeFailed && !m_oversize && !m_badRange && !m_encoded && !(status >= 400 && status < 500);
        if (m_stalled)
            m_failure = stall_message();
        else if (m_tooSlow)
            m_failure = slow_message();
    }

    if (failed) {
        const bool resumable = keepPart && QFileInfo(m_outputFile.fileName()).size() > 0
            && QFileInfo::exists(m_downloadFilePath + QLatin1String(download_messages::kValidatorSuffix));
        if (resumable && m_hasher) {
            const QByteArray state = m_hasher->drain_state();
            QFile stateFile(m_downloadFilePath + QLatin1String(download_messages::kHashStateSuffix));
            if (!state.isEmpty() && stateFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
                stateFile.write(file_stamp(m_outputFile.fileName()) + '\n' + state);
        }
        delete m_hasher;
        m_hasher = nullptr;
        if (!resumable)
            drop_part_file();
        else
            m_keptBytes = QFileInfo(m_outputFile.fileName()).size();
        download_failure::transfer_end end;
        end.network_error = int(reply->error());
        end.http_status = status;
        end.stalled = m_stalled;
        end.too_slow = m_tooSlow;
        end.write_failed = m_writeFailed;
        end.cut_short = noError;
        m_cause = m_oversize || m_encoded || redirectRefused ? download_failure::cause::other
                                                : download_failure::cause_of_transfer(end);
        emit signal_download_failed(m_failure.isEmpty() ? image_message(download_messages::kFailed)
                                                        : image_message(m_failure));
    }
    if (m_fileReply) {
        reply->deleteLater();
        m_fileReply = nullptr;
        m_fileManager = nullptr;
    }
}

// --- Verification ---------------------------------------------------------

QString download_class::take_streamed_digest()
{
    if (!m_streamed || m_streamedPath != m_downloadFilePath)
        return QString();
    if (!m_streamed->is_done()) {
        QEventLoop loop;
        connect(m_streamed, &stream_hasher::signal_done, &loop, &QEventLoop::quit);
        if (!m_streamed->is_done())
            loop.exec();
    }
    const QString digest = m_streamed->digest();
    delete m_streamed;
    m_streamed = nullptr;
    m_streamedPath.clear();
    // Only valid while the file is the one that was written.
    if (digest.isEmpty() || m_streamedStamp.isEmpty() || file_stamp(m_downloadFilePath) != m_streamedStamp)
        return QString();
    return digest;
}

QString download_class::hash_from_disk()
{
    int lastPercentage = -1;
    FileHasher hasher(nullptr);
    const QString path = m_downloadFilePath;
    // Runs on a pool thread; the two signals reach the window as queued calls.
    auto progress = [this, &lastPercentage](qint64 done, qint64 size) {
        const int percentage = download_item::hash_percentage(done, size);
        if (percentage == lastPercentage)
            return;
        lastPercentage = percentage;
        emit signal_data_hashed(done, size);
        emit signal_progress(percentage);
    };
    QFutureWatcher<QString> watcher;
    QEventLoop loop;
    connect(&watcher, &QFutureWatcher<QString>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                        [&hasher, path, progress] { return hasher.computeHash(path, progress); }));
    if (!watcher.isFinished())
        loop.exec();
    return watcher.result();
}

bool download_class::pub_hash_local_file()
{
    const QString sig = QStringLiteral("bool download_class::pub_hash_local_file()");
    m_outputFile.setFileName(m_downloadFilePath);
    QString result;
    if (!m_itemValid || !pub_cache_folder_problem().isEmpty()) {
        delete m_streamed;
        m_streamed = nullptr;
    } else if (QFileInfo::exists(m_downloadFilePath)) {
        result = take_streamed_digest();
        if (!result.isEmpty()) {
            // Hashed while it arrived; the window still sees the hash complete.
            const qint64 size = QFileInfo(m_downloadFilePath).size();
            emit signal_data_hashed(size, size);
            emit signal_progress(100);
        } else {
            result = hash_from_disk();
        }
    }
    tavik_log::debug_normal(result, sig);
    const bool match = !result.isEmpty() && result.toLower() == m_expectedHash.toLower();
    if (!match)
        tavik_log::debug_normal(QStringLiteral("Digest mismatch: the release list names %1, the file has %2")
                                                 .arg(m_expectedHash, result.isEmpty() ? QStringLiteral("none (not read)") : result),
                                             sig);
    if (match)
        emit signal_hash_validated();
    return match;
}
