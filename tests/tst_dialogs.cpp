/*
 * Exercises the updater's dialog layer with Qt Test: the window_helpers placement, sizing and
 * message-box functions, the MainDialog update-type chooser, the message_dialog question box, the
 * busy progress dialog, and the window_titles and progress_text formatters. Each data-driven slot
 * is paired with a _data slot that declares columns and rows, and the test slot QFETCHes one row
 * per run. Modal boxes block the calling test, so a timer queued beforehand finds
 * QApplication::activeModalWidget from inside the box's own loop, records what it shows and
 * presses a button. The test then checks the recorded values. Pixel expectations are computed at
 * run time from the primary screen's geometry rather than fixed.
 */
#include "gui/window_helpers.h"
#include "core/base/tavik_cleanup.h"
#include "core/base/window_titles.h"
#include "gui/display_loading_progress_bar.h"
#include "gui/dynamiccombobox.h"
#include "gui/maindialog.h"
#include "gui/message_dialog.h"
#include "core/base/progress_text.h"
#include "ui_display_loading_progress_bar.h"
#include "ui_maindialog.h"
#include "ui_message_dialog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTextDocumentFragment>
#include <QtTest>

// QTEST_MAIN runs every private slot in declaration order, and a slot that has a matching _data
// slot runs once per row.
class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void windowPositions_data();
    void windowPositions();
    void frameAllowance();
    void chooserForm();
    void chooserStepsFollowTheType_data();
    void chooserStepsFollowTheType();
    void chooserEntries_data();
    void chooserEntries();
    void shiftAfterwardsStillAddsOnce();
    void busyAndIdle();
    void buttonsCallTheirCallbacks();
    void emptyCallbackThrows();
    void messageModes_data();
    void messageModes();
    void messageAnswers_data();
    void messageAnswers();
    void askWithDefault_data();
    void askWithDefault();
    void acceptText_data();
    void acceptText();
    void readableWidth_data();
    void readableWidth();
    void naturalTextWidth();
    void longMessageWraps();
    void longMessageBoxWraps();
    void clampPosition_data();
    void clampPosition();
    void windowPositionsStayOnScreen_data();
    void windowPositionsStayOnScreen();
    void placedBeforeShownFitsWithItsFrame();
    void titles_data();
    void titles();
    void mainWindowTitle();
    void durations_data();
    void durations();
    void amounts_data();
    void amounts();
    void busyDialog();
    void messageBoxes_data();
    void messageBoxes();
};

void TestDialogs::windowPositions_data()
{
    // code selects a placement rule; only 0 to 8 have rules, and any other value is expected to
    // put the window at the origin.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("expectedX"); // in terms of W, w: see windowPositions()
    QTest::addColumn<int>("expectedY");

    // Screen centre (W, H), window w x h, allowance t: each row gives the
    // expected point already worked out for the offscreen screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Integer halving rounds down for an odd screen size, and the rows use the same rounding, so
    // they match whatever size the primary screen has.
    const int W = screen.width() / 2;
    const int H = screen.height() / 2;
    const int t = window_helpers::message_box_frame_allowance();
    const int w = 301; // odd, so halves round towards zero
    const int h = 151;
    // Rows above the centre lift the window by its height plus the allowance. Middle rows lift it
    // by half of each: h = 151 gives 75, and with t = -6, as frameAllowance expects, t / 2 is -3,
    // so y = H - 75 + 3.
    QTest::newRow("0 above right") << 0 << w << h << W << H - (h + t);
    QTest::newRow("1 above left") << 1 << w << h << W - w << H - (h + t);
    QTest::newRow("2 below right") << 2 << w << h << W << H;
    QTest::newRow("3 below left") << 3 << w << h << W - w << H;
    QTest::newRow("4 below centred") << 4 << w << h << W - 150 << H;
    QTest::newRow("5 above centred") << 5 << w << h << W - 150 << H - (h + t);
    QTest::newRow("6 right, middle") << 6 << w << h << W << H - 75 - t / 2;
    QTest::newRow("7 left, middle") << 7 << w << h << W - w << H - 75 - t / 2;
    QTest::newRow("8 centred") << 8 << w << h << W - 150 << H - 75 - t / 2;
    // Both out-of-range rows expect (0, 0), not the (37, 41) that windowPositions sets first.
    QTest::newRow("9 out of range") << 9 << w << h << 0 << 0;
    QTest::newRow("-1 out of range") << -1 << w << h << 0 << 0;
}

void TestDialogs::windowPositions()
{
    QFETCH(int, code);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, expectedX);
    QFETCH(int, expectedY);
    QWidget window;
    window.resize(width, height);
    // Starting away from the origin makes the out-of-range rows meaningful: the helper must reset
    // the position, not leave it where it was.
    window.move(37, 41);
    window_helpers::set_window_position(&window, code);
    QCOMPARE(window.pos(), QPoint(expectedX, expectedY));
}

