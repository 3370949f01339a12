#include "gui/drive_watcher.h"

#include "core/disk/disk_queries.h"
#include "core/base/tavik_log.h"

#include <QEvent>
#include <QWidget>
#include <QtConcurrent>

QString drive_watch::shortReason(const QString &reason)
{
    const QString text = reason.trimmed();
    int end = text.size();
    for (const char *mark : {". ", ": ", "; "}) {
        const int at = text.indexOf(QLatin1String(mark));
        if (at >= 0 && at < end)
            end = at;
    }
    QString clause = text.left(end);
    if (clause.endsWith(QLatin1Char('.')))
        clause.chop(1);
    return clause;
}

QString drive_watch::statusLine(const drive_gate::Verdict &verdict)
{
    if (verdict.isDrive())
        return QStringLiteral("Drive: ") + verdict.drive.describe();
    const QString reason = shortReason(verdict.reason);
    if (verdict.outcome == drive_gate::Verdict::Outcome::Refused)
        return QStringLiteral("Drive not usable: ") + (reason.isEmpty() ? QStringLiteral("refused") : reason);
    return reason.isEmpty() ? QStringLiteral("No TAVIK drive is connected") : reason;
}

DriveWatcher::DriveWatcher(QObject *parent, int intervalMs)
    : QObject(parent)
{
    // One look at a time: the next starts only after the last has answered.
    m_pool.setMaxThreadCount(1);
    m_timer.setSingleShot(true);
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &DriveWatcher::look);
    connect(&m_watcher, &QFutureWatcher<drive_gate::Verdict>::finished, this, &DriveWatcher::onLooked);
}

DriveWatcher::~DriveWatcher()
{
    m_timer.stop();
    // A look under way ends within its tools' time limit.
    m_watcher.disconnect(this);
    m_pool.waitForDone();
}

void DriveWatcher::stop()
{
    m_stopped = true;
    setPaused(true);
    m_watcher.disconnect(this);
    m_pool.waitForDone();
}

void DriveWatcher::start()
{
    m_started = true;
    if (!m_paused && !m_watcher.isRunning())
        look();
}

void DriveWatcher::startWhenShown(QWidget *window)
{
    if (window->isVisible()) {
        start();
        return;
    }
    window->installEventFilter(this);
}

bool DriveWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        watched->removeEventFilter(this);
        if (!m_started)
            start();
    }
    return QObject::eventFilter(watched, event);
}

void DriveWatcher::setPaused(bool paused)
{
    m_paused = paused || m_stopped;
    if (paused) {
        m_timer.stop();
        return;
    }
    if (m_started && !m_watcher.isRunning() && !m_timer.isActive())
        look();
}

void DriveWatcher::look()
{
    if (m_paused || m_watcher.isRunning())
        return;
    const int limit = toolTimeLimitMs;
    // The worker has its own queries object: the workflow's state is never
    // touched from here, and only the verdict, plain values, comes back.
    m_watcher.setFuture(QtConcurrent::run(&m_pool, [limit] {
        DiskQueries queries;
        queries.diskToolTimeLimitMs = limit;
        return queries.checkFieldDrive();
    }));
}

void DriveWatcher::onLooked()
{
    if (m_paused)
        return;
    const drive_gate::Verdict verdict = m_watcher.result();
    const QString text = drive_watch::statusLine(verdict);
    if (text != m_lastText) {
        m_lastText = text;
        tavik_log::debug_normal(QStringLiteral("Drive seen by the chooser: %1").arg(text),
                                             QStringLiteral("void DriveWatcher::onLooked()"));
    }
    emit signal_drive_status(text, verdict.isDrive());
    m_timer.start();
}
