#include "gui/window_helpers.h"
#include "gui/downloader_gui.h"

#include "core/base/progress_text.h"
#include "core/base/tavik_log.h"
#include "core/base/window_titles.h"
#include "core/download/download_item.h"
#include "core/download/download_messages.h"
#include "ui_downloader_gui.h"

#include <QCloseEvent>

namespace {
// The rate line changes at most this often, so it can be read.
const qint64 kRateRefreshMs = 500;
} // namespace

downloader_gui::downloader_gui(QWidget *parent, bool testing_build)
    : QDialog(parent), ui(new Ui::downloader_gui)
{
    // Which channel is downloaded is the engine's to say as the download starts.
    Q_UNUSED(testing_build)
    ui->setupUi(this);
    setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(window_titles::title(window_titles::kDownloading));
    ui->progressBar->setValue(0);
}

downloader_gui::~downloader_gui()
{
    delete ui;
}

void downloader_gui::downloadStarted(bool testingBuild, const std::function<void()> &cancel)
{
    Q_UNUSED(testingBuild)
    m_cancel = cancel;
    m_cancelled = false;
    m_ended = false;
    m_completed = false;
    m_hashValid = false;
    m_failureText.clear();
    m_validatedFilePaths.clear();
    m_rate.clear();
    m_clock.invalidate();
    m_lastRateShown = -1;
}

void downloader_gui::downloadStep(const QString &text)
{
    ui->label->setText(text);
    if (text == QLatin1String(download_messages::kCheckingImage))
        ui->label_rate->clear();
}

void downloader_gui::downloadReceived(qint64 received, qint64 total)
{
    slot_data_downloaded(received, total);
    if (const std::optional<int> percentage = download_item::download_percentage(received, total))
        slot_download_progress(*percentage);
}

void downloader_gui::downloadHashed(qint64 done, qint64 total)
{
    slot_data_hashed(done, total);
    if (const std::optional<int> percentage = download_item::download_percentage(done, total))
        slot_download_progress(*percentage);
}

void downloader_gui::downloadEnded(const DownloadOutcome &outcome)
{
    m_cancel = nullptr;
    m_ended = true;
    m_completed = outcome.done;
    m_hashValid = outcome.done;
    if (outcome.done)
        m_validatedFilePaths.append(outcome.path);
    // The operator's own choice is no error: nothing is shown for a cancel.
    if (outcome.cancelled || m_cancelled || outcome.failure.isEmpty())
        return;
    m_failureText = outcome.failure;
    tavik_log::debug_normal(QStringLiteral("Message shown: ") + outcome.failure,
                            QStringLiteral("void downloader_gui::downloadEnded(const DownloadOutcome &)"));
    window_helpers::show_warning_message(this, outcome.failure, 4, window_titles::title(window_titles::kDownloading));
}

void downloader_gui::slot_download_progress(int percentage)
{
    ui->progressBar->setValue(percentage);
}

void downloader_gui::cancel_download()
{
    m_cancelled = true;
    if (m_cancel) {
        const std::function<void()> cancel = m_cancel;
        m_cancel = nullptr;
        cancel();
    }
}

void downloader_gui::on_pushButton_cancel_clicked()
{
    cancel_download();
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

void downloader_gui::closeEvent(QCloseEvent *event)
{
    cancel_download();
    event->accept();
}

bool downloader_gui::pub_is_run_ended() { return m_ended; }
bool downloader_gui::pub_is_cancelled() { return m_cancelled; }
bool downloader_gui::pub_is_run_completed() { return m_completed; }
bool downloader_gui::pub_is_hash_valid() { return m_hashValid; }
QStringList downloader_gui::pub_get_validated_file_paths() { return m_validatedFilePaths; }