// The t used by windowPositions_data comes from this same call, so those rows shift with it.
void TestDialogs::frameAllowance()
{
    // A message box that was never shown has no frame of its own yet: its
    // contents fill it, so only the fixed 6-pixel correction is left.
    QCOMPARE(window_helpers::message_box_frame_allowance(), -6);
}

// The chooser has the same size, minimum and maximum, so it is fixed at 600 x 290. The checks read
// the captions, default button and read-only description through the form returned by form().
void TestDialogs::chooserForm()
{
    MainDialog dialog;
    QCOMPARE(dialog.size(), QSize(600, 290));
    QCOMPARE(dialog.minimumSize(), QSize(600, 290));
    QCOMPARE(dialog.maximumSize(), QSize(600, 290));
    Ui::MainDialog *ui = dialog.form();
    QCOMPARE(ui->label_update_type->text(), QString("Update Type:"));
    QCOMPARE(ui->pushButton_manual->text(), QString("Manual"));
    QCOMPARE(ui->pushButton_cancel->text(), QString("Cancel"));
    QCOMPARE(ui->pushButton_ok->text(), QString("OK"));
    QVERIFY(ui->pushButton_ok->isDefault());
    // OK is the default button but takes no keyboard focus, so tabbing never lands on it.
    QCOMPARE(ui->pushButton_ok->focusPolicy(), Qt::NoFocus);
    QVERIFY(ui->textEdit_description->isReadOnly());
    // The steps shown are those of the default type, online.
    QCOMPARE(ui->textEdit_description->toPlainText(),
             QTextDocumentFragment::fromHtml(MainDialog::instructionsFor(0)).toPlainText());
}

// The chooser's steps follow the update type chosen, and the backup is
// the updater's own: the operator is never asked to make one.
void TestDialogs::chooserStepsFollowTheType_data()
{
    // index is the combo row. Row 3 exists only after the test itself inserts the separator and
    // the testing entry.
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("source"); // the step that names where the release comes from
    // Only the start of step 3 is compared, through startsWith, so the sentence may go on after
    // the quoted part.
    QTest::newRow("online") << 0 << "3. Connect the Mac to the internet: the updater downloads the current release";
    QTest::newRow("offline") << 1 << "3. Select 'TAVIK Imager' dmg as source: after OK, pick the release image you "
                                     "downloaded. With the release's downloads.json and downloads.json.sig beside it";
    QTest::newRow("testing build") << 3 << "3. Connect the Mac to the internet: the updater downloads the testing build";
}

void TestDialogs::chooserStepsFollowTheType()
{
    QFETCH(int, index);
    QFETCH(QString, source);
    MainDialog dialog;
    Ui::MainDialog *ui = dialog.form();
    // Without shift the combo holds two entries. This adds the separator at 2 and the testing
    // entry at 3, the same layout a shift opening gives in chooserEntries, so that index 3 can be
    // chosen.
    if (index == 3) {
        ui->comboBox_update_type->insertSeparator(2);
        ui->comboBox_update_type->insertItem(3, "Online \"Testing Build\" Update (requires an internet connection)");
    }
    // The description is read only after the index changes, because the steps shown follow the
    // current type.
    ui->comboBox_update_type->setCurrentIndex(index);
    const QString text = ui->textEdit_description->toPlainText();
    // Each step is its own paragraph: entry 0 is step 1, entry 2 is step 3 and entry 3 is step 4.
    const QStringList paragraphs = text.split('\n');
    QCOMPARE(paragraphs.at(0), QString("1. Login to your Mac with an Admin account."));
    QVERIFY2(paragraphs.at(2).startsWith(source), qPrintable(text));
    QCOMPARE(paragraphs.at(3), QString("4. Connect the TAVIK drive, then click 'OK'."));
    // The expected sentence is built from tavik_cleanup::backup_folder_path, so it follows that
    // path if the path changes.
    QVERIFY2(text.contains("The updater backs up the drive's data into " + tavik_cleanup::backup_folder_path()
                           + " before it erases the drive"),
             qPrintable(text));
    QVERIFY2(text.contains("you need not back it up yourself"), qPrintable(text));
    QVERIFY(!text.contains("Please backup"));
    // Another type says other steps.
    ui->comboBox_update_type->setCurrentIndex(index == 1 ? 0 : 1);
    QVERIFY(ui->textEdit_description->toPlainText() != text);
}

void TestDialogs::chooserEntries_data()
{
    // The shift row expects an empty string at position 2, because the separator entry has no
    // text.
    QTest::addColumn<bool>("shift");
    QTest::addColumn<QStringList>("entries");
    const QString online = "Online Update (requires an internet connection)";
    const QString offline = "Offline Update (requires an already downloaded DMG file)";
    const QString testing = "Online \"Testing Build\" Update (requires an internet connection)";
    QTest::newRow("without shift") << false << QStringList{online, offline};
    QTest::newRow("with shift") << true << QStringList{online, offline, QString(), testing};
}

