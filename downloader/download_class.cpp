#include "downloader/download_class.h"

#include "FileHasher/filehasher.h"
#include "TavikStaticFunctions/tavik_static_functions.h"
#include "downloader/cache_folder.h"
#include "downloader/download_item.h"
#include "downloader/stream_hasher.h"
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
#include <QThreadPool>
#include <QtConcurrent>

#include <sys/stat.h>

namespace {

// The reply holds at most this much unread; the rest waits in the network
// layer, so memory stays flat however fast the server is.
const qint64 kReadBufferSize = 4 * 1048576;
const qint64 kChunkSize = 1048576;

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
    m_cacheFolder = host_paths::downloadCacheFolder();
    const QString problem = cache_folder::make_private(m_cacheFolder);
    if (!problem.isEmpty()) {
        tavik_static_functions::debug_normal(problem, QStringLiteral("download_class::download_class(QObject *)"));
        return;
    }
    const QString manifest = m_cacheFolder + QLatin1String(download_item::kManifestName);
    if (QFileInfo::exists(manifest))
        QFile::remove(manifest);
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
    } else {
        tavik_static_functions::debug_normal(QStringLiteral("Unusable download item: \"%1\"").arg(item), sig);
        m_downloadLink.clear();
        m_downloadFilePath.clear();
        m_expectedHash.clear();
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
    if (!m_itemValid) {
        emit signal_download_failed(image_message(download_messages::kNoItem));
        return;
    }
    const QString problem = pub_cache_folder_problem();
    if (!problem.isEmpty()) {
        tavik_static_functions::debug_normal(problem, sig);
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
        && download_item::usable_validator(validator.value);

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
        emit signal_download_failed(image_message(download_messages::kCreateFailed));
        return;
    }
    m_cancelled = false;
    m_body = Body::Undecided;
    m_rangeAccepted = false;
    m_writeFailed = false;
    m_hasher = new stream_hasher(partPath, m_resumeOffset);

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
        m_body = m_rangeAccepted ? Body::Write : Body::Discard;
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
        if (m_writeFailed)
            continue;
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
    decide_body();
    read_into_part(false);
}

void download_class::slot_update_download_progress(qint64 received, qint64 total)
{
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

    if (m_cancelled) {
        drop_part_file();
        delete m_hasher;
        m_hasher = nullptr;
        reply->deleteLater();
        m_fileReply = nullptr;
        m_fileManager = nullptr;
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
    const bool noError = reply->error() == QNetworkReply::NoError && !m_writeFailed;
    bool failed = false;
    bool keepPart = false;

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
    } else if (noError && m_body == Body::Write) {
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const bool whole = !reply->header(QNetworkRequest::ContentLengthHeader).isValid()
            || onDisk == (m_rangeAccepted ? m_resumeOffset : 0) + length;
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
            keepPart = !whole;
        }
    } else {
        tavik_static_functions::debug_normal(
            QStringLiteral("HTTP status %1, %2").arg(status).arg(reply->errorString()), sig);
        failed = true;
        // A connection lost part-way leaves a .part the next run continues;
        // refusals by the server (4xx) leave nothing behind.
        keepPart = !m_writeFailed && !(status >= 400 && status < 500);
    }

    if (failed) {
        delete m_hasher;
        m_hasher = nullptr;
        const bool resumable = keepPart && QFileInfo(m_outputFile.fileName()).size() > 0
            && QFileInfo::exists(m_downloadFilePath + QLatin1String(download_messages::kValidatorSuffix));
        if (!resumable)
            drop_part_file();
        emit signal_download_failed(image_message(download_messages::kFailed));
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
    if (match)
        emit signal_hash_validated();
    return match;
}

// --- Manifest download ----------------------------------------------------

void download_class::pub_download_json_file(QString url)
{
    m_manifestRedirects = 0;
    start_manifest(url);
}

