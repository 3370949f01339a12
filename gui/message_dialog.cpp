#include "gui/window_helpers.h"
#include "gui/message_dialog.h"
#include "ui_message_dialog.h"


#include <QShowEvent>

message_dialog::message_dialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::message_dialog)
{
    ui->setupUi(this);
}

message_dialog::~message_dialog()
{
    delete ui;
}

void message_dialog::pub_set_accept_text(QString text)
{
    nextAcceptText = text;
}

void message_dialog::pub_set_reject_text(QString text)
{
    nextRejectText = text;
}

void message_dialog::pub_set_accept_default()
{
    nextAcceptDefault = true;
}

void message_dialog::pub_set_message(QString mode, QString text)
{
    ui->label_message->setText(text);
    ui->pushButton_yes->setText(QStringLiteral("OK"));
    ui->pushButton_no->hide();
    askingYesNo = mode == QLatin1String("Check_Yes_No");
    const QString acceptText = nextAcceptText.isEmpty() ? QString::fromLatin1(kDefaultAcceptText) : nextAcceptText;
    const QString rejectText = nextRejectText.isEmpty() ? QStringLiteral("Cancel") : nextRejectText;
    const bool acceptByDefault = nextAcceptDefault;
    nextAcceptText.clear();
    nextRejectText.clear();
    nextAcceptDefault = false;
    if (askingYesNo) {
        ui->pushButton_yes->setText(acceptText);
        ui->pushButton_no->setText(rejectText);
        ui->pushButton_no->show();
    }
    // Paragraphs read from the left; long ones wrap instead of widening the window.
    ui->label_message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ui->label_message->setWordWrap(true);
    // Only one button is the default: the one that changes nothing.
    const bool noByDefault = askingYesNo && !acceptByDefault;
    ui->pushButton_yes->setDefault(!noByDefault);
    ui->pushButton_no->setDefault(noByDefault);
    fitToScreen();
}

void message_dialog::pub_update_text(QString text)
{
    if (ui->label_message->text() == text)
        return;
    ui->label_message->setText(text);
    fitToScreen();
}

void message_dialog::fitToScreen()
{
    const QMargins margins = layout()->contentsMargins();
    // The window's own frame is not known before it is shown: leave room for one.
    const int chrome = margins.left() + margins.right() + 48;
    window_helpers::wrap_label_at_readable_width(ui->label_message, chrome);
    // Reused for every message: it shrinks for a short one as it grows for a long one.
    layout()->activate();
    resize(layout()->sizeHint().expandedTo(minimumSize()));
}

void message_dialog::showEvent(QShowEvent *event)
{
    // The screen is known for certain now; the text may have been set before.
    fitToScreen();
    QDialog::showEvent(event);
}

void message_dialog::on_pushButton_yes_clicked()
{
    lastAnswer = ui->pushButton_yes->text();
    emit signal_yes_no_check(true);
    hide();
}

void message_dialog::on_pushButton_no_clicked()
{
    lastAnswer = ui->pushButton_no->text();
    emit signal_yes_no_check(false);
    hide();
}

void message_dialog::reject()
{
    const bool answer = !askingYesNo;
    lastAnswer = QStringLiteral("Escape");
    QDialog::reject();
    emit signal_yes_no_check(answer);
}
