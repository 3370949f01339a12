#include "gui/window_helpers.h"
#include "gui/commanddialog.h"
#include "ui_commanddialog.h"

#include "core/install/installer_progress.h"
#include "core/base/tavik_static_functions.h"
#include "core/base/progress_text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCodec>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>


CommandDialog::CommandDialog(QWidget *parent, QSize size, double lineHeightFactor)
    : QDialog(parent)
    , ui(new Ui::CommandDialog)
{
    ui->setupUi(this);
    label = ui->label;
    output = ui->output;
    progress = ui->progress;
    elapsed = ui->label_elapsed;
    notice = ui->label_notice;
    elapsedTicker = new QTimer(this);
    elapsedTicker->setInterval(1000);
    connect(elapsedTicker, &QTimer::timeout, this, &CommandDialog::showElapsed);
    process = new QProcess(this);
    QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
    standardOutputDecoder.reset(utf8->makeDecoder());
    standardErrorDecoder.reset(utf8->makeDecoder());
    resize(size);

    setWindowFlags((windowFlags() & ~Qt::WindowCloseButtonHint) | Qt::CustomizeWindowHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    setSizeGripEnabled(true);

    output->setReadOnly(true);
    output->setLineWrapMode(QTextEdit::NoWrap);
    output->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    QTextBlockFormat lineSpacing;
    lineSpacing.setLineHeight(lineHeightFactor * 100, QTextBlockFormat::ProportionalHeight);
    QTextCursor whole(output->document());
    whole.select(QTextCursor::Document);
    whole.mergeBlockFormat(lineSpacing);

    progress->setRange(0, 0);

    connect(process, &QProcess::readyReadStandardOutput, this, &CommandDialog::readOutput);
    connect(process, &QProcess::readyReadStandardError, this, &CommandDialog::readOutput);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &CommandDialog::processFinished);
    connect(process, &QProcess::errorOccurred, this, &CommandDialog::processError);
    connect(this, &CommandDialog::outputLine, this, &CommandDialog::showStep);
}

CommandDialog::~CommandDialog()
{
    // The process is a child: it is destroyed with the window. Its last
    // signals must not reach a window that is half gone.
    process->disconnect(this);
    delete ui;
}

void CommandDialog::setLabelText(QString text)
{
    label->setWordWrap(true);
    label->setText(text);
}

void CommandDialog::setCommand(QString program, QStringList arguments, QString workingDirectory)
{
    this->program = program;
    this->arguments = arguments;
    this->workingDirectory = workingDirectory;
}

void CommandDialog::setEnvironment(const QProcessEnvironment &environment)
{
    process->setProcessEnvironment(environment);
}

void CommandDialog::setFinishedCallback(FinishedCallback callback)
{
    finishedCallback = std::move(callback);
}

void CommandDialog::startCommand()
{
    if (!workingDirectory.isEmpty())
        process->setWorkingDirectory(workingDirectory);
    running = true;
    clock.start();
    showElapsed();
    elapsedTicker->start();
    process->start(program, arguments, QIODevice::ReadWrite);
    // Nobody can type into the window: a program that reads its input gets the
    // end of it at once instead of waiting forever.
    process->closeWriteChannel();
}

void CommandDialog::readOutput()
{
    appendOutput(process->readAllStandardOutput(), *standardOutputDecoder, pendingStandardOutput);
    appendOutput(process->readAllStandardError(), *standardErrorDecoder, pendingStandardError);
}