void download_class::start_manifest(const QString &url)
{
    const QString sig = QStringLiteral("void download_class::pub_download_json_file(QString)");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), sig);
    const QString problem = pub_cache_folder_problem();
    if (!problem.isEmpty()) {
        tavik_static_functions::debug_normal(problem, sig);
        emit signal_download_failed(problem);
        return;
    }
    m_manifestUrl = QUrl(url, QUrl::TolerantMode);
    m_manifestFilePath = m_cacheFolder + QFileInfo(m_manifestUrl.path(QUrl::FullyDecoded)).fileName();
    if (QFileInfo(m_manifestFilePath).isFile())
        QFile::remove(m_manifestFilePath);
    delete m_manifestFile;
    m_manifestFile = new QFile(m_manifestFilePath);
    if (QFileInfo(m_manifestFilePath).isDir() || !m_manifestFile->open(QIODevice::WriteOnly)) {
        emit signal_download_failed(QLatin1String(download_messages::kCreateFailed)
                                    + QLatin1String(download_messages::kManifestCode));
        delete m_manifestFile;
        m_manifestFile = nullptr;
        return;
    }
    m_cancelled = false;
    m_manifestManager = new QNetworkAccessManager(this);
    m_manifestReply = m_manifestManager->get(QNetworkRequest(m_manifestUrl));
    connect(m_manifestReply, &QNetworkReply::readyRead, this, &download_class::slot_link_ready_read_json_file);
    connect(m_manifestReply, &QNetworkReply::finished, this, &download_class::slot_file_download_finished_json_file);
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
}

void download_class::slot_link_ready_read_json_file()
{
    if (m_manifestFile && m_manifestReply)
        m_manifestFile->write(m_manifestReply->readAll());
}

void download_class::slot_file_download_finished_json_file()
{
    const QString sig = QStringLiteral("void download_class::slot_file_download_finished_json_file()");
    tavik_static_functions::debug_normal(QStringLiteral("Starts"), sig);
    QNetworkReply *reply = m_manifestReply;
    if (!reply)
        return;
    auto dropFile = [this] {
        if (m_manifestFile) {
            m_manifestFile->close();
            m_manifestFile->remove();
        }
    };
    auto forget = [this, reply] {
        reply->deleteLater();
        m_manifestReply = nullptr;
        delete m_manifestFile;
        m_manifestFile = nullptr;
        m_manifestManager = nullptr;
    };

    if (m_cancelled) {
        dropFile();
        forget();
        emit signal_download_failed(QLatin1String(download_messages::kCancelled)
                                    + QLatin1String(download_messages::kManifestCode));
        return;
    }
    slot_link_ready_read_json_file();
    if (m_manifestFile && m_manifestFile->isOpen()) {
        m_manifestFile->flush();
        m_manifestFile->close();
    }
    const QUrl redirect = redirect_target(reply);
    if (reply->error() == QNetworkReply::NoError && redirect.isEmpty()) {
        const QString path = m_manifestFilePath;
        forget();
        emit signal_json_file_download_finished(path);
        tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
        return;
    }
    if (reply->error() == QNetworkReply::NoError) {
        QString refusal;
        const QUrl next = download_item::follow_redirect(m_manifestUrl, redirect, m_manifestRedirects, &refusal);
        dropFile();
        forget();
        if (next.isValid()) {
            ++m_manifestRedirects;
            tavik_static_functions::debug_normal(QStringLiteral("Redirected to %1").arg(next.toString()), sig);
            start_manifest(next.toString());
            return;
        }
        tavik_static_functions::debug_normal(refusal, sig);
    } else {
        tavik_static_functions::debug_normal(reply->errorString(), sig);
        dropFile();
        forget();
    }
    emit signal_download_failed(QLatin1String(download_messages::kFailed)
                                + QLatin1String(download_messages::kManifestFailedCode));
    tavik_static_functions::debug_normal(QStringLiteral("Ends"), sig);
}
