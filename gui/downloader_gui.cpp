#include "gui/window_helpers.h"
#include "gui/downloader_gui.h"

#include "core/base/progress_text.h"
#include "core/base/tavik_static_functions.h"
#include "core/base/window_titles.h"
#include "core/download/download_class.h"
#include "core/download/download_failure.h"
#include "core/download/download_messages.h"
#include "platform/buildconfig.h"
#include "ui_downloader_gui.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

namespace {
// The rate line changes at most this often, so it can be read.
const qint64 kRateRefreshMs = 500;
} // namespace

downloader_gui::downloader_gui(QWidget *parent, bool testing_build)
    : QDialog(parent), ui(new Ui::downloader_gui), m_testingBuild(testing_build)
{
    ui->setupUi(this);
    m_downloadItems.clear();
    m_validatedFilePaths.clear();

    m_fileDownloader = new download_class(this);
    connect(m_fileDownloader, &download_class::signal_hash_validated, this, &downloader_gui::slot_hash_validated);
    connect(m_fileDownloader, &download_class::signal_download_failed, this, &downloader_gui::slot_download_failed);
    connect(m_fileDownloader, &download_class::signal_progress, this, &downloader_gui::slot_download_progress);
    connect(m_fileDownloader, &download_class::signal_file_download_finished, this,
            &downloader_gui::slot_file_download_finished);
    connect(m_fileDownloader, &download_class::signal_data_downloaded, this, &downloader_gui::slot_data_downloaded);
    connect(m_fileDownloader, &download_class::signal_data_hashed, this, &downloader_gui::slot_data_hashed);

    m_manifestDownloader = new download_class(this);
    connect(m_manifestDownloader, &download_class::signal_download_failed, this,
            &downloader_gui::slot_download_failed);
    connect(m_manifestDownloader, &download_class::signal_json_file_download_finished, this,
            &downloader_gui::slot_json_file_download_finished);

    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(window_titles::title(window_titles::kDownloading));
    ui->progressBar->setValue(0);
}

void downloader_gui::pub_set_stall_limit_ms(int milliseconds)
{
    m_fileDownloader->pub_set_stall_limit_ms(milliseconds);
    m_manifestDownloader->pub_set_stall_limit_ms(milliseconds);
}

// The release list is fetched while the window shows, so the operator can
// cancel it and sees when the server does not answer.
bool downloader_gui::fetch_manifest()
{
    if (m_manifestFetched)
        return true;
    ui->label->setText(QLatin1String(download_messages::kFetchingList));
    const QString manifestUrl = download_item::manifest_url(build_config::releaseServerRoot());
    m_downloadItems.clear();
    m_failed = false;
    m_finished = false;
    m_manifestDownloader->pub_set_testing_channel(m_testingBuild);
    m_manifestDownloader->pub_download_json_file(manifestUrl);
    wait_for_transfer(m_manifestDownloader);
    m_manifestFetched = m_finished && !m_failed;
    return m_manifestFetched;
}

downloader_gui::~downloader_gui()
{
    delete ui;
}

void downloader_gui::wait_for_transfer(download_class *downloader)
{
    if (m_failed || m_finished)
        return;
    QEventLoop loop;
    // Connected after the window's own slots, so the flags are set when these run.
    auto settle = [this, &loop] {
        if (m_failed || m_finished)
            loop.quit();
    };
    connect(downloader, &download_class::signal_download_failed, &loop, settle);
    connect(downloader, &download_class::signal_file_download_finished, &loop, settle);
    connect(downloader, &download_class::signal_json_file_download_finished, &loop, settle);
    loop.exec();
}

QString downloader_gui::parse_json(QString json_file_path, QString key)
{
    QFile file(json_file_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString sig = QStringLiteral("QString downloader_gui::parse_json(QString, QString)");
        tavik_static_functions::debug_normal(QStringLiteral("file open ---FAILED--- json file") + json_file_path, sig);
        tavik_static_functions::debug_normal(QStringLiteral("Error - ") + file.errorString(), sig);
        return QString();
    }
    return download_item::from_manifest(file.readAll(), m_testingBuild, key);
}

void downloader_gui::slot_json_file_download_finished(QString json_file_path)
{
    m_finished = true;
    const QString key = QLatin1String(m_testingBuild ? download_item::kTestingChannel : download_item::kReleaseChannel);
    m_downloadItems.append(parse_json(json_file_path, key));
    QFile file(json_file_path);
    m_release = file.open(QIODevice::ReadOnly) ? download_item::release_version(file.readAll(), key) : QString();
}

void downloader_gui::slot_download_progress(int percentage)
{
    ui->progressBar->setValue(percentage);
}

void downloader_gui::slot_download_failed(QString msg)
{
    m_failed = true;
    const auto *source = qobject_cast<download_class *>(sender());
    report_failure(source ? source->pub_failure_cause() : download_failure::cause::other, msg,
                   source ? source->pub_kept_bytes() : 0);
}