void TestDialogs::chooserEntries()
{
    QFETCH(bool, shift);
    QFETCH(QStringList, entries);
    MainDialog dialog;
    dialog.show();
    DynamicComboBox *list = dialog.form()->comboBox_update_type;
    QSignalSpy aboutToShow(list, &DynamicComboBox::aboutToShowPopup);
    QVERIFY(aboutToShow.isValid());
    QCOMPARE(dialog.currentUpdateTypeIndex(), 0);
    // The popup opens three times. With shift held each time, the testing entry must still appear
    // only once, giving four entries and not more.
    for (int opening = 0; opening < 3; ++opening) {
        if (shift)
            QTest::keyPress(list, Qt::Key_Shift, Qt::ShiftModifier);
        list->showPopup();
        list->hidePopup();
        if (shift)
            QTest::keyRelease(list, Qt::Key_Shift, Qt::NoModifier);
    }
    // aboutToShowPopup fires on every opening, with or without shift.
    QCOMPARE(aboutToShow.count(), 3);
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->itemText(i);
    QCOMPARE(texts, entries);
    if (shift) {
        // The separator cannot be chosen; the testing entry can.
        QVERIFY(!(list->model()->flags(list->model()->index(2, 0)) & Qt::ItemIsSelectable));
        // currentUpdateTypeIndex reports the raw combo index, separator included, so the testing
        // build is 3.
        list->setCurrentIndex(3);
        QCOMPARE(dialog.currentUpdateTypeIndex(), 3);
    }
}

// An opening without shift leaves two entries. Two later shift openings must then add the
// separator and the testing entry exactly once, for four in all.
void TestDialogs::shiftAfterwardsStillAddsOnce()
{
    MainDialog dialog;
    dialog.show();
    DynamicComboBox *list = dialog.form()->comboBox_update_type;
    list->showPopup();
    list->hidePopup();
    QCOMPARE(list->count(), 2);
    for (int opening = 0; opening < 2; ++opening) {
        QTest::keyPress(list, Qt::Key_Shift, Qt::ShiftModifier);
        list->showPopup();
        list->hidePopup();
        QTest::keyRelease(list, Qt::Key_Shift, Qt::NoModifier);
    }
    QCOMPARE(list->count(), 4);
}

// setBusyStatus disables OK, Cancel and the type list but leaves Manual enabled. setStatusText
// only replaces the label text, and setIdleStatus enables the three again.
void TestDialogs::busyAndIdle()
{
    MainDialog dialog;
    dialog.show();
    Ui::MainDialog *ui = dialog.form();
    dialog.setBusyStatus("Please wait...");
    QCOMPARE(ui->label_progress_bar->text(), QString("Please wait..."));
    QVERIFY(ui->label_progress_bar->isVisible());
    QVERIFY(!ui->pushButton_ok->isEnabled());
    QVERIFY(!ui->pushButton_cancel->isEnabled());
    QVERIFY(!ui->comboBox_update_type->isEnabled());
    QVERIFY(ui->pushButton_manual->isEnabled());

    dialog.setStatusText("Mounting downloaded dmg...");
    QCOMPARE(ui->label_progress_bar->text(), QString("Mounting downloaded dmg..."));
    QVERIFY(!ui->pushButton_ok->isEnabled());

    dialog.setIdleStatus("");
    QCOMPARE(ui->label_progress_bar->text(), QString());
    // The label stays visible even when the idle text is empty.
    QVERIFY(ui->label_progress_bar->isVisible());
    QVERIFY(ui->pushButton_ok->isEnabled());
    QVERIFY(ui->pushButton_cancel->isEnabled());
    QVERIFY(ui->comboBox_update_type->isEnabled());
}

// Clicks in the order manual, ok, cancel must reach the matching callbacks once each, in that same
// order.
void TestDialogs::buttonsCallTheirCallbacks()
{
    MainDialog dialog;
    dialog.show();
    QStringList calls;
    dialog.connectOkButton([&] { calls << "ok"; });
    dialog.connectCancelButton([&] { calls << "cancel"; });
    dialog.connectManualButton([&] { calls << "manual"; });
    QTest::mouseClick(dialog.form()->pushButton_manual, Qt::LeftButton);
    QTest::mouseClick(dialog.form()->pushButton_ok, Qt::LeftButton);
    QTest::mouseClick(dialog.form()->pushButton_cancel, Qt::LeftButton);
    QCOMPARE(calls, (QStringList{"manual", "ok", "cancel"}));
}

