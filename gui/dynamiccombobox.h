#pragma once

#include <QComboBox>

// A combo box that announces, just before its list opens, that it is about to
// open, so that entries can still be added.
class DynamicComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit DynamicComboBox(QWidget *parent = nullptr);

    void showPopup() override;

signals:
    void aboutToShowPopup();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
};
