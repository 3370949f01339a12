#include "gui/window_helpers.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// The screen the window is on, or the primary one before it has one.
QScreen *screenOf(const QWidget *window)
{
    QScreen *screen = window ? window->screen() : nullptr;
    return screen ? screen : QGuiApplication::primaryScreen();
}

} // namespace

void window_helpers::connect_clicked_to_callback(QAbstractButton *button, std::function<void()> callback)
{
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [callback](bool) { callback(); }, Qt::DirectConnection);
}

int window_helpers::message_box_frame_allowance()
{
    QMessageBox box;
    return box.height() - box.contentsRect().height() - 6;
}

void window_helpers::set_window_position(QWidget *window, int code)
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
    // The frame's size is known once the window exists on the screen: it is
    // made now, as showing it would, so a window placed before it is shown
    // still fits with its frame.
    if (window->isWindow() && !window->testAttribute(Qt::WA_WState_Created))
        window->winId();
    const QSize frame = window->frameGeometry().size().expandedTo(window->size());
    window->move(clamp_window_position(QPoint(x, y), frame, screenOf(window)->availableGeometry()));
}

QPoint window_helpers::clamp_window_position(QPoint wanted, QSize frame, const QRect &available)
{
    const int x = std::max(available.left(), std::min(wanted.x(), available.left() + available.width() - frame.width()));
    const int y = std::max(available.top(), std::min(wanted.y(), available.top() + available.height() - frame.height()));
    return QPoint(x, y);
}

int window_helpers::readable_text_width(int naturalWidth, int emWidth, int room)
{
    return std::max(0, std::min({naturalWidth, emWidth * readable_text_ems, room}));
}

int window_helpers::natural_text_width(const QFont &font, const QString &text)
{
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    if (Qt::mightBeRichText(text))
        document.setHtml(text);
    else
        document.setPlainText(text);
    return int(std::ceil(document.idealWidth()));
}

void window_helpers::wrap_label_at_readable_width(QLabel *label, int horizontalChrome)
{
    const QFontMetrics metrics(label->font());
    const int room = screenOf(label->window())->availableGeometry().width() - horizontalChrome;
    const int width = readable_text_width(natural_text_width(label->font(), label->text()),
                                          metrics.horizontalAdvance(QLatin1Char('M')), room);
    label->setWordWrap(true);
    label->setFixedWidth(std::max(width, 1));
    label->setFixedHeight(label->heightForWidth(label->width()));
}

QMessageBox *window_helpers::create_message_box(QWidget *parent, QString text, int code, QString title)
{
    auto *box = new QMessageBox(parent);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowTitle(title);
    box->setIcon(QMessageBox::NoIcon);
    box->show();
    set_window_position(box, code);
    return box;
}

namespace {

void runMessageBox(QWidget *parent, const QString &text, int code, const QString &title, QMessageBox::Icon icon)
{
    QMessageBox *box = window_helpers::create_message_box(parent, text, code, title);
    box->setIcon(icon);
    // The icon makes the box taller: placed again, so it stays on the screen.
    window_helpers::set_window_position(box, code);
    box->exec();
    delete box;
}

} // namespace

void window_helpers::show_critical_message(QWidget *parent, QString text, int code, QString title)
{
    runMessageBox(parent, text, code, title, QMessageBox::Critical);
}

void window_helpers::show_warning_message(QWidget *parent, QString text, int code, QString title)
{
    runMessageBox(parent, text, code, title, QMessageBox::Warning);
}

void window_helpers::show_information_message(QWidget *parent, QString text, int code, QString title)
{
    runMessageBox(parent, text, code, title, QMessageBox::Information);
}

bool window_helpers::ask_with_default(QWidget *parent, QString text, int code, QString title, QString acceptText,
                                      QString rejectText)
{
    QMessageBox *box = create_message_box(parent, text, code, title);
    box->setIcon(QMessageBox::Information);
    box->setStandardButtons(QMessageBox::NoButton);
    QPushButton *reject = box->addButton(rejectText, QMessageBox::RejectRole);
    QPushButton *accept = box->addButton(acceptText, QMessageBox::AcceptRole);
    box->setDefaultButton(accept);
    box->setEscapeButton(reject);
    set_window_position(box, code);
    // The box was shown with its first buttons, and it settles which button
    // Escape presses as it is shown: shown again, Escape is "reject".
    box->hide();
    box->exec();
    const bool accepted = box->clickedButton() == accept;
    delete box;
    return accepted;
}
