#pragma once

#include "core/base/time_left_estimate.h"
#include "core/download/download_failure.h"
#include "core/download/download_item.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>

namespace Ui {
class downloader_gui;
}
class download_class;

// The small window that fetches the release manifest, downloads the image
// into the cache folder (or takes the cached copy), checks its digest and
// shows size, rate, time left and a cancel button while it does.
class downloader_gui : public QDialog
{
    Q_OBJECT
public:
    downloader_gui(QWidget *parent, bool testing_build);
    ~downloader_gui() override;

    void pub_start_download();
    bool pub_is_run_ended();
    bool pub_is_cancelled();
    bool pub_is_run_completed();
    bool pub_is_hash_valid();
    QStringList pub_get_validated_file_paths();
    // The one message the window showed for a failure; empty when none.
    QString pub_failure_text() const { return m_failureText; }

    QString parse_json(QString json_file_path, QString key);

    // For tests: how long a transfer may receive nothing before it fails.
    void pub_set_stall_limit_ms(int milliseconds);

    // The form, for tests and for the screenshots of the window.
    Ui::downloader_gui *form() const { return ui; }

public slots:
    void slot_json_file_download_finished(QString json_file_path);

private slots:
    void slot_download_progress(int percentage);
    void slot_download_failed(QString msg);
    void slot_file_download_finished();
    void on_pushButton_cancel_clicked();
    void slot_data_downloaded(qint64 received, qint64 total);
    void slot_data_hashed(qint64 done, qint64 size);
    void slot_hash_validated();

protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    bool fetch_manifest();
    // Logs a failure and, unless the operator cancelled, shows its one message.
    void report_failure(download_failure::cause cause, const QString &detail, qint64 keptBytes = 0);
    // Blocks in a local event loop until failed or finished is set by one of
    // the downloader's signals.
    void wait_for_transfer(download_class *downloader);

    Ui::downloader_gui *ui = nullptr;
    download_class *m_fileDownloader = nullptr;
    download_class *m_manifestDownloader = nullptr;
    QStringList m_downloadItems;
    QStringList m_validatedFilePaths;
    bool m_completed = false;
    bool m_failed = false;
    bool m_finished = false;
    bool m_cancelled = false;
    bool m_ended = false;
    bool m_hashValid = false;
    bool m_testingBuild = false;
    bool m_manifestFetched = false;

    QString m_release; // the version the release list names, when it does
    QString m_failureText;
    time_left_estimate m_rate;
    QElapsedTimer m_clock;
    qint64 m_lastRateShown = -1;
};
