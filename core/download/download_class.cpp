#include "core/download/download_class.h"

#include "core/base/filehasher.h"
#include "core/base/tavik_static_functions.h"
#include "core/download/cache_folder.h"
#include "core/download/download_failure.h"
#include "core/download/download_item.h"
#include "core/download/manifest_signature.h"
#include "platform/buildconfig.h"
#include "core/download/stream_hasher.h"
#include "platform/hostpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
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
const qint64 kChunkSize = 1048576;
// The manifest and its signature are small: read them in small steps, so a
// reply never holds much more than the limit allows.
const qint64 kManifestReadBuffer = 65536;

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

QString manifest_message(const QString &what)
{
    return what + QLatin1String(download_messages::kManifestFailedCode);
}

QByteArray read_small_file(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return QByteArray();
    return file.read(limit);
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

// Where a finished reply points on: the network layer's redirect target, or
// the Location of a 3xx answer it does not follow itself (such as 300).
QUrl redirect_target(QNetworkReply *reply)
{
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty())
        return target;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray location = reply->rawHeader("Location");
    if (status < 300 || status >= 400 || location.isEmpty())
        return QUrl();
    return QUrl(QString::fromUtf8(location));
}

} // namespace

download_class::download_class(QObject *parent) : QObject(parent)
{
    // Proxies as the system has them; certificates are always checked.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    m_stallTimer->setInterval(kStallLimitMs);
    connect(m_stallTimer, &QTimer::timeout, this, &download_class::slot_stalled);
    m_cacheFolder = host_paths::downloadCacheFolder();
    const QString problem = cache_folder::make_private(m_cacheFolder);
    if (!problem.isEmpty()) {
        tavik_static_functions::debug_normal(problem, QStringLiteral("download_class::download_class(QObject *)"));
        return;
    }
    // Unverified leftovers of a manifest fetch; the verified manifest stays, for
    // checking offline images later.
    const QString manifest = m_cacheFolder + QLatin1String(download_item::kManifestName);
    QFile::remove(manifest + QLatin1String(download_messages::kPartSuffix));
    QFile::remove(manifest + QLatin1String(manifest_signature::kSignatureSuffix)
                  + QLatin1String(download_messages::kPartSuffix));
}

void download_class::pub_set_stall_limit_ms(int milliseconds)
{
    m_stallTimer->setInterval(milliseconds);
}

QString download_class::stall_message() const
{
    return QString::fromLatin1(download_messages::kStalled).arg(m_stallTimer->interval() / 1000.0);
}

QString download_class::room_problem(qint64 needed) const
{
    const QStorageInfo storage(m_cacheFolder);
    const qint64 available = storage.bytesAvailable();
    if (!storage.isValid() || needed <= 0 || available >= needed)
        return QString();
    return QString::fromLatin1(download_messages::kNoRoom).arg(QDir::cleanPath(m_cacheFolder)).arg(needed).arg(available);
}

void download_class::slot_stalled()
{
    m_stalled = true;
    tavik_static_functions::debug_normal(stall_message(), QStringLiteral("void download_class::slot_stalled()"));
    if (m_fileReply)
        m_fileReply->abort();
    if (m_manifestReply)
        m_manifestReply->abort();
}

download_class::~download_class()
{
    if (m_fileReply)
        m_fileReply->disconnect(this);
    if (m_manifestReply)
        m_manifestReply->disconnect(this);
    delete m_hasher;
    delete m_streamed;
    delete m_manifestFile;
}

QString download_class::pub_cache_folder_problem()
{
    return cache_folder::check_private(m_cacheFolder);
}

void download_class::pub_set_download_link(QString item)
{
    const QString sig = QStringLiteral("void download_class::pub_set_download_link(QString)");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), sig);
    const std::optional<download_item::Fields> fields = download_item::split(item);
    m_itemValid = fields.has_value();
    if (m_itemValid) {
        m_downloadLink = fields->link;
        m_downloadFilePath = m_cacheFolder + fields->fileName;
        m_expectedHash = fields->digest;
        m_expectedSize = fields->size;
    } else {
        tavik_static_functions::debug_normal(QStringLiteral("Unusable download item: \"%1\"").arg(item), sig);
        m_downloadLink.clear();
        m_downloadFilePath.clear();
        m_expectedHash.clear();
        m_expectedSize = -1;
    }
    tavik_static_functions::debug_normal(QStringLiteral("Download link: %1").arg(m_downloadLink), sig);
    tavik_static_functions::debug_normal(QStringLiteral("Download File Path: %1\n").arg(m_downloadFilePath), sig);
    m_downloadUrl = QUrl(m_downloadLink, QUrl::TolerantMode);
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
}