// Connecting an empty std::function is accepted. Only the click calls it, which throws
// std::bad_function_call through button.click().
void TestDialogs::emptyCallbackThrows()
{
    QPushButton button;
    window_helpers::connect_clicked_to_callback(&button, std::function<void()>());
    QVERIFY_EXCEPTION_THROWN(button.click(), std::bad_function_call);
}

void TestDialogs::messageModes_data()
{
    // Each row applies its modes in order to one dialog, and only the last one decides the
    // buttons, so Info after Check_Yes_No hides Cancel again. Mode names are matched
    // case-sensitively: check_yes_no behaves like a plain message.
    QTest::addColumn<QStringList>("modes");
    QTest::addColumn<bool>("cancelShown");
    QTest::newRow("yes/no") << QStringList{"Check_Yes_No"} << true;
    QTest::newRow("info") << QStringList{"Info"} << false;
    QTest::newRow("warning") << QStringList{"Warning"} << false;
    QTest::newRow("info after yes/no") << QStringList{"Check_Yes_No", "Info"} << false;
    QTest::newRow("mode names are case-sensitive") << QStringList{"check_yes_no"} << false;
}

void TestDialogs::messageModes()
{
    QFETCH(QStringList, modes);
    QFETCH(bool, cancelShown);
    message_dialog dialog;
    Ui::message_dialog *ui = dialog.form();
    for (const QString &mode : modes)
        dialog.pub_set_message(mode, "Text for " + mode);
    dialog.show();
    QCOMPARE(ui->label_message->text(), "Text for " + modes.last());
    // The accept button reads OK in every row because no accept text is set.
    QCOMPARE(ui->pushButton_yes->text(), QString("OK"));
    // A question's default is the button that changes nothing.
    QCOMPARE(ui->pushButton_yes->isDefault(), !cancelShown);
    QCOMPARE(ui->pushButton_no->isDefault(), cancelShown);
    QVERIFY(ui->label_message->wordWrap());
    QCOMPARE(ui->pushButton_no->isVisible(), cancelShown);
    if (cancelShown)
        QCOMPARE(ui->pushButton_no->text(), QString("Cancel"));
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
}

void TestDialogs::messageAnswers_data()
{
    // how picks the input: yes and no click a button, escape, return and enter send that key, and
    // any other value closes the window.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("logged"); // how the answer is named in the log
    QTest::newRow("OK of a question") << "Check_Yes_No" << "yes" << true << "OK";
    QTest::newRow("Cancel of a question") << "Check_Yes_No" << "no" << false << "Cancel";
    // Escape and closing answer false on a question but true on Info and Warning, and both are
    // logged as Escape.
    QTest::newRow("Escape on a question") << "Check_Yes_No" << "escape" << false << "Escape";
    QTest::newRow("closing a question") << "Check_Yes_No" << "close" << false << "Escape";
    QTest::newRow("OK of information") << "Info" << "yes" << true << "OK";
    QTest::newRow("Escape on information") << "Info" << "escape" << true << "Escape";
    QTest::newRow("closing a warning") << "Warning" << "close" << true << "Escape";
    // Return and Enter press the default: Cancel on a question, OK otherwise.
    QTest::newRow("Return on a question") << "Check_Yes_No" << "return" << false << "Cancel";
    QTest::newRow("Enter on a question") << "Check_Yes_No" << "enter" << false << "Cancel";
    QTest::newRow("Return on information") << "Info" << "return" << true << "OK";
}

void TestDialogs::messageAnswers()
{
    QFETCH(QString, mode);
    QFETCH(QString, how);
    QFETCH(bool, answer);
    message_dialog dialog;
    QSignalSpy answers(&dialog, &message_dialog::signal_yes_no_check);
    QVERIFY(answers.isValid());
    dialog.pub_set_message(mode, "Continue?");
    dialog.show();
    // The window must be exposed before clicks and keys are sent to it.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (how == "yes")
        QTest::mouseClick(dialog.form()->pushButton_yes, Qt::LeftButton);
    else if (how == "no")
        QTest::mouseClick(dialog.form()->pushButton_no, Qt::LeftButton);
    else if (how == "escape")
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else if (how == "return")
        QTest::keyClick(&dialog, Qt::Key_Return);
    else if (how == "enter")
        QTest::keyClick(&dialog, Qt::Key_Enter);
    else
        dialog.close();
    // Every way out emits signal_yes_no_check exactly once and hides the dialog. answeredWith
    // names the route taken, as in the logged column.
    QCOMPARE(answers.count(), 1);
    QCOMPARE(answers.at(0).at(0).toBool(), answer);
    QVERIFY(!dialog.isVisible());
    QFETCH(QString, logged);
    QCOMPARE(dialog.answeredWith(), logged);
}

