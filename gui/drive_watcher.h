#pragma once

// What the chooser shows of the field drive while the operator decides: the
// drive gate is asked again every few seconds off the window's thread, and the
// answer comes back as plain text. Display only: nothing here picks a disk to
// write; the workflow asks the gate itself once the operator presses OK.

#include "core/disk/drive_gate.h"

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

class QWidget;

namespace drive_watch {

// The gate's verdict as one short line for the chooser:
// "Drive: \"TAVIK VOQ\", 64.0 GB, USB, SanDisk Extreme" for a usable drive;
// for no drive the first clause of the gate's reason ("No TAVIK drive is
// connected"); for a refused one "Drive not usable: " and that clause.
QString statusLine(const drive_gate::Verdict &verdict);
// The first clause of a reason: up to the first ". ", ": " or "; ".
QString shortReason(const QString &reason);

} // namespace drive_watch

class DriveWatcher : public QObject
{
    Q_OBJECT
public:
    // intervalMs: the pause between the end of one look and the next.
    explicit DriveWatcher(QObject *parent = nullptr, int intervalMs = 3000);
    ~DriveWatcher() override;

    // Looks now and then every interval until paused.
    void start();
    // Starts when the window is first shown: a window built but never shown
    // (as in a check of a single operation) runs no disk tools in the background.
    void startWhenShown(QWidget *window);
    // While paused no new look starts, and the answer of a look already
    // under way is dropped.
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }
    // Pauses for good and waits for a look under way to end (its disk tools
    // are the caller's to end first: tavik_command_runner::end_looks).
    void stop();
    // True while a look runs on the worker.
    bool isLooking() const { return m_watcher.isRunning(); }
    // How long the disk tools may take in one look.
    int toolTimeLimitMs = 10000;

signals:
    // usable: the gate found a drive it would hand to the workflow.
    void signal_drive_status(QString text, bool usable);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void look();
    void onLooked();

    QThreadPool m_pool;
    QTimer m_timer;
    QFutureWatcher<drive_gate::Verdict> m_watcher;
    bool m_paused = false;
    bool m_stopped = false;
    bool m_started = false;
    QString m_lastText;
};
