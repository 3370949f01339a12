#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QTextDecoder;
class QTextEdit;
class QTimer;

namespace Ui {
class CommandDialog;
}

// A modal window that runs one program and shows everything it prints, live,
// with a bar that counts the program's steps when it reports "step N of M"
// (busy until then), the time elapsed, and the bar's final state when the
// program ends. It cannot be closed while the program runs; trying to says why.
class CommandDialog : public QDialog
{
    Q_OBJECT
public:
    using FinishedCallback = std::function<void(QProcess *, int, QProcess::ExitStatus)>;

    CommandDialog(QWidget *parent, QSize size, double lineHeightFactor);
    ~CommandDialog() override;

    void setLabelText(QString text);
    void setCommand(QString program, QStringList arguments, QString workingDirectory);
    // The whole environment the program gets (nothing inherited), when set.
    void setEnvironment(const QProcessEnvironment &environment);
    void setFinishedCallback(FinishedCallback callback);

    // From startCommand until the end of the program has been handled.
    bool isRunning() const { return running; }

    QLabel *captionLabel() const { return label; }
    QTextEdit *outputView() const { return output; }
    QProgressBar *progressBar() const { return progress; }
    QLabel *elapsedLabel() const { return elapsed; }
    QLabel *noticeLabel() const { return notice; }

    // What the window says when it is asked to close while the program runs.
    static QString closeRefusalText();

public slots:
    void startCommand();
    void readOutput();
    void processFinished(int exitCode, QProcess::ExitStatus exitStatus);

signals:
    // Each complete line the program printed, standard output and standard
    // error alike, and the reason when it could not be started.
    void outputLine(const QString &line);
    // The operator tried to close the window while the program ran.
    void closeRefused();

public:
    // Escape and the window's close request end up here: refused while running.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void processError(QProcess::ProcessError error);
    void appendOutput(const QByteArray &block, QTextDecoder &decoder, QString &pendingLine);
    void flushPendingLines();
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
    QProcess *process;
    QString program;
    QStringList arguments;
    QString workingDirectory;
    FinishedCallback finishedCallback;

    bool running = false;
    // Stateful, so a character split between two reads comes out whole.
    std::unique_ptr<QTextDecoder> standardOutputDecoder;
    std::unique_ptr<QTextDecoder> standardErrorDecoder;
    QString pendingStandardOutput;
    QString pendingStandardError;
};
