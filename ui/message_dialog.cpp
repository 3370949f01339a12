#include "ui/message_dialog.h"
#include "ui_message_dialog.h"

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

void message_dialog::pub_set_message(QString mode, QString text)
{
    ui->label_message->setText(text);
    ui->pushButton_yes->setText(QStringLiteral("OK"));
    ui->pushButton_no->hide();
    askingYesNo = mode == QLatin1String("Check_Yes_No");
    if (askingYesNo) {
        ui->pushButton_no->setText(QStringLiteral("Cancel"));
        ui->pushButton_no->show();
    }
    ui->label_message->setAlignment(Qt::AlignCenter);
    ui->label_message->setScaledContents(true);
    ui->pushButton_yes->setDefault(true);
}

void message_dialog::on_pushButton_yes_clicked()
{
    emit signal_yes_no_check(true);
    hide();
}

void message_dialog::on_pushButton_no_clicked()
{
    emit signal_yes_no_check(false);
    hide();
}

void message_dialog::reject()
{
    const bool answer = !askingYesNo;
    QDialog::reject();
    emit signal_yes_no_check(answer);
}
