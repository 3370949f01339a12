#include "gui/window_helpers.h"
#include "gui/maindialog.h"
#include "ui_maindialog.h"

#include "core/base/tavik_cleanup.h"

#include <QGuiApplication>

MainDialog::MainDialog(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::MainDialog)
{
    ui->setupUi(this);
    ui->comboBox_update_type->insertItem(ui->comboBox_update_type->count(),
                                         QStringLiteral("Online Update (requires an internet connection)"));
    ui->comboBox_update_type->insertItem(ui->comboBox_update_type->count(),
                                         QStringLiteral("Offline Update (requires an already downloaded DMG file)"));
    ui->comboBox_update_type->setCurrentIndex(0);
    testingBuildEntryAdded = false;
    connect(ui->comboBox_update_type, &DynamicComboBox::aboutToShowPopup, ui->comboBox_update_type,
            [this] { addTestingBuildEntryIfShiftHeld(); }, Qt::DirectConnection);
    // The steps above the list follow the update type chosen.
    connect(ui->comboBox_update_type, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { ui->textEdit_description->setHtml(instructionsFor(index)); });
    ui->textEdit_description->setHtml(instructionsFor(ui->comboBox_update_type->currentIndex()));
}

QString MainDialog::instructionsFor(int index)
{
    QString source;
    switch (index) {
    case 1:
        source = QStringLiteral("Select 'TAVIK Imager' dmg as source: after OK, pick the release image you "
                                "downloaded. With the release's downloads.json and downloads.json.sig beside it, "
                                "the updater can check that it is a TAVIK release.");
        break;
    case 3:
        source = QStringLiteral("Connect the Mac to the internet: the updater downloads the testing build and checks "
                                "it. A testing build is for trials, not for drives going into the field.");
        break;
    default:
        source = QStringLiteral("Connect the Mac to the internet: the updater downloads the current release and checks "
                                "it.");
        break;
    }
    const QStringList steps{
        QStringLiteral("Login to your Mac with an Admin account."),
        QStringLiteral("Provide 'Full Disk Access' to 'TAVIK Imager Updater' application."),
        source,
        QStringLiteral("Connect the TAVIK drive, then click 'OK'."),
        QStringLiteral("When prompted, authorize the install with your login password."),
    };
    QString html = QStringLiteral("<html><body>");
    for (int i = 0; i < steps.size(); ++i)
        html += QStringLiteral("<p style=\"margin:0\">%1. %2</p>").arg(i + 1).arg(steps.at(i).toHtmlEscaped());
    html += QStringLiteral("<p style=\"margin-top:6px; margin-bottom:0\">The updater backs up the drive's data into "
                           "%1 before it erases the drive, and puts it back afterwards: you need not back it up "
                           "yourself. Keep the drive plugged in until the updater says it is safe to unplug.</p>")
                .arg(tavik_cleanup::backup_folder_path().toHtmlEscaped());
    html += QStringLiteral("<p style=\"margin-top:6px; margin-bottom:0\">Note : Run this application on the latest "
                           "version of macOS.</p></body></html>");
    return html;
}

MainDialog::~MainDialog()
{
    delete ui;
}

void MainDialog::addTestingBuildEntryIfShiftHeld()
{
    if (testingBuildEntryAdded)
        return;
    if (!QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier))
        return;
    DynamicComboBox *list = ui->comboBox_update_type;
    list->insertSeparator(list->count());
    list->insertItem(list->count(),
                     QStringLiteral("Online \"Testing Build\" Update (requires an internet connection)"));
    testingBuildEntryAdded = true;
}

void MainDialog::connectOkButton(std::function<void()> callback)
{
    window_helpers::connect_clicked_to_callback(ui->pushButton_ok, std::move(callback));
}

void MainDialog::connectCancelButton(std::function<void()> callback)
{
    window_helpers::connect_clicked_to_callback(ui->pushButton_cancel, std::move(callback));
}

void MainDialog::connectManualButton(std::function<void()> callback)
{
    window_helpers::connect_clicked_to_callback(ui->pushButton_manual, std::move(callback));
}

void MainDialog::setBusyStatus(QString text)
{
    ui->label_progress_bar->setText(text);
    ui->label_progress_bar->show();
    ui->pushButton_ok->setEnabled(false);
    ui->pushButton_cancel->setEnabled(false);
    ui->comboBox_update_type->setEnabled(false);
    setBusy(true);
}

void MainDialog::setIdleStatus(QString text)
{
    ui->label_progress_bar->setText(text);
    ui->pushButton_ok->setEnabled(true);
    ui->pushButton_cancel->setEnabled(true);
    ui->comboBox_update_type->setEnabled(true);
    setBusy(false);
}

void MainDialog::setBusy(bool value)
{
    if (busy == value)
        return;
    busy = value;
    emit signal_busy_changed(busy);
}

void MainDialog::setDriveStatus(const QString &text, bool usable)
{
    ui->label_drive->setText(text);
    ui->label_drive->setToolTip(text);
    // A usable drive reads as ordinary text; anything else stands out.
    ui->label_drive->setStyleSheet(usable ? QString() : QStringLiteral("color: #b00000;"));
}

void MainDialog::setStatusText(QString text)
{
    ui->label_progress_bar->setText(text);
}

int MainDialog::currentUpdateTypeIndex()
{
    return ui->comboBox_update_type->currentIndex();
}

QString MainDialog::statusText() const
{
    return ui->label_progress_bar->text();
}

QString MainDialog::currentUpdateTypeText() const
{
    return ui->comboBox_update_type->currentText();
}