QString download_class::pub_get_download_file_path()
{
    return m_downloadFilePath;
}

void download_class::pub_cancel_download()
{
    m_cancelled = true;
    emit signal_cancel_download();
}

// --- Image download -------------------------------------------------------

void download_class::pub_start_download()
{
    const QString sig = QStringLiteral("void download_class::pub_start_download()");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), sig);
    m_cause = download_failure::cause::other;
    if (!m_itemValid) {
        m_cause = download_failure::cause::not_found;
        emit signal_download_failed(image_message(download_messages::kNoItem));
        return;
    }
    const QString problem = pub_cache_folder_problem();
    if (!problem.isEmpty()) {
        tavik_static_functions::debug_normal(problem, sig);
        m_cause = download_failure::cause::cache_folder;
        emit signal_download_failed(problem);
        return;
    }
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
        tavik_static_functions::debug_normal(noRoom, sig);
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
        opened = m_outputFile.open(QIODevice::ReadWrite) && m_outputFile.seek(partSize);
        m_resumeOffset = partSize;
    } else {
        QFile::remove(validatorPath);
        QFile::remove(partPath);
        opened = m_outputFile.open(QIODevice::ReadWrite | QIODevice::Truncate);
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
    m_stalled = false;
    m_failure.clear();
    m_hasher = new stream_hasher(partPath, m_resumeOffset, savedState);

    QNetworkRequest request(m_downloadUrl);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(download_item::kMaxRedirects);
    if (m_resumeOffset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_resumeOffset) + '-');
        request.setRawHeader("If-Range", validator.value);
        tavik_static_functions::debug_normal(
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
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
}

