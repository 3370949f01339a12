#include "gui/dynamiccombobox.h"

DynamicComboBox::DynamicComboBox(QWidget *parent)
    : QComboBox(parent)
{
}

void DynamicComboBox::showPopup()
{
    emit aboutToShowPopup();
    QComboBox::showPopup();
}

void DynamicComboBox::keyPressEvent(QKeyEvent *event)
{
    QComboBox::keyPressEvent(event);
}

void DynamicComboBox::mousePressEvent(QMouseEvent *event)
{
    QComboBox::mousePressEvent(event);
}