// The last message after an update: "Eject" is the default, and only
// pressing it (by a click or Return) says yes.
void TestDialogs::askWithDefault_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("answer");
    QTest::newRow("Eject clicked") << "accept" << true;
    QTest::newRow("Return") << "return" << true;
    QTest::newRow("Don't Eject clicked") << "reject" << false;
    QTest::newRow("Escape") << "escape" << false;
}

void TestDialogs::askWithDefault()
{
    QFETCH(QString, how);
    QFETCH(bool, answer);
    QString buttons;
    // ask_with_default blocks in a modal loop, so a 10 ms repeating timer polls for a visible
    // QMessageBox and acts from inside that loop. It stops on its first hit, so it presses only
    // once.
    QTimer presser;
    connect(&presser, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        presser.stop();
        QStringList captions;
        for (QAbstractButton *button : box->buttons())
            captions << button->text();
        // The captions are recorded before any press, in the box's button order, followed by the
        // default button's caption.
        buttons = captions.join(" | ") + " | default " + box->defaultButton()->text();
        if (how == "accept" || how == "reject")
            for (QAbstractButton *button : box->buttons())
                if (button->text() == (how == "accept" ? "Eject" : "Don't Eject"))
                    button->click();
        if (how == "return")
            QTest::keyClick(box, Qt::Key_Return);
        if (how == "escape")
            QTest::keyClick(box, Qt::Key_Escape);
    });
    presser.start(10);
    // The call returns only after the timer's press has closed the box.
    const bool said = window_helpers::ask_with_default(nullptr, "The update is installed.", 4, "Update Complete",
                                                       "Eject", "Don't Eject");
    QCOMPARE(said, answer);
    // Eject comes first and is the default, whichever input the row uses.
    QCOMPARE(buttons, QString("Eject | Don't Eject | default Eject"));
}

void TestDialogs::acceptText_data()
{
    // The accept caption holds only for the next message. A second question falls back to OK, and
    // an Info message drops the caption too, so a question after it also shows OK. An empty
    // caption gives OK.
    QTest::addColumn<QString>("acceptText");
    QTest::addColumn<QStringList>("modes");
    QTest::addColumn<QStringList>("captions");
    QTest::newRow("named for the question")
        << "Erase and Update" << QStringList{"Check_Yes_No"} << QStringList{"Erase and Update"};
    QTest::newRow("holds for one question only") << "Erase and Update" << QStringList{"Check_Yes_No", "Check_Yes_No"}
                                                 << QStringList{"Erase and Update", "OK"};
    QTest::newRow("not on a plain message") << "Erase and Update" << QStringList{"Info", "Check_Yes_No"}
                                            << QStringList{"OK", "OK"};
    QTest::newRow("none named") << "" << QStringList{"Check_Yes_No"} << QStringList{"OK"};
}

void TestDialogs::acceptText()
{
    QFETCH(QString, acceptText);
    QFETCH(QStringList, modes);
    QFETCH(QStringList, captions);
    message_dialog dialog;
    dialog.pub_set_accept_text(acceptText);
    QStringList shown;
    for (const QString &mode : modes) {
        dialog.pub_set_message(mode, "Go on?");
        // The dialog is shown for each mode, so the button has its laid-out width when it is
        // measured.
        dialog.show();
        shown << dialog.form()->pushButton_yes->text();
        // The whole caption shows: the button grows with it.
        QVERIFY(dialog.form()->pushButton_yes->width()
                >= dialog.form()->pushButton_yes->fontMetrics().horizontalAdvance(shown.last()));
    }
    QCOMPARE(shown, captions);
}

void TestDialogs::readableWidth_data()
{
    // The width is the natural width, capped at 60 em and at the room given, and never below 0.
    // For example, 1248 with em 10 caps to 600, room 450 caps it to 450, and room -20 gives 0.
    QTest::addColumn<int>("natural");
    QTest::addColumn<int>("em");
    QTest::addColumn<int>("room");
    QTest::addColumn<int>("width");
    QTest::newRow("short text keeps its width") << 200 << 10 << 1000 << 200;
    QTest::newRow("long text wraps at 60 ems") << 1248 << 10 << 1000 << 600;
    QTest::newRow("exactly 60 ems") << 600 << 10 << 1000 << 600;
    QTest::newRow("narrow screen wins") << 1248 << 10 << 450 << 450;
    QTest::newRow("no room at all") << 1248 << 10 << -20 << 0;
}

void TestDialogs::readableWidth()
{
    QFETCH(int, natural);
    QFETCH(int, em);
    QFETCH(int, room);
    QFETCH(int, width);
    QCOMPARE(window_helpers::readable_text_width(natural, em, room), width);
}