void download_class::decide_body()
{
    if (m_body != Body::Undecided || !m_fileReply)
        return;
    const int status = m_fileReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 206 && m_resumeOffset > 0) {
        const std::optional<qint64> start = download_item::content_range_start(m_fileReply->rawHeader("Content-Range"));
        m_rangeAccepted = start && *start == m_resumeOffset;
        m_badRange = !m_rangeAccepted;
        m_body = m_rangeAccepted ? Body::Write : Body::Discard;
        if (m_badRange)
            tavik_static_functions::debug_normal(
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
    tavik_static_functions::debug_normal(QStringLiteral("The server sends the whole file: starting over"),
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

// Moves what the reply holds into the .part and to the hasher, one chunk at
// a time; stops early while the hasher is full unless told to drain.
bool download_class::read_into_part(bool whenHasherFull)
{
    while (m_fileReply && m_fileReply->bytesAvailable() > 0) {
        if (m_body == Body::Discard) {
            m_fileReply->skip(m_fileReply->bytesAvailable());
            continue;
        }
        if (!whenHasherFull && !m_hasher->has_room())
            return false;
        const QByteArray chunk = m_fileReply->read(kChunkSize);
        if (m_writeFailed || m_oversize)
            continue;
        if (m_expectedSize >= 0 && m_outputFile.pos() + chunk.size() > m_expectedSize) {
            // Whatever follows is not the announced image: stop before it is written.
            m_oversize = true;
            m_failure = QString::fromLatin1(download_messages::kTooLarge).arg(m_expectedSize);
            tavik_static_functions::debug_normal(m_failure, QStringLiteral("void download_class::slot_link_ready_read()"));
            m_fileReply->abort();
            return false;
        }
        if (m_outputFile.write(chunk) != chunk.size()) {
            // A full disk must not pass for a finished download.
            m_writeFailed = true;
            tavik_static_functions::debug_normal(QStringLiteral("Write failed: %1").arg(m_outputFile.errorString()),
                                                 QStringLiteral("void download_class::slot_link_ready_read()"));
            m_fileReply->abort();
            return false;
        }
        m_hasher->add(chunk);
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
        tavik_static_functions::debug_normal(m_failure, QStringLiteral("void download_class::slot_link_ready_read()"));
        m_fileReply->abort();
        return;
    }
    read_into_part(false);
}

void download_class::slot_update_download_progress(qint64 received, qint64 total)
{
    m_stallTimer->start();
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
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), sig);
    QNetworkReply *reply = m_fileReply;
    if (!reply)
        return;
    m_stallTimer->stop();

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
    const bool noError = reply->error() == QNetworkReply::NoError && !m_writeFailed && !m_oversize;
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
            tavik_static_functions::debug_normal(QStringLiteral("Redirected to %1").arg(next.toString()), sig);
            ++m_fileRedirects;
            m_downloadUrl = next;
            begin_file_transfer();
            return;
        }
        tavik_static_functions::debug_normal(refusal, sig);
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
            tavik_static_functions::debug_normal(
                QStringLiteral("Incomplete: %1 bytes on disk, %2 announced").arg(onDisk).arg(length), sig);
            failed = true;
            // Cut short: the rest may come next time. Complete as sent but not
            // the announced size: another file, not worth keeping.
            keepPart = !asSent;
        }
    } else {
        tavik_static_functions::debug_normal(
            QStringLiteral("HTTP status %1, %2").arg(status).arg(reply->errorString()), sig);
        failed = true;
        // A connection lost part-way (or a server gone quiet) leaves a .part
        // the next run continues; refusals by the server (4xx), a wrong range
        // and more bytes than announced leave nothing behind, so the next run
        // starts over instead of repeating the same failure.
        keepPart = !m_writeFailed && !m_oversize && !m_badRange && !(status >= 400 && status < 500);
        if (m_stalled)
            m_failure = stall_message();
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
        download_failure::transfer_end end;
        end.network_error = int(reply->error());
        end.http_status = status;
        end.stalled = m_stalled;
        end.write_failed = m_writeFailed;
        end.cut_short = noError;
        m_cause = m_oversize || redirectRefused ? download_failure::cause::other
                                                : download_failure::cause_of_transfer(end);
        emit signal_download_failed(m_failure.isEmpty() ? image_message(download_messages::kFailed)
                                                        : image_message(m_failure));
    }
    if (m_fileReply) {
        reply->deleteLater();
        m_fileReply = nullptr;
        m_fileManager = nullptr;
    }
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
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
    tavik_static_functions::debug_normal(result, sig);
    const bool match = !result.isEmpty() && result.toLower() == m_expectedHash.toLower();
    if (!match)
        tavik_static_functions::debug_normal(QStringLiteral("Digest mismatch: the release list names %1, the file has %2")
                                                 .arg(m_expectedHash, result.isEmpty() ? QStringLiteral("none (not read)") : result),
                                             sig);
    if (match)
        emit signal_hash_validated();
    return match;
}

// --- Manifest download ----------------------------------------------------

void download_class::pub_download_json_file(QString url)
{
    m_cause = download_failure::cause::other;
    m_manifestRedirects = 0;
    m_manifestStage = ManifestStage::Manifest;
    m_manifestSourceUrl = url;
    const QUrl address(url, QUrl::TolerantMode);
    m_manifestFinalPath = m_cacheFolder + QFileInfo(address.path(QUrl::FullyDecoded)).fileName();
    start_manifest(url);
}

void download_class::start_manifest(const QString &url)
{
    const QString sig = QStringLiteral("void download_class::pub_download_json_file(QString)");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), sig);
    const QString problem = pub_cache_folder_problem();
    if (!problem.isEmpty()) {
        tavik_static_functions::debug_normal(problem, sig);
        m_cause = download_failure::cause::cache_folder;
        emit signal_download_failed(problem);
        return;
    }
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
    m_manifestReceived = 0;
    m_manifestManager = new QNetworkAccessManager(this);
    m_manifestReply = m_manifestManager->get(QNetworkRequest(m_manifestUrl));
    m_manifestReply->setReadBufferSize(kManifestReadBuffer);
    connect(this, &download_class::signal_cancel_download, m_manifestReply, &QNetworkReply::abort);
    connect(m_manifestReply, &QNetworkReply::readyRead, this, &download_class::slot_link_ready_read_json_file);
    connect(m_manifestReply, &QNetworkReply::finished, this, &download_class::slot_file_download_finished_json_file);
    m_stallTimer->start();
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
}

