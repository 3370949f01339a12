#include "gui/copy_progress_dialog.h"
#include "ui_copy_progress_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QTimer>

copy_progress_dialog::copy_progress_dialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::copy_progress_dialog)
{
    ui->setupUi(this);
    // No close button: the copy ends by itself (see reject).
    setWindowFlags((windowFlags() & ~Qt::WindowCloseButtonHint) | Qt::CustomizeWindowHint);
    ticker = new QTimer(this);
    // The time left changes while no byte arrives, for example on a large file.
    ticker->setInterval(1000);
    connect(ticker, &QTimer::timeout, this, &copy_progress_dialog::refresh);
    refresh();
}

copy_progress_dialog::~copy_progress_dialog()
{
    delete ui;
}

void copy_progress_dialog::pub_set_operation(QString text)
{
    ui->label_operation->setText(text);
}

void copy_progress_dialog::pub_set_total(qint64 bytes)
{
    total = bytes;
    refresh();
}

void copy_progress_dialog::pub_start()
{
    running = true;
    clock.start();
    timeLeft.clear();
    ticker->start();
    refresh();
}

void copy_progress_dialog::pub_set_current_item(QString name)
{
    // One line whatever the name's length: the middle of a long path goes.
    const int room = ui->label_item->width() > 50 ? ui->label_item->width() : width() - 40;
    ui->label_item->setText(ui->label_item->fontMetrics().elidedText(name, Qt::ElideMiddle, room));
    ui->label_item->setToolTip(name);
}

void copy_progress_dialog::pub_set_copied(qint64 bytes)
{
    copied = bytes;
    refresh();
}

void copy_progress_dialog::pub_feed_rsync_output(QString text)
{
    const QString before = tally.currentName();
    tally.feed(text);
    if (tally.currentName() != before)
        pub_set_current_item(tally.currentName());
    pub_set_copied(tally.copied());
}

void copy_progress_dialog::pub_set_checking(QString text)
{
    checking = true;
    ticker->stop();
    refresh();
    ui->label_time_left->setText(text);
}

void copy_progress_dialog::pub_finish(bool succeeded)
{
    tally.finish();
    running = false;
    checking = false;
    ticker->stop();
    if (succeeded && total > 0)
        copied = qMax(copied, total);
    refresh();
    ui->label_time_left->setText(succeeded ? QStringLiteral("Done") : QStringLiteral("Stopped"));
    ui->label_notice->hide();
}

void copy_progress_dialog::refresh()
{
    if (checking) {
        ui->progressBar_copy->setRange(0, 0);
    } else if (total > 0) {
        ui->progressBar_copy->setRange(0, 1000);
        ui->progressBar_copy->setValue(copy_progress::permille(copied, total));
    } else {
        ui->progressBar_copy->setRange(0, 0);
    }
    ui->label_amount->setText(copy_progress::amountText(copied, total));
    if (running && !checking) {
        timeLeft.add(clock.elapsed(), copied, total);
        ui->label_time_left->setText(copy_progress::timeLeftText(timeLeft));
    }
}

QString copy_progress_dialog::closeRefusalText()
{
    return QStringLiteral("The drive's data is being copied, so this window cannot be closed. It closes by itself "
                          "when the copy has finished.");
}

void copy_progress_dialog::refuseClose()
{
    ui->label_notice->setText(closeRefusalText());
    ui->label_notice->show();
    QApplication::beep();
    emit signal_close_refused();
}

void copy_progress_dialog::reject()
{
    if (running) {
        refuseClose();
        return;
    }
    QDialog::reject();
}

void copy_progress_dialog::closeEvent(QCloseEvent *event)
{
    if (running) {
        event->ignore();
        refuseClose();
        return;
    }
    QDialog::closeEvent(event);
}
