#include "gui/display_loading_progress_bar.h"
#include "ui_display_loading_progress_bar.h"

#include "platform/bundleinfo.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

display_loading_progress_bar::display_loading_progress_bar(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::display_loading_progress_bar)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowTitle(get_application_title());
    setWindowModality(Qt::ApplicationModal);
    move(QGuiApplication::primaryScreen()->availableGeometry().center() - rect().center());
}

display_loading_progress_bar::~display_loading_progress_bar()
{
    delete ui;
}

void display_loading_progress_bar::pub_set_label_text(QString text)
{
    ui->label->setText(text);
}

void display_loading_progress_bar::pub_hide_cancel_button(bool hide)
{
    ui->pushButton_canel->setHidden(hide);
}

void display_loading_progress_bar::pub_set_busy()
{
    ui->progressBar_records->setRange(0, 0);
}

void display_loading_progress_bar::on_pushButton_canel_clicked()
{
    emit signal_cancel_operation();
}

void display_loading_progress_bar::closeEvent(QCloseEvent *event)
{
    emit signal_close_loading_display_dialog(true);
    QDialog::closeEvent(event);
}