// Text with several lines measures as its longest line, within one pixel of QFontMetrics' advance.
void TestDialogs::naturalTextWidth()
{
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    const QString longest = "the longest line of the three";
    // Whole pixels: the layout's fractional width is rounded up.
    const int width = window_helpers::natural_text_width(font, "one\n" + longest + "\ntwo");
    QVERIFY2(qAbs(width - metrics.horizontalAdvance(longest)) <= 1, qPrintable(QString::number(width)));
    // Rich text is measured as it is shown, not as its markup.
    QVERIFY(window_helpers::natural_text_width(font, "<p><b>x</b></p>") < metrics.horizontalAdvance("<b>x</b>"));
}

// A refusal that is one long line wraps at a readable width and the
// dialog stays on the screen.
void TestDialogs::longMessageWraps()
{
    const QString sentence = "More than one TAVIK drive is connected: disk4 (\"TAVIK VOQ\", 64.0 GB, USB) and "
                             "disk6 (\"TAVIK VOQ\", 128.0 GB, USB). Connect only the drive to update. ";
    message_dialog dialog;
    dialog.pub_set_message("Warning", sentence + sentence);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QLabel *label = dialog.form()->label_message;
    // One em is the advance of M, the same unit as the em column of readableWidth.
    const int em = label->fontMetrics().horizontalAdvance(QLatin1Char('M'));
    QVERIFY(label->width() <= 60 * em);
    // At least two line heights shows the text wrapped instead of staying on one line.
    QVERIFY(label->height() >= 2 * label->fontMetrics().height());
    // frameGeometry includes the window frame, so the dialog's border must fit in the available
    // area as well.
    QVERIFY(dialog.screen()->availableGeometry().contains(dialog.frameGeometry()));
    // The whole text fits in the label: nothing is cut at the bottom.
    QVERIFY(label->height() >= label->heightForWidth(label->width()));

    // A short message after it gives a small window again.
    dialog.pub_set_message("Info", "Done.");
    // The dialog shrinks back for the short text; a width under 300 shows the wide layout was not
    // kept.
    QVERIFY2(dialog.width() < 300, qPrintable(QString::number(dialog.width())));
}

// A long text in a message box wraps at a readable width and the box,
// OK button included, stays on the screen.
void TestDialogs::longMessageBoxWraps()
{
    const QString sentence = "The Mac's disk tools did not answer in time, so the TAVIK drive could not be "
                             "checked: /usr/sbin/diskutil info -plist /dev/disk4 gave no answer in 30 seconds. ";
    QWidget parent;
    QRect frame, available, label;
    int em = 0;
    // The zero-delay timer first runs once the box's modal loop is running. It records the frame,
    // the available area, the label and one em, then clicks OK so show_warning_message returns.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        frame = box->frameGeometry();
        available = box->screen()->availableGeometry();
        // The message box's text label is found by its object name.
        QLabel *text = box->findChild<QLabel *>("qt_msgbox_label");
        label = text->geometry();
        em = text->fontMetrics().horizontalAdvance(QLatin1Char('M'));
        box->button(QMessageBox::Ok)->click();
    });
    window_helpers::show_warning_message(&parent, sentence + sentence + sentence, 4);
    // A nonzero em shows the timer really found the box; otherwise the checks below would compare
    // empty rectangles.
    QVERIFY(em > 0);
    QVERIFY2(available.contains(frame), qPrintable(QString("%1,%2 %3x%4").arg(frame.x()).arg(frame.y())
                                                         .arg(frame.width()).arg(frame.height())));
    QVERIFY2(label.width() <= 60 * em, qPrintable(QString::number(label.width())));
}

void TestDialogs::clampPosition_data()
{
    // The frame is moved just far enough to lie inside the area, and a frame at least as large as
    // the area goes to its top-left corner. For example, past the right edge gives 1024 - 400 =
    // 624, and past the bottom gives 740 - 300 = 440.
    QTest::addColumn<QPoint>("wanted");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("placed");
    const QRect small(0, 0, 1024, 740); // 1024 x 768 less a menu bar
    QTest::newRow("inside stays") << QPoint(100, 50) << QSize(400, 300) << small << QPoint(100, 50);
    QTest::newRow("main window left of the screen") << QPoint(-98, 74) << QSize(610, 300) << small << QPoint(0, 74);
    QTest::newRow("past the right edge") << QPoint(900, 10) << QSize(400, 300) << small << QPoint(624, 10);
    QTest::newRow("past the bottom") << QPoint(10, 600) << QSize(400, 300) << small << QPoint(10, 440);
    QTest::newRow("above the top") << QPoint(10, -40) << QSize(400, 300) << small << QPoint(10, 0);
    // The clamp uses the area's own origin, here (1280, 25), not the point (0, 0).
    QTest::newRow("area with an offset") << QPoint(0, 0) << QSize(400, 300) << QRect(1280, 25, 1024, 743)
                                         << QPoint(1280, 25);
    QTest::newRow("larger than the area") << QPoint(300, 300) << QSize(1248, 900) << small << QPoint(0, 0);
    QTest::newRow("exactly fills the area") << QPoint(5, 5) << QSize(1024, 740) << small << QPoint(0, 0);
}

