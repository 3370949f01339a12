#pragma once

#include "core/install/installer_observer.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QSize>
#include <QString>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QTextEdit;
class QTimer;

namespace Ui {
class CommandDialog;
}

// A modal window that shows a program the update runs, live: everything it
// prints, a bar that counts the program's steps when it reports "step N of M"
// (busy until then), the time elapsed, and the bar's final state when the
// program ends. It runs nothing itself: the update's engine runs the program
// and hands the window its lines and its end. It cannot be closed while the
// program runs; trying to says why.
class CommandDialog : public QDialog
{
    Q_OBJECT
public:
    CommandDialog(QWidget *parent, QSize size, double lineHeightFactor);
    ~CommandDialog() override;

    void setLabelText(QString text);

    // From startCommand until processFinished.
    bool isRunning() const { return running; }

    QLabel *captionLabel() const { return label; }
    QTextEdit *outputView() const { return output; }
    QProgressBar *progressBar() const { return progress; }
    QLabel *elapsedLabel() const { return elapsed; }
    QLabel *noticeLabel() const { return notice; }

    // What the window says when it is asked to close while the program runs.
    static QString closeRefusalText();

public slots:
    // The program has started: the clock runs and the bar is busy.
    void startCommand();
    // One complete line the program printed.
    void readOutput(const QString &line);
    // The program has ended: the bar shows how, the line below it what comes
    // next, and the window closes.
    void processFinished(const installer::Result &result);

signals:
    // The operator tried to close the window while the program ran.
    void closeRefused();

public:
    // Escape and the window's close request end up here: refused while running.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showStep(const QString &line);
    void showElapsed();
    void refuseClose();

    Ui::CommandDialog *ui;
    QLabel *label;
    QTextEdit *output;
    QProgressBar *progress;
    QLabel *elapsed;
    QLabel *notice;
    QTimer *elapsedTicker;
    QElapsedTimer clock;
    QString stepText;
    bool running = false;
};
