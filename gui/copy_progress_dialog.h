#pragma once

#include "core/custody/copy_progress.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QString>

class QCloseEvent;
class QTimer;

namespace Ui {
class copy_progress_dialog;
}

// The window shown while the drive's data is copied (backup or restore): what
// is being copied, the amount copied of the total and the time left. It does
// no copying itself; the copier tells it how far it is, either as a byte count
// or as rsync's --progress output. It cannot be closed while the copy runs.
class copy_progress_dialog : public QDialog
{
    Q_OBJECT
public:
    explicit copy_progress_dialog(QWidget *parent = nullptr);
    ~copy_progress_dialog() override;

    // One line above the bar, e.g. "Backing up the drive's data into ...".
    void pub_set_operation(QString text);
    // The size of everything to copy, in bytes; 0 or less when not known
    // (the bar is then a busy bar).
    void pub_set_total(qint64 bytes);
    // Starts the clock for the time-left estimate and marks the copy as running.
    void pub_start();
    void pub_set_current_item(QString name);
    void pub_set_copied(qint64 bytes);
    // rsync --progress output as it arrives; sets the item and the amount.
    void pub_feed_rsync_output(QString text);
    // The copy is done and being checked: a busy bar and the text in place of
    // the time left; the window still cannot be closed.
    void pub_set_checking(QString text);
    // The copy has ended: the window may be closed, the bar shows its end.
    void pub_finish(bool succeeded);

    qint64 pub_copied() const { return copied; }
    Ui::copy_progress_dialog *form() const { return ui; }

    // What the window says when it is asked to close while the copy runs.
    static QString closeRefusalText();

signals:
    // The operator tried to close the window while the copy ran.
    void signal_close_refused();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void refresh();
    void refuseClose();

    Ui::copy_progress_dialog *ui;
    QTimer *ticker;
    QElapsedTimer clock;
    time_left_estimate timeLeft;
    copy_progress::RsyncProgressTally tally;
    qint64 total = 0;
    qint64 copied = 0;
    bool running = false;
    bool checking = false;
};