bool download_class::usable_manifest_name() const
{
    return download_item::usable_file_name(QFileInfo(m_manifestFinalPath).fileName());
}

void download_class::slot_link_ready_read_json_file()
{
    if (!m_manifestFile || !m_manifestReply || m_manifestTooLarge)
        return;
    m_stallTimer->start();
    const qint64 limit = m_manifestStage == ManifestStage::Signature ? manifest_signature::kSignatureLimit
                                                                     : manifest_signature::kManifestLimit;
    const QByteArray data = m_manifestReply->read(limit + 1 - m_manifestReceived);
    m_manifestReceived += data.size();
    if (m_manifestReceived > limit) {
        // Not read on: a release list is small, whatever the server sends.
        m_manifestTooLarge = true;
        m_manifestReply->abort();
        return;
    }
    m_manifestFile->write(data);
}

void download_class::drop_manifest_parts()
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

void download_class::fail_manifest(const QString &message)
{
    drop_manifest_parts();
    emit signal_download_failed(message);
}

void download_class::slot_file_download_finished_json_file()
{
    const QString sig = QStringLiteral("void download_class::slot_file_download_finished_json_file()");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), sig);
    QNetworkReply *reply = m_manifestReply;
    if (!reply)
        return;
    m_stallTimer->stop();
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
        tavik_static_functions::debug_normal(message, sig);
        fail_manifest(manifest_message(message));
        return;
    }
    if (m_stalled) {
        m_cause = download_failure::cause::stalled;
        fail_manifest(manifest_message(stall_message()));
        return;
    }
    const QUrl redirect = redirect_target(reply);
    if (reply->error() == QNetworkReply::NoError && redirect.isEmpty()) {
        finish_manifest();
        tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
        return;
    }
    if (reply->error() == QNetworkReply::NoError) {
        QString refusal;
        const QUrl next = download_item::follow_redirect(m_manifestUrl, redirect, m_manifestRedirects, &refusal);
        if (next.isValid()) {
            ++m_manifestRedirects;
            tavik_static_functions::debug_normal(QStringLiteral("Redirected to %1").arg(next.toString()), sig);
            start_manifest(next.toString());
            return;
        }
        tavik_static_functions::debug_normal(refusal, sig);
    } else {
        tavik_static_functions::debug_normal(reply->errorString(), sig);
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
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
}

// The manifest has arrived, or its signature has: fetch the signature next,
// or check it and keep both under their own names.
void download_class::finish_manifest()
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
    if (key.isEmpty()) {
        tavik_static_functions::debug_normal(build_config::unverifiedBuildNotice(), sig);
        QFile::remove(signaturePart);
    } else {
        const QString problem = manifest_signature::problem(read_small_file(manifestPart, manifest_signature::kManifestLimit),
                                                            read_small_file(signaturePart, manifest_signature::kSignatureLimit),
                                                            key);
        if (!problem.isEmpty()) {
            const QString message = QStringLiteral("%1 (%2)").arg(QLatin1String(manifest_signature::kNotVerified), problem);
            tavik_static_functions::debug_normal(message, sig);
            fail_manifest(manifest_message(message));
            return;
        }
        tavik_static_functions::debug_normal(QStringLiteral("The release list's signature is the publisher's"), sig);
    }
    QFile::remove(m_manifestFinalPath);
    QFile::remove(signatureFinal);
    if (!QFile::rename(manifestPart, m_manifestFinalPath)
        || (QFileInfo::exists(signaturePart) && !QFile::rename(signaturePart, signatureFinal))) {
        fail_manifest(QLatin1String(download_messages::kCreateFailed) + QLatin1String(download_messages::kManifestCode));
        return;
    }
    emit signal_json_file_download_finished(m_manifestFinalPath);
}