void TestDialogs::clampPosition()
{
    QFETCH(QPoint, wanted);
    QFETCH(QSize, frame);
    QFETCH(QRect, available);
    QFETCH(QPoint, placed);
    QCOMPARE(window_helpers::clamp_window_position(wanted, frame, available), placed);
}

// Whatever the code, a window lands inside the available area.
void TestDialogs::windowPositionsStayOnScreen_data()
{
    QTest::addColumn<int>("code");
    // The codes run from -1 to 9, so both out-of-range codes are included.
    for (int code = -1; code <= 9; ++code)
        QTest::newRow(qPrintable(QString::number(code))) << code;
}

void TestDialogs::windowPositionsStayOnScreen()
{
    QFETCH(int, code);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    // A window three quarters of the area in each direction cannot fit at codes whose edge sits on
    // a middle line, so the helper has to clamp it there.
    window.resize(available.width() * 3 / 4, available.height() * 3 / 4);
    window_helpers::set_window_position(&window, code);
    // The window is never shown, so its position and size are checked rather than its frame.
    QVERIFY2(available.contains(QRect(window.pos(), window.size())),
             qPrintable(QString("%1,%2").arg(window.x()).arg(window.y())));
}

// A window placed before it is shown fits with the frame it gets when shown.
void TestDialogs::placedBeforeShownFitsWithItsFrame()
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QDialog window;
    window.resize(available.width() / 2 + 40, available.height() / 2 + 40);
    // Code 0 puts the window's left edge on the middle line, so it is too wide.
    window_helpers::set_window_position(&window, 0);
    // Showing gives the window its real frame, and that frame, not just the client rectangle, must
    // then lie within the available area.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY2(available.contains(window.frameGeometry()),
             qPrintable(QString("%1,%2 %3x%4").arg(window.frameGeometry().x()).arg(window.frameGeometry().y())
                            .arg(window.frameGeometry().width()).arg(window.frameGeometry().height())));
}

void TestDialogs::titles_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("purpose");
    QTest::addColumn<QString>("title");
    // compose joins product and purpose with an en dash and trims blanks. An empty product falls
    // back to TAVIK Imager Updater, and an empty purpose leaves the product alone.
    QTest::newRow("named product") << "TAVIK Imager Updater" << window_titles::kConfirmUpdate
                                   << QString::fromUtf8("TAVIK Imager Updater \u2013 Confirm Update");
    QTest::newRow("bundle without a name") << "" << window_titles::kInstalling
                                           << QString::fromUtf8("TAVIK Imager Updater \u2013 Installing Update");
    QTest::newRow("no purpose") << "Name" << "" << "Name";
    QTest::newRow("blanks trimmed") << " Name " << " Update Failed " << QString::fromUtf8("Name \u2013 Update Failed");
}

void TestDialogs::titles()
{
    QFETCH(QString, product);
    QFETCH(QString, purpose);
    QFETCH(QString, title);
    QCOMPARE(window_titles::compose(product, purpose), title);
}

void TestDialogs::mainWindowTitle()
{
    // "Version" and the number are appended only when the version is not empty.
    QCOMPARE(window_titles::mainWindow("TAVIK Imager Updater", "1.2.3"),
             QString::fromUtf8("TAVIK Imager Updater \u2013 Version 1.2.3"));
    QCOMPARE(window_titles::mainWindow("TAVIK Imager Updater", ""), QString("TAVIK Imager Updater"));
}

void TestDialogs::durations_data()
{
    // Durations use at most two units and drop zero parts: 754 is 12 min 34 s, 3600 is 1 h, and
    // 3723 is 1 h 2 min with the 3 s dropped. Hours do not roll over into days, so 90061 is 25 h 1
    // min, and negative values show as 0 s.
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing yet") << qint64(0) << "0 s";
    QTest::newRow("seconds") << qint64(7) << "7 s";
    QTest::newRow("a minute") << qint64(60) << "1 min";
    QTest::newRow("minutes") << qint64(754) << "12 min 34 s";
    QTest::newRow("just under an hour") << qint64(3599) << "59 min 59 s";
    QTest::newRow("an hour") << qint64(3600) << "1 h";
    QTest::newRow("hours: two units at most") << qint64(3723) << "1 h 2 min";
    QTest::newRow("a day and more") << qint64(90061) << "25 h 1 min";
    QTest::newRow("negative") << qint64(-5) << "0 s";
}

void TestDialogs::durations()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(progress_text::duration(seconds), text);
}

