#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class display_loading_progress_bar;
}

// A small frameless busy dialog: a caption, a bar and an optional Cancel button.
class display_loading_progress_bar : public QDialog
{
    Q_OBJECT
public:
    explicit display_loading_progress_bar(QWidget *parent = nullptr);
    ~display_loading_progress_bar() override;

    void pub_set_label_text(QString text);
    void pub_hide_cancel_button(bool hide);
    void pub_set_busy();

    Ui::display_loading_progress_bar *form() const { return ui; }

signals:
    void signal_close_loading_display_dialog(bool status);
    void signal_cancel_operation();

public slots:
    void on_pushButton_canel_clicked();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Ui::display_loading_progress_bar *ui;
};
