#include "core/base/progress_text.h"
#include "gui/window_helpers.h"
#include "gui/tavikimagerupdater.h"
#include "ui_tavikimagerupdater.h"

#include "gui/window_front_end.h"
#include "core/base/tavik_static_functions.h"
#include "gui/drive_watcher.h"
#include "core/base/window_titles.h"
#include "platform/buildconfig.h"
#include "platform/bundleinfo.h"
#include "gui/display_loading_progress_bar.h"
#include "gui/maindialog.h"
#include "gui/message_dialog.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

TavikImagerUpdater::TavikImagerUpdater(QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::TavikImagerUpdater)
    , mountedVolumePaths(updateSession.mountedVolumePaths)
    , voqDriveNode(updateSession.voqDriveNode)
    , voqVolumeName(updateSession.voqVolumeName)
{
    ui->setupUi(this);
    windowFrontEnd = std::make_unique<WindowFrontEnd>(this);
    updateSession.frontEnd = windowFrontEnd.get();

    loadingProgressBar = new display_loading_progress_bar(this);
    loadingProgressBar->pub_hide_cancel_button(true);
    loadingProgressBar->pub_set_label_text(QStringLiteral("Loading ") + get_bundle_name() + QStringLiteral("..."));
    loadingProgressBar->pub_set_busy();
    loadingProgressBar->show();

    setWindowTitle(window_titles::mainWindow());

    mainDialog = new MainDialog(this);
    mainDialog->setWindowTitle(window_titles::title(window_titles::kChooseUpdate));
    mainDialog->connectOkButton([this] { onOkClicked(); });
    mainDialog->connectCancelButton([this] { onCancelClicked(); });
    mainDialog->connectManualButton([this] { onManualClicked(); });

    // The chooser's drive line, kept current while the operator decides and
    // left alone while an update runs.
    driveWatcher = new DriveWatcher(this);
    connect(driveWatcher, &DriveWatcher::signal_drive_status, mainDialog, &MainDialog::setDriveStatus);
    connect(mainDialog, &MainDialog::signal_busy_changed, driveWatcher, &DriveWatcher::setPaused);
    driveWatcher->startWhenShown(mainDialog);

    messageDialog = new message_dialog(this);
    messageDialog->setWindowTitle(window_titles::title(""));
    connect(messageDialog, &message_dialog::signal_yes_no_check, this,
            &TavikImagerUpdater::slotMessageBoxYesNoClicked);

    yesNoAnswer = false;
    yesNoAnswered = false;

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(mainDialog);
    setFixedWidth(mainDialog->width() + 10);
    setFixedHeight(mainDialog->height() + 10);

    loadingProgressBar->hide();
    window_helpers::set_window_position(this, 1);
}

TavikImagerUpdater::~TavikImagerUpdater()
{
    delete ui;
}

std::optional<int> TavikImagerUpdater::updateTypeForIndex(int index)
{
    switch (index) {
    case 0: return 0;
    case 1: return int(OfflineUpdate);
    case 3: return int(TestingBuildUpdate);
    default: return std::nullopt;
    }
}

void TavikImagerUpdater::onOkClicked()
{
    mainDialog->setBusyStatus(QLatin1String(progress_text::kPleaseWait));
    const std::optional<int> updateType = updateTypeForIndex(mainDialog->currentUpdateTypeIndex());
    tavik_static_functions::debug_normal(QStringLiteral("The operator chose \"%1\" and pressed OK")
                                             .arg(mainDialog->currentUpdateTypeText()),
                                         QStringLiteral("TavikImagerUpdater"));
    if (updateType)
        mainWorkerRoutine(*updateType);
}

void TavikImagerUpdater::onCancelClicked()
{
    tavik_static_functions::debug_normal(QStringLiteral("The operator pressed Cancel at the chooser; the updater ends"),
                                         QStringLiteral("TavikImagerUpdater"));
    exitProcess(0);
}

void TavikImagerUpdater::exitProcess(int status)
{
    // No look at the drive starts any more; one under way is not waited for
    // (its disk tools may take seconds on a loaded Mac): the process ends
    // without destroying the program's statics, which that look still uses.
    // Everything worth keeping is written already: each log line is written
    // through at once, and the session's watch of the drive ends here.
    driveWatcher->setPaused(true);
    updateSession.stopWatchingConfirmedDrive();
    std::fflush(nullptr);
    ::_exit(status);
}

void TavikImagerUpdater::onManualClicked()
{
    QDesktopServices::openUrl(QUrl(build_config::manualPageAddress(), QUrl::TolerantMode));
}

void TavikImagerUpdater::slotMessageBoxYesNoClicked(bool yes_no_clicked)
{
    yesNoAnswer = yes_no_clicked;
    yesNoAnswered = true;
    if (!yes_no_clicked && exitOnNo)
        exitProcess(0);
}