void TestDialogs::amounts_data()
{
    // Units step by 1000 with one decimal place. A value that would round to 1000.0 of one unit is
    // written in the next, so 999960 is 1.0 MB while 999940 stays 999.9 KB. 1073741824 is 1.07 GB
    // in decimal units, shown as 1.1 GB. Negative values show as 0 bytes.
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0 bytes";
    QTest::newRow("below a kilobyte") << qint64(999) << "999 bytes";
    QTest::newRow("a kilobyte") << qint64(1000) << "1.0 KB";
    QTest::newRow("kilobytes") << qint64(1500) << "1.5 KB";
    QTest::newRow("rounds up into the next unit") << qint64(999960) << "1.0 MB";
    QTest::newRow("stays below the next unit") << qint64(999940) << "999.9 KB";
    QTest::newRow("megabytes") << qint64(64000000) << "64.0 MB";
    QTest::newRow("a gibibyte") << qint64(1073741824) << "1.1 GB";
    QTest::newRow("terabytes") << qint64(2000000000000) << "2.0 TB";
    QTest::newRow("negative") << qint64(-1) << "0 bytes";
}

void TestDialogs::amounts()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(progress_text::bytes(bytes), text);
    // Amounts and rates are written with the same units.
    QCOMPARE(progress_text::rate(double(bytes)), text + "/s");
    // A total of 0 leaves the total out, while a nonzero total appends " of " and its own
    // formatted amount.
    QCOMPARE(progress_text::amount(bytes, 0), text);
    QCOMPARE(progress_text::amount(bytes, 2000000000000), text + " of 2.0 TB");
}

void TestDialogs::busyDialog()
{
    // pub_set_busy sets the bar's range to 0..0, which QProgressBar shows as a busy indicator
    // rather than a percentage.
    display_loading_progress_bar dialog;
    QSignalSpy cancelled(&dialog, &display_loading_progress_bar::signal_cancel_operation);
    QSignalSpy closed(&dialog, &display_loading_progress_bar::signal_close_loading_display_dialog);
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
    dialog.pub_set_label_text("Loading...");
    QCOMPARE(dialog.form()->label->text(), QString("Loading..."));
    dialog.pub_set_busy();
    QCOMPARE(dialog.form()->progressBar_records->maximum(), 0);
    QCOMPARE(dialog.form()->progressBar_records->minimum(), 0);
    dialog.show();
    // The dialog is shown first so that isVisible can report the cancel button's state.
    dialog.pub_hide_cancel_button(true);
    QVERIFY(!dialog.form()->pushButton_canel->isVisible());
    dialog.pub_hide_cancel_button(false);
    QVERIFY(dialog.form()->pushButton_canel->isVisible());
    QTest::mouseClick(dialog.form()->pushButton_canel, Qt::LeftButton);
    QCOMPARE(cancelled.count(), 1);
    // Closing emits signal_close_loading_display_dialog once with true, and the cancel click above
    // emitted signal_cancel_operation once.
    dialog.close();
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toBool(), true);
}

void TestDialogs::messageBoxes_data()
{
    // kind picks the helper, 0 critical, 1 warning and 2 information, and icon is the QMessageBox
    // icon that box must show.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("icon");
    QTest::newRow("critical") << 0 << int(QMessageBox::Critical);
    QTest::newRow("warning") << 1 << int(QMessageBox::Warning);
    QTest::newRow("information") << 2 << int(QMessageBox::Information);
}

void TestDialogs::messageBoxes()
{
    QFETCH(int, kind);
    QFETCH(int, icon);
    QWidget parent;
    // The box is modal: note what it shows and press OK from inside its own
    // loop, then check what was seen.
    bool seen = false;
    QString text, title;
    int shownIcon = -1;
    QMessageBox::StandardButtons buttons;
    QWidget *boxParent = nullptr;
    QPoint pos;
    // The zero-delay lambda first runs inside the box's own loop, once the blocking helper call
    // below has started it.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen = true;
        text = box->text();
        title = box->windowTitle();
        shownIcon = int(box->icon());
        buttons = box->standardButtons();
        boxParent = box->parentWidget();
        pos = box->pos();
        box->button(QMessageBox::Ok)->click();
    });
    if (kind == 0)
        window_helpers::show_critical_message(&parent, "Text of the box", 4);
    else if (kind == 1)
        window_helpers::show_warning_message(&parent, "Text of the box", 4);
    else
        window_helpers::show_information_message(&parent, "Text of the box", 4);
    QVERIFY(seen);
    QCOMPARE(text, QString("Text of the box"));
    // The helpers give the box no window title.
    QCOMPARE(title, QString());
    QCOMPARE(shownIcon, icon);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxParent, &parent);
    // Placed at code 4: its top edge on the screen's middle line, left of the centre.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(pos.y(), screen.height() / 2);
    QVERIFY(pos.x() < screen.width() / 2);
    // After the helper returns, no QMessageBox is left among the parent's children.
    QVERIFY(parent.findChildren<QMessageBox *>().isEmpty());
}

// QTEST_MAIN supplies main with a QApplication. The moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
