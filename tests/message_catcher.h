#pragma once

// Answers the modal message boxes a test provokes: each one's text and icon is
// recorded, a look is taken at the window it belongs to, and OK is pressed.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>

class MessageCatcher
{
public:
    // onMessage, when set, runs while the box is still open.
    explicit MessageCatcher(std::function<void(QMessageBox *)> onMessage = nullptr)
        : look(std::move(onMessage))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || !box->button(QMessageBox::Ok))
                return;
            texts.append(box->text());
            icons.append(box->icon());
            if (look)
                look(box);
            box->button(QMessageBox::Ok)->click();
        });
        timer.start(10);
    }

    QStringList texts;
    QList<QMessageBox::Icon> icons;

private:
    std::function<void(QMessageBox *)> look;
    QTimer timer;
};
