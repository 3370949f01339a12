#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class message_dialog;
}

// The modal message and yes/no dialog. It answers through signal_yes_no_check:
// true for the right-hand, accepting button, false for the left-hand one
// ("Cancel"). A question makes "Cancel" the default: Return and Enter cancel,
// as Escape does, so a reflex keystroke never accepts (unless the caller says
// the question's "yes" changes nothing).
class message_dialog : public QDialog
{
    Q_OBJECT
public:
    explicit message_dialog(QWidget *parent = nullptr);
    ~message_dialog() override;

    // The accepting button's caption for a question when the caller names none.
    static constexpr char kDefaultAcceptText[] = "OK";

    void pub_set_message(QString mode, QString text);
    // Names what the accepting button of the next question does (for example
    // "Erase and Update"). It holds for that one question: the next
    // pub_set_message uses it and returns the caption to kDefaultAcceptText.
    void pub_set_accept_text(QString text);
    // The same for the left-hand button ("Cancel" when none is named).
    void pub_set_reject_text(QString text);
    // Makes the accepting button the default of the next question: only for a
    // question whose "yes" changes nothing (such as looking again for a drive).
    void pub_set_accept_default();
    // Changes the text of the message or question shown now, buttons as they are.
    void pub_update_text(QString text);

    Ui::message_dialog *form() const { return ui; }
    // How the last question or message was answered, for the log: the
    // caption of the button pressed (by a click, Return or Enter), or
    // "Escape" for Escape and the window's close control.
    QString answeredWith() const { return lastAnswer; }

signals:
    void signal_yes_no_check(bool value);

public slots:
    void on_pushButton_yes_clicked();
    void on_pushButton_no_clicked();
    // Escape or the window's close control: a question counts as answered "no",
    // a plain message as acknowledged, so a waiting caller always gets an answer.
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fitToScreen();

    Ui::message_dialog *ui;
    bool askingYesNo = false;
    QString nextAcceptText;
    QString nextRejectText;
    bool nextAcceptDefault = false;
    QString lastAnswer;
};