void downloader_gui::report_failure(download_failure::cause cause, const QString &detail, qint64 keptBytes)
{
    const QString sig = QStringLiteral("void downloader_gui::report_failure(download_failure::cause, const QString &)");
    if (cause == download_failure::cause::cancelled || m_cancelled) {
        // The operator's own choice: logged, not shown as an error.
        tavik_static_functions::debug_normal(QStringLiteral("Download cancelled by the operator"), sig);
        return;
    }
    const QString text = download_failure::operator_message(cause, detail, keptBytes);
    m_failureText = text;
    tavik_static_functions::debug_normal(
        QStringLiteral("Download failed (%1): %2").arg(download_failure::cause_name(cause), detail), sig);
    tavik_static_functions::debug_normal(QStringLiteral("Message shown: ") + text, sig);
    window_helpers::show_warning_message(this, text, 4, window_titles::title(window_titles::kDownloading));
}

void downloader_gui::slot_file_download_finished()
{
    m_finished = true;
}

void downloader_gui::on_pushButton_cancel_clicked()
{
    m_cancelled = true;
    m_manifestDownloader->pub_cancel_download();
    m_fileDownloader->pub_cancel_download();
    hide();
}

void downloader_gui::reject()
{
    // Escape cancels, as the button does, instead of only hiding the window.
    on_pushButton_cancel_clicked();
}

void downloader_gui::slot_data_downloaded(qint64 received, qint64 total)
{
    ui->label_speed->setText(progress_text::amount(received, total));
    if (!m_clock.isValid())
        m_clock.start();
    const qint64 now = m_clock.elapsed();
    m_rate.add(now, received, total);
    if (m_lastRateShown >= 0 && now - m_lastRateShown < kRateRefreshMs && !m_rate.finishing())
        return;
    const std::optional<double> rate = m_rate.bytes_per_second();
    if (!rate)
        return;
    m_lastRateShown = now;
    // The time left only once it has settled, and never at the end.
    const QString left = m_rate.text();
    ui->label_rate->setText(progress_text::rate(*rate) + (left.isEmpty() ? QString() : QStringLiteral(". ") + left));
}

void downloader_gui::slot_data_hashed(qint64 done, qint64 size)
{
    ui->label_speed->setText(progress_text::amount(done, size));
}

void downloader_gui::slot_hash_validated()
{
    m_validatedFilePaths.append(m_fileDownloader->pub_get_download_file_path());
}

void downloader_gui::closeEvent(QCloseEvent *event)
{
    m_manifestDownloader->pub_cancel_download();
    m_fileDownloader->pub_cancel_download();
    m_cancelled = true;
    event->accept();
}

void downloader_gui::pub_start_download()
{
    const QString sig = QStringLiteral("void downloader_gui::pub_start_download()");
    m_cancelled = false;
    m_ended = false;
    m_completed = false;
    m_failed = false;
    m_failureText.clear();

    if (!fetch_manifest()) {
        // Its message has been shown; a cancelled fetch says so.
        m_failed = true;
        m_ended = true;
        return;
    }
    const int count = m_downloadItems.size();
    if (count == 0) {
        // No manifest, so nothing to fetch: a download problem, whose message
        // the manifest step has shown already.
        m_failed = true;
        m_ended = true;
        return;
    }
    for (int i = 1; i <= count; ++i) {
        ui->label->setText(download_item::downloading_text(m_release));
        if (m_cancelled) {
            m_ended = true;
            return;
        }
        m_failed = false;
        m_finished = false;
        m_fileDownloader->pub_set_download_link(m_downloadItems.at(i - 1));
        const QString path = m_fileDownloader->pub_get_download_file_path();

        const QString problem = m_fileDownloader->pub_cache_folder_problem();
        if (!problem.isEmpty()) {
            m_failed = true;
            report_failure(download_failure::cause::cache_folder, problem);
            m_ended = true;
            return;
        }
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            m_rate.clear();
            m_clock.invalidate();
            m_lastRateShown = -1;
            m_fileDownloader->pub_start_download();
            wait_for_transfer(m_fileDownloader);
            if (m_failed) {
                m_ended = true;
                return;
            }
            if (m_cancelled) {
                m_ended = true;
                return;
            }
        }
        ui->label->setText(QLatin1String(download_messages::kCheckingImage));
        ui->label_rate->clear();
        m_hashValid = m_fileDownloader->pub_hash_local_file();
        if (!m_hashValid) {
            m_failed = true;
            QFile::remove(path);
            report_failure(download_failure::cause::digest_mismatch, QString());
        }
    }
    m_completed = true;
    m_ended = true;
}

bool downloader_gui::pub_is_run_ended() { return m_ended; }
bool downloader_gui::pub_is_cancelled() { return m_cancelled; }
bool downloader_gui::pub_is_run_completed() { return m_completed; }
bool downloader_gui::pub_is_hash_valid() { return m_hashValid; }
QStringList downloader_gui::pub_get_validated_file_paths() { return m_validatedFilePaths; }
