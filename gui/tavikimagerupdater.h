#pragma once

#include "core/update/update_session.h"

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
// update-type chooser, the message dialog and the busy dialog, and the update
// session (core/update/update_session.h) that carries the drive, the image,
// the data's custody and the installer; its members of those names hand the
// work to the session.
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

    // The update's state and work, without the window.
    UpdateSession &session() { return updateSession; }
    // The window's front end, which the session asks and tells through.
    WindowFrontEnd &windowFront() { return *windowFrontEnd; }

    // The session's work under the controller's names.
    QStringList getMountedVolumePaths() { return updateSession.getMountedVolumePaths(); }
    QString getVoqDriveMountPath(QStringList paths) { return updateSession.getVoqDriveMountPath(paths); }
    QString getWholeDiskNodeOfFieldDrive() { return updateSession.getWholeDiskNodeOfFieldDrive(); }
    QString getMountPathOfTavikVoq() { return updateSession.getMountPathOfTavikVoq(); }
    bool isApfsContainer(QString device) { return updateSession.isApfsContainer(device); }
    QString getApfsPhysicalStoreOfDevice(QString device) { return updateSession.getApfsPhysicalStoreOfDevice(device); }
    QString getWholeDiskOfDevice(QString device) { return updateSession.getWholeDiskOfDevice(device); }
    [[nodiscard]] bool backUpVoqData() { return updateSession.backUpVoqData(); }
    bool isVoqDataPresent() { return updateSession.isVoqDataPresent(); }
    bool restoreVoqData() { return updateSession.restoreVoqData(); }
    void setVolumeIcon(QString volume, QString iconFile) { updateSession.setVolumeIcon(volume, iconFile); }
    void deleteTempDirectory() { updateSession.deleteTempDirectory(); }
    QString mountDmgImage(QString dmgPath) { return updateSession.mountDmgImage(dmgPath); }
    void ejectMountedImage(QString mountPath) { updateSession.ejectMountedImage(mountPath); }
    static bool containsModeImages(QString mountPath) { return UpdateSession::containsModeImages(mountPath); }
    bool isValidNewSourceDmg(QString mountPath) { return updateSession.isValidNewSourceDmg(mountPath); }
    // Runs only on the drive the operator confirmed, while it is destinationDisk.
    void doImageRestore(QString workingDirectory, QString scriptName, QString destinationDisk)
    {
        updateSession.doImageRestore(workingDirectory, scriptName, destinationDisk,
                                     [this, destinationDisk](QString *reason) {
                                         return updateSession.isConfirmedDriveNow(destinationDisk, reason);
                                     });
    }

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

    Ui::TavikImagerUpdater *ui;
    UpdateSession updateSession;
    MainDialog *mainDialog = nullptr;
    message_dialog *messageDialog = nullptr;
    DriveWatcher *driveWatcher = nullptr;
    std::unique_ptr<WindowFrontEnd> windowFrontEnd;

public:
    // The session's state under the controller's names.
    QStringList &mountedVolumePaths;
    QString &voqDriveNode;
    QString &voqVolumeName;
    QString offlineDmgPath;
    bool yesNoAnswer = false;
    bool yesNoAnswered = false;

private:
    display_loading_progress_bar *loadingProgressBar = nullptr;
};
