#include "TavikStaticFunctions/tavik_static_functions.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QWidget>

void tavik_static_functions::connect_clicked_to_callback(QAbstractButton *button, std::function<void()> callback)
{
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [callback](bool) { callback(); }, Qt::DirectConnection);
}

int tavik_static_functions::message_box_frame_allowance()
{
    QMessageBox box;
    return box.height() - box.contentsRect().height() - 6;
}

void tavik_static_functions::set_window_position(QWidget *window, int code)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const int W = screen.width() / 2;
    const int H = screen.height() / 2;
    const int w = window->width();
    const int h = window->height();
    const int t = message_box_frame_allowance();

    int x = 0;
    int y = 0;
    switch (code) {
    case 0: x = W;         y = H - (h + t); break;
    case 1: x = W - w;     y = H - (h + t); break;
    case 2: x = W;         y = H; break;
    case 3: x = W - w;     y = H; break;
    case 4: x = W - w / 2; y = H; break;
    case 5: x = W - w / 2; y = H - (h + t); break;
    case 6: x = W;         y = H - h / 2 - t / 2; break;
    case 7: x = W - w;     y = H - h / 2 - t / 2; break;
    case 8: x = W - w / 2; y = H - h / 2 - t / 2; break;
    default: break;
    }
    window->move(x, y);
}

QMessageBox *tavik_static_functions::create_message_box(QWidget *parent, QString text, int code)
{
    auto *box = new QMessageBox(parent);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowTitle(QString());
    box->setIcon(QMessageBox::NoIcon);
    box->show();
    set_window_position(box, code);
    return box;
}

namespace {

void runMessageBox(QWidget *parent, const QString &text, int code, QMessageBox::Icon icon)
{
    QMessageBox *box = tavik_static_functions::create_message_box(parent, text, code);
    box->setIcon(icon);
    box->exec();
    delete box;
}

} // namespace

void tavik_static_functions::show_critical_message(QWidget *parent, QString text, int code)
{
    runMessageBox(parent, text, code, QMessageBox::Critical);
}

void tavik_static_functions::show_warning_message(QWidget *parent, QString text, int code)
{
    runMessageBox(parent, text, code, QMessageBox::Warning);
}

void tavik_static_functions::show_information_message(QWidget *parent, QString text, int code)
{
    runMessageBox(parent, text, code, QMessageBox::Information);
}
