#pragma once

// The small helpers every window of the updater uses: placing a window on
// the screen, wrapping a message's text at a readable width, message boxes.

#include <QPoint>
#include <QSize>
#include <QString>

#include <functional>

class QAbstractButton;
class QFont;
class QLabel;
class QMessageBox;
class QRect;
class QWidget;

class window_helpers
{
public:
    window_helpers() = delete;

    static void connect_clicked_to_callback(QAbstractButton *button, std::function<void()> callback);
    // Moves the window to the point of the position code, then keeps its
    // frame wholly inside the screen's available area (a window larger than
    // the area is put at its top-left corner).
    static void set_window_position(QWidget *window, int code);
    // Top-left corner that keeps a frame of this size inside the area, as near
    // to the wanted one as it can be.
    static QPoint clamp_window_position(QPoint wanted, QSize frame, const QRect &available);
    static int message_box_frame_allowance();
    // Width a message's text is laid out at: its natural width, at most
    // readable_text_ems ems, and never wider than the room the screen leaves.
    static constexpr int readable_text_ems = 60;
    static int readable_text_width(int naturalWidth, int emWidth, int room);
    // The text's widest line in this font, rich text included.
    static int natural_text_width(const QFont &font, const QString &text);
    // Lets the label wrap its text at the readable width for the screen it is on.
    static void wrap_label_at_readable_width(QLabel *label, int horizontalChrome);
    // The message boxes wrap long texts; a title, when given, names the window.
    static QMessageBox *create_message_box(QWidget *parent, QString text, int code, QString title = QString());
    static void show_critical_message(QWidget *parent, QString text, int code, QString title = QString());
    static void show_warning_message(QWidget *parent, QString text, int code, QString title = QString());
    static void show_information_message(QWidget *parent, QString text, int code, QString title = QString());
    // A message with two buttons, the accepting one the default; true when it
    // was pressed (Escape and the close control answer no).
    static bool ask_with_default(QWidget *parent, QString text, int code, QString title, QString acceptText,
                                 QString rejectText);
};
