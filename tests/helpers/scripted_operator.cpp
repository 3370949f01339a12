// A scripted operator for end-to-end tests, loaded into the real application
// with LD_PRELOAD. It watches the application's windows, writes down what the
// operator would see (messages, window titles, the chooser's status) and acts
// as the script in TAVIK_OPERATOR_SCRIPT tells it, one line at a time, each
// line waiting until the window it needs is on the screen:
//
//   choose N          pick entry N of the update-type list (3: the testing
//                     build, which needs Shift held while the list opens)
//   ok                press the chooser's OK button
//   answer yes|no     answer the yes/no message
//   acknowledge       press OK on the information or warning shown now
//                     (or its default button when it has no OK)
//   press CAPTION     press the button of that caption on the box shown now
//   file PATH|cancel  choose PATH in the file dialog, or cancel it
//   file accept       accept the file dialog with what it has selected
//   cancel            press the chooser's Cancel button
//   cancel download   press the download window's Cancel button
//   run COMMAND       run a shell command (for example to unplug the drive)
//   escape            press Escape on the window in front
//   key return|enter  press Return (or Enter on the keypad) on the window in front
//   wait MS           let the application run on for MS milliseconds
//   await question    do nothing until a yes/no question is shown
//   await file PATH   do nothing until PATH exists
//   await text WORDS  do nothing until the message or question shown holds WORDS
//   await window CLASS  do nothing until a window of that class is shown
//   shot NAME CLASS   save a picture of the shown window of that class
//                     (MainWindow, downloader_gui, message_dialog,
//                     CommandDialog) as NAME.png in TAVIK_OPERATOR_SHOTS
//
// Messages that the script does not expect are acknowledged all the same, so
// a run never hangs on them; the transcript shows them. Each window shown is
// noted with where it lies ("placed: CLASS NAME x,y WxH inside|OUTSIDE
// available x,y WxH"), and each question with its buttons and which one is
// the default ("buttons: Cancel | Erase and Update | default Cancel"), and a
// copy window's amount as it changes ("copy: TITLE | 0 bytes of 472 bytes").
// The transcript goes to
// TAVIK_OPERATOR_LOG, one "kind: text" line per event; with TAVIK_OPERATOR_TIMES
// set, each line starts with the milliseconds since the application started.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

namespace {

class Operator : public QObject
{
public:
    Operator()
    {
        QFile script(qEnvironmentVariable("TAVIK_OPERATOR_SCRIPT"));
        if (script.open(QIODevice::ReadOnly))
            steps = QString::fromUtf8(script.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        log.setFileName(qEnvironmentVariable("TAVIK_OPERATOR_LOG"));
        log.open(QIODevice::WriteOnly | QIODevice::Append);
        clock.start();
        timed = !qEnvironmentVariableIsEmpty("TAVIK_OPERATOR_TIMES");
        timer.setInterval(40);
        QObject::connect(&timer, &QTimer::timeout, this, [this] { look(); });
        timer.start();
    }

private:
    void note(const QString &kind, const QString &text)
    {
        if (!log.isOpen())
            return;
        const QString stamp = timed ? QString::number(clock.elapsed()) + QLatin1Char(' ') : QString();
        log.write((stamp + kind + QStringLiteral(": ") + QString(text).replace(QLatin1Char('\n'), QLatin1String("\\n")))
                      .toUtf8()
                  + '\n');
        log.flush();
    }

    template <typename T> static T *visible(const QString &name = QString())
    {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            QList<T *> found = top->findChildren<T *>(name);
            if (T *self = qobject_cast<T *>(top); self && (name.isEmpty() || top->objectName() == name))
                found.prepend(self);
            for (T *widget : found)
                if (widget->isVisible())
                    return widget;
        }
        return nullptr;
    }

    // The message dialog of the controller, when it is shown.
    static QDialog *messageDialog()
    {
        QLabel *label = visible<QLabel>(QStringLiteral("label_message"));
        return label ? qobject_cast<QDialog *>(label->window()) : nullptr;
    }

