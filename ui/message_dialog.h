#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class message_dialog;
}

// The modal message and yes/no dialog. It answers through signal_yes_no_check:
// true for the right-hand button ("OK"), false for the left-hand one ("Cancel").
class message_dialog : public QDialog
{
    Q_OBJECT
public:
    explicit message_dialog(QWidget *parent = nullptr);
    ~message_dialog() override;

    void pub_set_message(QString mode, QString text);

    Ui::message_dialog *form() const { return ui; }

signals:
    void signal_yes_no_check(bool value);

public slots:
    void on_pushButton_yes_clicked();
    void on_pushButton_no_clicked();
    // Escape or the window's close control: a question counts as answered "no",
    // a plain message as acknowledged, so a waiting caller always gets an answer.
    void reject() override;

private:
    Ui::message_dialog *ui;
    bool askingYesNo = false;
};
