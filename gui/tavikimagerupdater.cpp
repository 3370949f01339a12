#include "core/base/progress_text.h"
#include "gui/window_helpers.h"
#include "gui/tavikimagerupdater.h"
#include "ui_tavikimagerupdater.h"

#include "gui/window_front_end.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "gui/drive_watcher.h"
#include "core/base/window_titles.h"
#include "platform/buildconfig.h"
#include "platform/bundleinfo.h"
#include "platform/hostpaths.h"
#include "gui/display_loading_progress_bar.h"
#include "gui/maindialog.h"
#include "gui/message_dialog.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QUrl>

#include <QCoreApplication>
#include <QTimer>

TavikImagerUpdater::TavikImagerUpdater(QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::TavikImagerUpdater)
{
    ui->setupUi(this);
    windowFrontEnd = std::make_unique<WindowFrontEnd>(this);
    updateEngine = std::make_unique<update_flow::Engine>(*windowFrontEnd);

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
    tavik_log::debug_normal(QStringLiteral("The operator chose \"%1\" and pressed OK")
                                             .arg(mainDialog->currentUpdateTypeText()),
                                         QStringLiteral("TavikImagerUpdater"));
    if (updateType)
        mainWorkerRoutine(*updateType);
}

void TavikImagerUpdater::onCancelClicked()
{
    tavik_log::debug_normal(QStringLiteral("The operator pressed Cancel at the chooser; the updater ends"),
                                         QStringLiteral("TavikImagerUpdater"));
    quit(0);
}

void TavikImagerUpdater::quit(int status)
{
    tavik_log::debug_normal(QStringLiteral("The updater ends with status %1").arg(status),
                                         QStringLiteral("TavikImagerUpdater"));
    mainDialog->setEnabled(false);
    // A look at the drive may be under way on the watcher's worker, its disk
    // tools slow or hanging: they are ended, and no other starts.
    driveWatcher->setPaused(true);
    tavik_command_runner::end_looks(true);
    driveWatcher->stop();
    updateEngine->endWatch();
    // Every event loop returns, the outermost with status; whatever waits in
    // a nested one unwinds through its own code.
    QTimer::singleShot(0, qApp, [status] { QCoreApplication::exit(status); });
}

bool TavikImagerUpdater::backUpVoqData()
{
    const update_flow::RunState &run = updateEngine->lastRun();
    const ConfirmedDrive confirmed = run.latestDrive() ? *run.latestDrive() : ConfirmedDrive();
    const QString mainVolume = confirmed.isValid() ? confirmed.drive().mainVolume
                                                   : queries().getVoqDriveMountPath(queries().getMountedVolumePaths());
    return updateEngine->custody().backUp(confirmed, mainVolume, QString());
}

bool TavikImagerUpdater::isValidNewSourceDmg(QString mountPath)
{
    QString refusal;
    if (ImageSource::isValidNewSourceDmg(mountPath, source_image::installerReferenceDigest(), &refusal))
        return true;
    windowFrontEnd->tell(update_flow::Result::Notice::Warning, refusal);
    return false;
}

void TavikImagerUpdater::doImageRestore(QString workingDirectory, QString scriptName, QString destinationDisk)
{
    const update_flow::RunState &run = updateEngine->lastRun();
    const ConfirmedDrive confirmed = run.latestDrive() ? *run.latestDrive() : ConfirmedDrive();
    updateEngine->runInstaller(
        installer::scriptJob(host_paths::tool(mac_tools::Tool::Shell), workingDirectory, scriptName, destinationDisk),
        [this, confirmed, destinationDisk](QString *reason) {
            return updateEngine->isConfirmedDriveNow(confirmed, destinationDisk, reason);
        });
}

QStringList TavikImagerUpdater::mountedVolumePaths() const
{
    const update_flow::Part<QStringList> &volumes = updateEngine->lastRun().mountedVolumes();
    return volumes.known() ? *volumes : QStringList();
}

QString TavikImagerUpdater::voqDriveNode() const
{
    const update_flow::Part<drive_gate::Verdict> &found = updateEngine->lastRun().found();
    return found.known() ? found->drive.node : QString();
}

void TavikImagerUpdater::onManualClicked()
{
    QDesktopServices::openUrl(QUrl(build_config::manualPageAddress(), QUrl::TolerantMode));
}

void TavikImagerUpdater::slotMessageBoxYesNoClicked(bool yes_no_clicked)
{
    yesNoAnswer = yes_no_clicked;
    yesNoAnswered = true;
}

