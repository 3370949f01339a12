#include "gui/window_helpers.h"
#include "gui/commanddialog.h"
#include "ui_commanddialog.h"

#include "core/install/installer_progress.h"
#include "core/base/progress_text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextBlockFormat>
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
}

CommandDialog::~CommandDialog()
{
    delete ui;
}

void CommandDialog::setLabelText(QString text)
{
    label->setWordWrap(true);
    label->setText(text);
}

void CommandDialog::startCommand()
{
    running = true;
    clock.start();
    showElapsed();
    elapsedTicker->start();
}

void CommandDialog::readOutput(const QString &line)
{
    // Added at the end whatever the operator has selected, and followed while
    // the view is scrolled to the bottom.
    QScrollBar *bar = output->verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    QTextCursor end(output->document());
    end.movePosition(QTextCursor::End);
    end.insertText(line + QLatin1Char('\n'));
    if (following)
        bar->setValue(bar->maximum());
    showStep(line);
}

void CommandDialog::processFinished(const installer::Result &result)
{
    elapsedTicker->stop();
    // The bar and the line beside it say the same: done, or failed (at the
    // step the program had reached, when it reported steps).
    const std::optional<InstallerStep> reached = parseInstallerStep(stepText);
    if (result.succeeded()) {
        progress->setRange(0, 100);
        progress->setValue(100);
        stepText = QStringLiteral("Done");
    } else if (!result.ending.ended) {
        // It never ran: nothing was done.
        progress->setRange(0, 100);
        progress->setValue(0);
        stepText = QStringLiteral("Failed");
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
    // The line below says what comes next; it takes room from the
    // transcript: one that followed the output still shows its last line.
    QScrollBar *scroll = output->verticalScrollBar();
    const bool following = scroll->value() == scroll->maximum();
    notice->setStyleSheet(QString());
    notice->setText(installer::endedLine(result.succeeded()));
    notice->show();
    layout()->activate();
    if (following)
        scroll->setValue(scroll->maximum());
    running = false;
    accept();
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
    return installer::closeRefusalText();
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