void CommandDialog::appendOutput(const QByteArray &block, QTextDecoder &decoder, QString &pendingLine)
{
    const int nul = block.indexOf('\0');
    const QByteArray bytes = nul < 0 ? block : block.left(nul);
    if (bytes.isEmpty())
        return;
    const QString text = decoder.toUnicode(bytes);
    if (text.isEmpty())
        return;

    // Added at the end whatever the operator has selected, and followed while
    // the view is scrolled to the bottom.
    QScrollBar *bar = output->verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    QTextCursor end(output->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    if (following)
        bar->setValue(bar->maximum());

    pendingLine += text;
    int newline;
    while ((newline = pendingLine.indexOf(QLatin1Char('\n'))) >= 0) {
        QString line = pendingLine.left(newline);
        pendingLine.remove(0, newline + 1);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        emit outputLine(line);
    }
}

void CommandDialog::flushPendingLines()
{
    for (QString *pending : {&pendingStandardOutput, &pendingStandardError}) {
        if (!pending->isEmpty())
            emit outputLine(*pending);
        pending->clear();
    }
}

void CommandDialog::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    readOutput();
    flushPendingLines();
    elapsedTicker->stop();
    // The bar and the line beside it say the same: done, or failed (at the
    // step the program had reached, when it reported steps).
    const bool succeeded = exitStatus == QProcess::NormalExit && exitCode == 0;
    const std::optional<InstallerStep> reached = parseInstallerStep(stepText);
    if (succeeded) {
        progress->setRange(0, 100);
        progress->setValue(100);
        stepText = QStringLiteral("Done");
    } else if (reached) {
        progress->setRange(0, reached->total);
        progress->setValue(reached->step - 1);
        stepText = QStringLiteral("Failed at step %1 of %2").arg(reached->step).arg(reached->total);
    } else {
        progress->setRange(0, 100);
        progress->setValue(25);
        stepText = QStringLiteral("Failed");
    }
    progress->setFormat(stepText);
    showElapsed();
    // A line the callback shows below takes room from the transcript: one
    // that followed the output still shows its last line.
    QScrollBar *scroll = output->verticalScrollBar();
    const bool following = scroll->value() == scroll->maximum();
    if (finishedCallback)
        finishedCallback(process, exitCode, exitStatus);
    layout()->activate();
    if (following)
        scroll->setValue(scroll->maximum());
    running = false;
    accept();
}

void CommandDialog::processError(QProcess::ProcessError error)
{
    // A program that ran reports its end through finished; only one that never
    // started would leave the window waiting for ever.
    if (error != QProcess::FailedToStart)
        return;
    const QString reason = QStringLiteral("Could not start %1: %2").arg(program, process->errorString());
    // Handled from the window's own event loop: the failure may be reported
    // while startCommand runs, before the window is shown.
    QMetaObject::invokeMethod(
        this,
        [this, reason] {
            QTextCursor end(output->document());
            end.movePosition(QTextCursor::End);
            end.insertText(reason + QLatin1Char('\n'));
            elapsedTicker->stop();
            progress->setRange(0, 100);
            progress->setValue(0);
            stepText = QStringLiteral("Failed");
            progress->setFormat(stepText);
            showElapsed();
            emit outputLine(reason);
            // The update's last message tells it; the transcript keeps the words.
            running = false;
            accept();
        },
        Qt::QueuedConnection);
}

void CommandDialog::showStep(const QString &line)
{
    if (!running)
        return;
    const std::optional<InstallerStep> step = parseInstallerStep(line);
    if (!step)
        return;
    // The bar counts the steps finished; the text names the one under way.
    progress->setRange(0, step->total);
    progress->setValue(step->step - 1);
    stepText = QStringLiteral("Step %1 of %2").arg(step->step).arg(step->total);
    progress->setFormat(stepText);
    showElapsed();
}

void CommandDialog::showElapsed()
{
    // Beside the bar as well as on it: not every style draws a bar's text.
    const QString time = QStringLiteral("Time elapsed: ")
                         + progress_text::duration(clock.isValid() ? clock.elapsed() / 1000 : 0);
    elapsed->setText(stepText.isEmpty() ? time : stepText + QStringLiteral("  \u00b7  ") + time);
}

QString CommandDialog::closeRefusalText()
{
    return QStringLiteral("The installer is still writing the drive, so this window cannot be closed. It closes by "
                          "itself when the installer has finished; stopping the installer half-way would leave the "
                          "drive unusable.");
}

void CommandDialog::refuseClose()
{
    notice->setText(closeRefusalText());
    notice->show();
    QApplication::beep();
    emit closeRefused();
}

void CommandDialog::reject()
{
    if (running) {
        refuseClose();
        return;
    }
    QDialog::reject();
}

void CommandDialog::closeEvent(QCloseEvent *event)
{
    if (running) {
        event->ignore();
        refuseClose();
        return;
    }
    QDialog::closeEvent(event);
}
