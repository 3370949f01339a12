#pragma once

#include "core/update/update_engine.h"

#include <QFrame>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace Ui {
class TavikImagerUpdater;
}
class MainDialog;
class message_dialog;
class display_loading_progress_bar;
class DriveWatcher;
class WindowFrontEnd;

// The updater's controller and the main window's only content. It owns the
// update-type chooser, the message dialog and the busy dialog, and the
// update's engine (core/update/update_engine.h) with its roles: the drive,
// the image, the data's custody; its members of those names hand the work to
// them.
class TavikImagerUpdater : public QFrame
{
    Q_OBJECT
public:
    explicit TavikImagerUpdater(QWidget *parent = nullptr);
    ~TavikImagerUpdater() override;

    // Update types: bit 0 offline, bit 1 testing build.
    enum UpdateTypeBits { OfflineUpdate = 1, TestingBuildUpdate = 2 };
    // The update type of a chooser list index; none for the separator or an
    // index the list does not have.
    static std::optional<int> updateTypeForIndex(int index);

    // The update in the window (workflow.cpp): the steps of update_engine.*
    // driven by the window's front end.
    void mainWorkerRoutine(int updateType);
    // Ends a run that cannot go on (completion.cpp): puts the drive's data
    // back when it is missing, ejects and removes the image mount folder at
    // path (an empty path for none), cleans up and ends the updater with
    // status 32 (see quit).
    void doExitWorkAndQuit(QString path);
    // Ends the updater with status, in order: no look at the drive starts
    // any more, the disk tools of a look under way are ended and the drive
    // watcher's worker is joined, the watch of the confirmed drive ends; then
    // the event loop returns status, and every destructor runs. The caller
    // returns to the event loop; nothing of the update runs after this.
    void quit(int status);

    // The update's work, without the window.
    update_flow::Engine &engine() { return *updateEngine; }
    // The window's front end, which the engine asks and tells through.
    WindowFrontEnd &windowFront() { return *windowFrontEnd; }

    // The engine's work under the controller's names.
    QStringList getMountedVolumePaths() { return queries().getMountedVolumePaths(); }
    QString getVoqDriveMountPath(QStringList paths) { return queries().getVoqDriveMountPath(paths); }
    QString getWholeDiskNodeOfFieldDrive() { return queries().getWholeDiskNodeOfFieldDrive(); }
    QString getMountPathOfTavikVoq() { return queries().getMountPathOfTavikVoq(); }
    bool isApfsContainer(QString device) { return queries().isApfsContainer(device); }
    QString getApfsPhysicalStoreOfDevice(QString device) { return queries().getApfsPhysicalStoreOfDevice(device); }
    QString getWholeDiskOfDevice(QString device) { return queries().getWholeDiskOfDevice(device); }
    // Backs up the drive the gate found last (the one the operator confirmed,
    // when one was).
    [[nodiscard]] bool backUpVoqData();
    bool isVoqDataPresent() { return updateEngine->custody().isVoqDataPresent(); }
    bool restoreVoqData() { return updateEngine->custody().restoreVoqData(); }
    void setVolumeIcon(QString volume, QString iconFile) { updateEngine->custody().setVolumeIcon(volume, iconFile); }
    void deleteTempDirectory() { updateEngine->custody().deleteTempDirectory(); }
    QString mountDmgImage(QString dmgPath) { return updateEngine->image().mountDmgImage(dmgPath); }
    void ejectMountedImage(QString mountPath) { updateEngine->image().ejectMountedImage(mountPath); }
    static bool containsModeImages(QString mountPath) { return ImageSource::containsModeImages(mountPath); }
    // The image's installer script against the released digest; a refusal is
    // told in a warning.
    bool isValidNewSourceDmg(QString mountPath);
    // Runs the installer only on the drive the operator confirmed, while it
    // is destinationDisk; shown in the installer window.
    void doImageRestore(QString workingDirectory, QString scriptName, QString destinationDisk);
    static QString describeInstallerExitCode(int code) { return installer::describeExitCode(code); }

    // The state under the controller's names: the drive's main volume name
    // form, the volumes mounted and the drive's whole-disk node when the last
    // run found it.
    QString voqVolumeName() { return queries().voqVolumeName; }
    QStringList mountedVolumePaths() const;
    QString voqDriveNode() const;

    MainDialog *chooser() const { return mainDialog; }
    message_dialog *messages() const { return messageDialog; }
    display_loading_progress_bar *busyDialog() const { return loadingProgressBar; }
    DriveWatcher *drives() const { return driveWatcher; }

public slots:
    void slotMessageBoxYesNoClicked(bool yes_no_clicked);

private:
    friend class WindowFrontEnd;
    // Shows the message dialog and returns when the operator has answered.
    void showMessageAndWait(const QString &mode, const QString &text);
    // The image the operator picks, or empty when none was picked.
    QString chooseOfflineImage();

    void onOkClicked();
    void onCancelClicked();
    void onManualClicked();

    DiskQueries &queries() { return updateEngine->drives().queries(); }

    Ui::TavikImagerUpdater *ui;
    MainDialog *mainDialog = nullptr;
    message_dialog *messageDialog = nullptr;
    DriveWatcher *driveWatcher = nullptr;
    std::unique_ptr<WindowFrontEnd> windowFrontEnd;
    std::unique_ptr<update_flow::Engine> updateEngine;

public:
    QString offlineDmgPath;
    bool yesNoAnswer = false;
    bool yesNoAnswered = false;

private:
    display_loading_progress_bar *loadingProgressBar = nullptr;
};
