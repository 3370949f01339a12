#pragma once

#include "core/base/time_left_estimate.h"
#include "core/download/download_observer.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>

#include <functional>

namespace Ui {
class downloader_gui;
}

// The small window that shows the release's download as the update's engine
// runs it: the release list fetched, the image downloaded into the cache
// folder (or the cached copy taken), its digest checked; size, rate, time
// left and a cancel button while it runs. It downloads nothing itself.
class downloader_gui : public QDialog, public DownloadObserver
{
    Q_OBJECT
public:
    downloader_gui(QWidget *parent, bool testing_build);
    ~downloader_gui() override;

    // What the window was shown of the last download.
    bool pub_is_run_ended();
    bool pub_is_cancelled();
    bool pub_is_run_completed();
    bool pub_is_hash_valid();
    QStringList pub_get_validated_file_paths();
    // The one message the window showed for a failure; empty when none.
    QString pub_failure_text() const { return m_failureText; }

    // The form, for tests and for the screenshots of the window.
    Ui::downloader_gui *form() const { return ui; }

    // The download as the engine runs it.
    void downloadStarted(bool testingBuild, const std::function<void()> &cancel) override;
    void downloadStep(const QString &text) override;
    void downloadReceived(qint64 received, qint64 total) override;
    void downloadHashed(qint64 done, qint64 total) override;
    void downloadEnded(const DownloadOutcome &outcome) override;

private slots:
    void slot_download_progress(int percentage);
    void on_pushButton_cancel_clicked();
    void slot_data_downloaded(qint64 received, qint64 total);
    void slot_data_hashed(qint64 done, qint64 size);

protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    // Ends the download under way, once: the operator's own choice.
    void cancel_download();

    Ui::downloader_gui *ui = nullptr;
    std::function<void()> m_cancel;
    QStringList m_validatedFilePaths;
    bool m_completed = false;
    bool m_cancelled = false;
    bool m_ended = false;
    bool m_hashValid = false;

    QString m_failureText;
    time_left_estimate m_rate;
    QElapsedTimer m_clock;
    qint64 m_lastRateShown = -1;
};
