#include "TavikStaticFunctions/tavik_static_functions.h"
#include "ui/display_loading_progress_bar.h"
#include "ui/dynamiccombobox.h"
#include "ui/maindialog.h"
#include "ui/message_dialog.h"
#include "ui_display_loading_progress_bar.h"
#include "ui_maindialog.h"
#include "ui_message_dialog.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void windowPositions_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("expectedX"); // in terms of W, w: see windowPositions()
        QTest::addColumn<int>("expectedY");

        // Screen centre (W, H), window w x h, allowance t: each row gives the
        // expected point already worked out for the offscreen screen.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const int W = screen.width() / 2;
        const int H = screen.height() / 2;
        const int t = tavik_static_functions::message_box_frame_allowance();
        const int w = 301; // odd, so halves round towards zero
        const int h = 151;
        QTest::newRow("0 above right") << 0 << w << h << W << H - (h + t);
        QTest::newRow("1 above left") << 1 << w << h << W - w << H - (h + t);
        QTest::newRow("2 below right") << 2 << w << h << W << H;
        QTest::newRow("3 below left") << 3 << w << h << W - w << H;
        QTest::newRow("4 below centred") << 4 << w << h << W - 150 << H;
        QTest::newRow("5 above centred") << 5 << w << h << W - 150 << H - (h + t);
        QTest::newRow("6 right, middle") << 6 << w << h << W << H - 75 - t / 2;
        QTest::newRow("7 left, middle") << 7 << w << h << W - w << H - 75 - t / 2;
        QTest::newRow("8 centred") << 8 << w << h << W - 150 << H - 75 - t / 2;
        QTest::newRow("9 out of range") << 9 << w << h << 0 << 0;
        QTest::newRow("-1 out of range") << -1 << w << h << 0 << 0;
    }

    void windowPositions()
    {
        QFETCH(int, code);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, expectedX);
        QFETCH(int, expectedY);
        QWidget window;
        window.resize(width, height);
        window.move(37, 41);
        tavik_static_functions::set_window_position(&window, code);
        QCOMPARE(window.pos(), QPoint(expectedX, expectedY));
    }

    void frameAllowance()
    {
        // A message box that was never shown has no frame of its own yet: its
        // contents fill it, so only the fixed 6-pixel correction is left.
        QCOMPARE(tavik_static_functions::message_box_frame_allowance(), -6);
    }

    void chooserForm()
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
        QCOMPARE(ui->pushButton_ok->focusPolicy(), Qt::NoFocus);
        QVERIFY(ui->textEdit_description->isReadOnly());
        const QString text = ui->textEdit_description->toPlainText();
        const QStringList paragraphs = text.split('\n');
        QCOMPARE(paragraphs.size(), 9);
        QCOMPARE(paragraphs.at(0), QString("1. Login to your Mac with an Admin account."));
        QCOMPARE(paragraphs.at(2), QString("3. Select 'TAVIK Imager' dmg as source (Offline Mode). "));
        QCOMPARE(paragraphs.at(5), QString());
        QCOMPARE(paragraphs.at(7),
                 QString("*Please backup your data from TAVIK VOQ drive before running 'TAVIK Imager Updater'."));
        QCOMPARE(paragraphs.at(8), QString("**If you are updating in Online Mode, Please connect to internet."));
        QVERIFY(ui->textEdit_description->toHtml().contains("#ff2600"));
    }

    void chooserEntries_data()
    {
        QTest::addColumn<bool>("shift");
        QTest::addColumn<QStringList>("entries");
        const QString online = "Online Update (requires an internet connection)";
        const QString offline = "Offline Update (requires an already downloaded DMG file)";
        const QString testing = "Online \"Testing Build\" Update (requires an internet connection)";
        QTest::newRow("without shift") << false << QStringList{online, offline};
        QTest::newRow("with shift") << true << QStringList{online, offline, QString(), testing};
    }

    void chooserEntries()
    {
        QFETCH(bool, shift);
        QFETCH(QStringList, entries);
        MainDialog dialog;
        dialog.show();
        DynamicComboBox *list = dialog.form()->comboBox_update_type;
        QSignalSpy aboutToShow(list, &DynamicComboBox::aboutToShowPopup);
        QVERIFY(aboutToShow.isValid());
        QCOMPARE(dialog.currentUpdateTypeIndex(), 0);
        for (int opening = 0; opening < 3; ++opening) {
            if (shift)
                QTest::keyPress(list, Qt::Key_Shift, Qt::ShiftModifier);
            list->showPopup();
            list->hidePopup();
            if (shift)
                QTest::keyRelease(list, Qt::Key_Shift, Qt::NoModifier);
        }
        QCOMPARE(aboutToShow.count(), 3);
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->itemText(i);
        QCOMPARE(texts, entries);
        if (shift) {
            // The separator cannot be chosen; the testing entry can.
            QVERIFY(!(list->model()->flags(list->model()->index(2, 0)) & Qt::ItemIsSelectable));
            list->setCurrentIndex(3);
            QCOMPARE(dialog.currentUpdateTypeIndex(), 3);
        }
    }

    void shiftAfterwardsStillAddsOnce()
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

    void busyAndIdle()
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
        QVERIFY(ui->label_progress_bar->isVisible());
        QVERIFY(ui->pushButton_ok->isEnabled());
        QVERIFY(ui->pushButton_cancel->isEnabled());
        QVERIFY(ui->comboBox_update_type->isEnabled());
    }

    void buttonsCallTheirCallbacks()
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

    void emptyCallbackThrows()
    {
        QPushButton button;
        tavik_static_functions::connect_clicked_to_callback(&button, std::function<void()>());
        QVERIFY_EXCEPTION_THROWN(button.click(), std::bad_function_call);
    }

    void messageModes_data()
    {
        QTest::addColumn<QStringList>("modes");
        QTest::addColumn<bool>("cancelShown");
        QTest::newRow("yes/no") << QStringList{"Check_Yes_No"} << true;
        QTest::newRow("info") << QStringList{"Info"} << false;
        QTest::newRow("warning") << QStringList{"Warning"} << false;
        QTest::newRow("info after yes/no") << QStringList{"Check_Yes_No", "Info"} << false;
        QTest::newRow("mode names are case-sensitive") << QStringList{"check_yes_no"} << false;
    }

    void messageModes()
    {
        QFETCH(QStringList, modes);
        QFETCH(bool, cancelShown);
        message_dialog dialog;
        Ui::message_dialog *ui = dialog.form();
        for (const QString &mode : modes)
            dialog.pub_set_message(mode, "Text for " + mode);
        dialog.show();
        QCOMPARE(ui->label_message->text(), "Text for " + modes.last());
        QCOMPARE(ui->pushButton_yes->text(), QString("OK"));
        QVERIFY(ui->pushButton_yes->isDefault());
        QCOMPARE(ui->label_message->alignment(), Qt::AlignCenter);
        QCOMPARE(ui->pushButton_no->isVisible(), cancelShown);
        if (cancelShown)
            QCOMPARE(ui->pushButton_no->text(), QString("Cancel"));
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
    }

    void messageAnswers_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        QTest::newRow("OK of a question") << "Check_Yes_No" << "yes" << true;
        QTest::newRow("Cancel of a question") << "Check_Yes_No" << "no" << false;
        QTest::newRow("Escape on a question") << "Check_Yes_No" << "escape" << false;
        QTest::newRow("closing a question") << "Check_Yes_No" << "close" << false;
        QTest::newRow("OK of information") << "Info" << "yes" << true;
        QTest::newRow("Escape on information") << "Info" << "escape" << true;
        QTest::newRow("closing a warning") << "Warning" << "close" << true;
    }

    void messageAnswers()
    {
        QFETCH(QString, mode);
        QFETCH(QString, how);
        QFETCH(bool, answer);
        message_dialog dialog;
        QSignalSpy answers(&dialog, &message_dialog::signal_yes_no_check);
        QVERIFY(answers.isValid());
        dialog.pub_set_message(mode, "Continue?");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (how == "yes")
            QTest::mouseClick(dialog.form()->pushButton_yes, Qt::LeftButton);
        else if (how == "no")
            QTest::mouseClick(dialog.form()->pushButton_no, Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.at(0).at(0).toBool(), answer);
        QVERIFY(!dialog.isVisible());
    }

    void busyDialog()
    {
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
        dialog.pub_hide_cancel_button(true);
        QVERIFY(!dialog.form()->pushButton_canel->isVisible());
        dialog.pub_hide_cancel_button(false);
        QVERIFY(dialog.form()->pushButton_canel->isVisible());
        QTest::mouseClick(dialog.form()->pushButton_canel, Qt::LeftButton);
        QCOMPARE(cancelled.count(), 1);
        dialog.close();
        QCOMPARE(closed.count(), 1);
        QCOMPARE(closed.at(0).at(0).toBool(), true);
    }

    void messageBoxes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("icon");
        QTest::newRow("critical") << 0 << int(QMessageBox::Critical);
        QTest::newRow("warning") << 1 << int(QMessageBox::Warning);
        QTest::newRow("information") << 2 << int(QMessageBox::Information);
    }

    void messageBoxes()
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
            tavik_static_functions::show_critical_message(&parent, "Text of the box", 4);
        else if (kind == 1)
            tavik_static_functions::show_warning_message(&parent, "Text of the box", 4);
        else
            tavik_static_functions::show_information_message(&parent, "Text of the box", 4);
        QVERIFY(seen);
        QCOMPARE(text, QString("Text of the box"));
        QCOMPARE(title, QString());
        QCOMPARE(shownIcon, icon);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(boxParent, &parent);
        // Placed at code 4: its top edge on the screen's middle line, left of the centre.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QCOMPARE(pos.y(), screen.height() / 2);
        QVERIFY(pos.x() < screen.width() / 2);
        QVERIFY(parent.findChildren<QMessageBox *>().isEmpty());
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