    static QString rectText(const QRect &rect)
    {
        return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
    }

    // Where each shown window lies, once per place it takes.
    void recordPlaces()
    {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (!top->isVisible() || !top->isWindow() || top->windowType() == Qt::Popup
                || top->windowType() == Qt::ToolTip)
                continue;
            const QRect frame = top->frameGeometry();
            const QRect available = top->screen() ? top->screen()->availableGeometry() : QRect();
            const QString place = QStringLiteral("%1 %2 %3 %4 available %5")
                                      .arg(QLatin1String(top->metaObject()->className()), top->objectName(),
                                           rectText(frame),
                                           available.contains(frame) ? QStringLiteral("inside")
                                                                     : QStringLiteral("OUTSIDE"),
                                           rectText(available));
            const QString key = QStringLiteral("place|") + place;
            if (!seen.contains(key)) {
                seen.insert(key);
                note(QStringLiteral("placed"), place);
            }
        }
    }

    void recordStatus()
    {
        if (QLabel *status = visible<QLabel>(QStringLiteral("label_progress_bar"))) {
            if (status->text() != lastStatus) {
                lastStatus = status->text();
                note(QStringLiteral("status"), lastStatus);
            }
        }
    }

    void recordWhatIsShown()
    {
        recordPlaces();
        // The status line first: one cleared as a message comes up is noted before it.
        recordStatus();
        if (QDialog *dialog = messageDialog()) {
            const QString text = dialog->findChild<QLabel *>(QStringLiteral("label_message"))->text();
            const QString key = QStringLiteral("message|") + dialog->windowTitle() + text;
            if (!seen.contains(key)) {
                seen.insert(key);
                auto *no = dialog->findChild<QPushButton *>(QStringLiteral("pushButton_no"));
                auto *yes = dialog->findChild<QPushButton *>(QStringLiteral("pushButton_yes"));
                const bool question = no && no->isVisible();
                note(question ? QStringLiteral("question") : QStringLiteral("message"),
                     dialog->windowTitle() + QStringLiteral(" | ") + text);
                if (question && yes) {
                    const QString byDefault = no->isDefault() ? no->text()
                                              : yes->isDefault() ? yes->text()
                                                                 : QStringLiteral("(none)");
                    note(QStringLiteral("buttons"), no->text() + QStringLiteral(" | ") + yes->text()
                                                        + QStringLiteral(" | default ") + byDefault);
                }
            }
        } else {
            for (auto it = seen.begin(); it != seen.end();) {
                if (it->startsWith(QLatin1String("message|")))
                    it = seen.erase(it);
                else
                    ++it;
            }
        }
        if (QMessageBox *box = visible<QMessageBox>()) {
            const QString key = QStringLiteral("box|") + box->text();
            if (!seen.contains(key)) {
                seen.insert(key);
                note(QStringLiteral("box"), box->text());
                // A box with buttons of its own (such as "Eject") names them and its default.
                if (!box->button(QMessageBox::Ok)) {
                    QStringList captions;
                    for (QAbstractButton *button : box->buttons())
                        captions << button->text();
                    note(QStringLiteral("box-buttons"),
                         captions.join(QStringLiteral(" | ")) + QStringLiteral(" | default ")
                             + (box->defaultButton() ? box->defaultButton()->text() : QStringLiteral("(none)")));
                }
            }
        }
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (!top->isVisible() || top->windowTitle().isEmpty())
                continue;
            const QString key = QStringLiteral("window|") + top->objectName() + top->windowTitle();
            if (!seen.contains(key)) {
                seen.insert(key);
                note(QStringLiteral("window"), top->objectName() + QStringLiteral(" | ") + top->windowTitle());
            }
        }
        if (QLabel *amount = visible<QLabel>(QStringLiteral("label_amount"))) {
            const QString text = amount->window()->windowTitle() + QStringLiteral(" | ") + amount->text();
            if (text != lastAmount) {
                lastAmount = text;
                note(QStringLiteral("copy"), text);
            }
        }
    }

    // Carries out the next step when its window is there; true when done.
    bool perform(const QString &step)
    {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString rest = step.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("choose")) {
            auto *list = visible<QComboBox>(QStringLiteral("comboBox_update_type"));
            if (!list || !list->isEnabled())
                return false;
            const int index = rest.toInt();
            if (index >= list->count()) {
                // The testing build is listed only when the list opens with Shift held.
                QTest::keyPress(list, Qt::Key_Shift, Qt::ShiftModifier);
                list->showPopup();
                list->hidePopup();
                QTest::keyRelease(list, Qt::Key_Shift, Qt::NoModifier);
            }
            list->setCurrentIndex(index);
            return list->currentIndex() == index;
        }
        if (verb == QLatin1String("ok")) {
            auto *button = visible<QPushButton>(QStringLiteral("pushButton_ok"));
            if (!button || !button->isEnabled())
                return false;
            QTimer::singleShot(0, button, &QPushButton::click);
            return true;
        }
        if (verb == QLatin1String("answer")) {
            QDialog *dialog = messageDialog();
            auto *no = dialog ? dialog->findChild<QPushButton *>(QStringLiteral("pushButton_no")) : nullptr;
            if (!no || !no->isVisible())
                return false;
            auto *button = rest == QLatin1String("yes")
                               ? dialog->findChild<QPushButton *>(QStringLiteral("pushButton_yes"))
                               : no;
            QTimer::singleShot(0, button, &QPushButton::click);
            return true;
        }
        if (verb == QLatin1String("acknowledge"))
            return acknowledgeOne();
        if (verb == QLatin1String("press")) {
            // press CAPTION: the button of that caption on the box shown now
            QMessageBox *box = visible<QMessageBox>();
            if (!box)
                return false;
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == rest) {
                    QTimer::singleShot(0, button, &QAbstractButton::click);
                    return true;
                }
            }
            return false;
        }
        if (verb == QLatin1String("file")) {
            auto *dialog = visible<QFileDialog>();
            if (!dialog)
                return false;
            note(QStringLiteral("file-dialog"), dialog->directory().absolutePath() + QStringLiteral(" | ")
                                                    + dialog->selectedFiles().join(QLatin1Char(',')));
            if (rest == QLatin1String("cancel")) {
                QTimer::singleShot(0, dialog, &QDialog::reject);
            } else if (rest == QLatin1String("accept")) {
                QTimer::singleShot(0, dialog, [dialog] { QMetaObject::invokeMethod(dialog, "accept"); });
            } else {
                QPointer<QFileDialog> guard(dialog);
                QTimer::singleShot(0, dialog, [guard, rest] {
                    if (!guard)
                        return;
                    guard->selectFile(rest);
                    QMetaObject::invokeMethod(guard, "accept");
                });
            }
            return true;
        }
        if (verb == QLatin1String("await") && rest.startsWith(QLatin1String("file "))) {
            // A file that a tool of the test writes when it reaches a point.
            return QFileInfo::exists(rest.mid(5));
        }
        if (verb == QLatin1String("await") && rest.startsWith(QLatin1String("text "))) {
            // A message or question whose text (as it is now) holds the words.
            QDialog *dialog = messageDialog();
            auto *label = dialog ? dialog->findChild<QLabel *>(QStringLiteral("label_message")) : nullptr;
            return label && label->text().contains(rest.mid(5));
        }
        if (verb == QLatin1String("await") && rest.startsWith(QLatin1String("window "))) {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->isVisible() && QLatin1String(top->metaObject()->className()) == rest.mid(7))
                    return true;
            return false;
        }
        if (verb == QLatin1String("await")) {
            QDialog *dialog = messageDialog();
            auto *no = dialog ? dialog->findChild<QPushButton *>(QStringLiteral("pushButton_no")) : nullptr;
            return no && no->isVisible();
        }
        if (verb == QLatin1String("wait")) {
            if (!waiting.isValid()) {
                waiting.start();
                return false;
            }
            if (waiting.elapsed() < rest.toInt())
                return false;
            waiting.invalidate();
            return true;
        }
        if (verb == QLatin1String("cancel") && rest == QLatin1String("download")) {
            QWidget *window = nullptr;
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->isVisible() && QLatin1String(top->metaObject()->className()) == QLatin1String("downloader_gui"))
                    window = top;
            auto *button = window ? window->findChild<QPushButton *>(QStringLiteral("pushButton_cancel")) : nullptr;
            if (!button || !button->isEnabled())
                return false;
            QTimer::singleShot(0, button, &QPushButton::click);
            return true;
        }
        if (verb == QLatin1String("cancel")) {
            auto *button = visible<QPushButton>(QStringLiteral("pushButton_cancel"));
            if (!button || !button->isEnabled())
                return false;
            QTimer::singleShot(0, button, &QPushButton::click);
            return true;
        }
        if (verb == QLatin1String("shot")) {
            const QString name = rest.section(QLatin1Char(' '), 0, 0);
            const QString className = rest.section(QLatin1Char(' '), 1, 1);
            for (QWidget *top : QApplication::topLevelWidgets()) {
                if (!top->isVisible() || QLatin1String(top->metaObject()->className()) != className)
                    continue;
                const QString path = qEnvironmentVariable("TAVIK_OPERATOR_SHOTS") + QLatin1Char('/') + name
                                     + QStringLiteral(".png");
                note(QStringLiteral("shot"), path + QStringLiteral(" ") + QString::number(top->grab().save(path)));
                return true;
            }
            return false;
        }
        if (verb == QLatin1String("run")) {
            const int status = QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), rest});
            note(QStringLiteral("ran"), rest + QStringLiteral(" -> ") + QString::number(status));
            return true;
        }
        if (verb == QLatin1String("escape")) {
            QWidget *front = QApplication::activeModalWidget();
            if (!front)
                front = QApplication::activeWindow();
            if (!front)
                return false;
            QTest::keyClick(front, Qt::Key_Escape);
            note(QStringLiteral("escape"), front->objectName());
            return true;
        }
        if (verb == QLatin1String("key")) {
            QWidget *front = QApplication::activeModalWidget();
            if (!front)
                front = QApplication::activeWindow();
            if (!front)
                return false;
            QTest::keyClick(front, rest == QLatin1String("enter") ? Qt::Key_Enter : Qt::Key_Return);
            note(QStringLiteral("key"), rest + QStringLiteral(" on ") + front->objectName());
            return true;
        }
        note(QStringLiteral("unknown-step"), step);
        return true;
    }

    bool acknowledgeOne()
    {
        if (QMessageBox *box = visible<QMessageBox>()) {
            // OK, or else the box's default button (as Return would press it).
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            if (!ok)
                ok = box->defaultButton();
            if (ok) {
                QTimer::singleShot(0, ok, &QAbstractButton::click);
                return true;
            }
        }
        QDialog *dialog = messageDialog();
        auto *no = dialog ? dialog->findChild<QPushButton *>(QStringLiteral("pushButton_no")) : nullptr;
        if (dialog && no && !no->isVisible()) {
            QTimer::singleShot(0, dialog->findChild<QPushButton *>(QStringLiteral("pushButton_yes")),
                               &QPushButton::click);
            return true;
        }
        return false;
    }

    void look()
    {
        if (busy)
            return;
        busy = true;
        recordWhatIsShown();
        if (!steps.isEmpty()) {
            if (perform(steps.first())) {
                note(QStringLiteral("did"), steps.first());
                steps.removeFirst();
            }
        } else if (acknowledgeOne()) {
            note(QStringLiteral("did"), QStringLiteral("acknowledge (unscripted)"));
        }
        busy = false;
    }

    QStringList steps;
    QFile log;
    QTimer timer;
    QSet<QString> seen;
    QString lastStatus;
    QString lastAmount;
    QElapsedTimer waiting;
    QElapsedTimer clock;
    bool timed = false;
    bool busy = false;
};

void startOperator()
{
    if (qEnvironmentVariableIsEmpty("TAVIK_OPERATOR_SCRIPT"))
        return;
    new Operator;
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startOperator)
