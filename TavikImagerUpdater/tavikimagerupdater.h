#pragma once

#include "TavikImagerUpdater/data_custody.h"
#include "TavikImagerUpdater/disk_queries.h"
#include "TavikImagerUpdater/source_image.h"
#include "TavikImagerUpdater/update_front_end.h"
#include "downloader/release_origin.h"

#include <QFrame>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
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
// update-type chooser, the message dialog and the busy dialog, and carries the
// update workflow and the disk, image and data operations.
class TavikImagerUpdater : public QFrame, public DiskQueries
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
    // Who asks, tells and shows progress for the update's steps: the window
    // unless another front end is set (not owned).
    update_flow::FrontEnd *frontEnd = nullptr;
    void setFrontEnd(update_flow::FrontEnd *other);
    // Who is told how the backup's and the restore's copies go (not owned):
    // set by the update's steps from their front end for the run, none
    // otherwise (the copies then only set the status line).
    update_flow::CopyObserver *copyObserver = nullptr;
    void ejectMountedImage(QString mountPath);
    // "/dev/disk4" -> "disk4"; empty for a node of another form.
    static QString destinationDiskName(const QString &driveNode);
    // What the operator confirms before the drive is backed up and erased:
    // the drive, the image, the release on the drive and the one to install.
    static QString confirmationText(const drive_gate::FieldDrive &drive, const QString &imagePath,
                                    const QString &releaseOnDrive, const QString &releaseInImage);
    // What the operator is told when the drive connected now is not the one
    // confirmed; backedUp when its data are already in the backup folder.
    static QString driveChangedText(const QString &reason, bool backedUp);
    // Ends a run that cannot go on (completion.cpp): puts the drive's data
    // back when it is missing, ejects and removes the image mount folder at
    // path (an empty path for none), cleans up and exits with status 32.
    [[noreturn]] void doExitWorkAndQuit(QString path);
    // What doExitWorkAndQuit does before it tells and exits: the data put
    // back when missing, the image at path ejected and its folder removed.
    void settleStoppedRun(const QString &path);
    // Ends the process with status. The chooser's drive look is stopped
    // first: a look still running on its worker while std::exit destroys the
    // program's statics (and Qt's) would use them after their end.
    [[noreturn]] void exitProcess(int status);

    // The drive's data in the home folder (data_backup.cpp, data_restore.cpp,
    // custody_members.cpp). The main volume always comes from the drive gate,
    // and the backup is held by its custody record from the copy until the
    // data is verified back on the drive.
    // Backs up into a fresh data folder (an earlier one is moved aside),
    // verifies the copy and records it; false with backupRefusal set otherwise.
    [[nodiscard]] bool backUpVoqData();
    bool isVoqDataPresent();
    // Settles this run's custody: puts the data back when the drive lacks it
    // (the release's files win), verifies it by content, removes the backup
    // only when every file is on the drive. True when the data is on the drive.
    bool restoreVoqData();
    void setVolumeIcon(QString volume, QString iconFile);
    static QString volumeIconFile();
    // Removes the image mount folders and the backup folder when it is empty.
    void deleteTempDirectory();

    // The backup folder as a safe place: the operator's own, mode 0700, not on
    // the field drive. False with the reason otherwise.
    bool prepareBackupFolder(const QString &backupFolder, QString *why);
    // An earlier backup with data in dataFolder moves to a dated folder beside
    // it, with its record; an empty one is removed.
    bool moveEarlierBackupAside(const QString &dataFolder, QString *why);
    // Writes this run's record at the phase; false when it could not be written.
    [[nodiscard]] bool recordCustodyPhase(data_custody::Phase phase);
    struct Settlement
    {
        data_custody::Action action = data_custody::Action::Keep;
        bool dataOnDrive = false; // every backed-up file is on the recorded drive (or was replaced)
        bool backupKept = false;
        bool tell = false;        // the operator must hear where the data is
        QString why;              // why the data is not on the drive
        QStringList replaced;     // backed-up files the release replaced
    };
    // Observes the record's drive, decides (data_custody::nextAction) and acts.
    Settlement settleCustody(data_custody::Record &record);
    // Start-up: finishes the custody of earlier runs; what the operator must
    // be told, or an empty text.
    QString resumeEarlierRuns();

    // This run's custody record, from the backup on.
    std::optional<data_custody::Record> custody;
    Settlement lastSettlement;
    QString custodyImagePath;
    QString backupRefusal; // why the last backup was refused

    // Source image (image_mount.cpp, image_validation.cpp).
    QString mountDmgImage(QString dmgPath);
    struct MountFolder
    {
        QString path;
        bool created = false; // false: the path exists nowhere
    };
    // A new folder "mode_root_<seconds>_<random>" in tmpFolder (which ends in
    // "/"), made by this call and open to its owner only.
    static MountFolder makePrivateMountFolder(const QString &tmpFolder);
    static bool containsModeImages(QString mountPath);
    bool isValidNewSourceDmg(QString mountPath);
    // The same check against another reference digest.
    bool isValidNewSourceDmg(const QString &mountPath, const QString &referenceDigest);
    // Whether a signed release list at hand names the image (image_validation.cpp).
    release_origin::Verdict checkImageOrigin(const QString &imagePath);
    // True when the image is verified, or the operator, told that its origin
    // cannot be checked, chose to use it all the same; logged either way.
    bool confirmImageOrigin(const QString &imagePath);
    // Ejects every attachment of this image file (by its path, as hdiutil
    // info lists it), as an interrupted earlier run may have left it.
    void ejectAttachedCopiesOfImage(const QString &imagePath);
    // The whole verdict on a mounted image: the mode images, or else the
    // installer script. A refused image has been explained to the operator.
    bool checkSourceImage(const QString &mountPath,
                          const QString &referenceDigest = source_image::installerReferenceDigest());

    // Installation (installer.cpp).
    void doImageRestore(QString workingDirectory, QString scriptName, QString destinationDisk);
    // After the installer (update_ending.cpp): ejects the image, puts the data
    // back, tells the outcome and ends the process (0 only on full success).
    [[noreturn]] void finishUpdate(const QString &mountPath);
    // The same without the telling and the end of the process.
    update_flow::Result settleAfterInstaller(const QString &mountPath);
    // doImageRestore with the shell given: "/bin/sh" there.
    void runInstaller(const QString &shell, const QString &workingDirectory, const QString &scriptName,
                      const QString &destinationDisk);
    static QString describeInstallerExitCode(int code);
    // Asked right before the installer process starts; false (with the
    // reason) keeps it from starting. Nothing slow runs between the two.
    std::function<bool(QString *reason)> installerStartGuard;
    // Whether the last runInstaller started the process, and why not.
    bool installerStarted = false;
    QString installerRefusal;
    struct InstallerOutcome
    {
        bool succeeded = false; // shown as information, else as a critical message
        QString message;
    };
    static InstallerOutcome installerOutcome(int exitCode, QProcess::ExitStatus exitStatus);
    // How the last installer ended; ended is false when it never started.
    struct InstallerResult
    {
        bool ended = false;
        int exitCode = -1;
        QProcess::ExitStatus exitStatus = QProcess::NormalExit;
        QString message;
        bool succeeded() const { return ended && exitStatus == QProcess::NormalExit && exitCode == 0; }
    };
    InstallerResult lastInstaller;

    MainDialog *chooser() const { return mainDialog; }
    message_dialog *messages() const { return messageDialog; }
    display_loading_progress_bar *busyDialog() const { return loadingProgressBar; }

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
    MainDialog *mainDialog = nullptr;
    message_dialog *messageDialog = nullptr;
    DriveWatcher *driveWatcher = nullptr;
    std::unique_ptr<WindowFrontEnd> windowFrontEnd;

public:
    QStringList mountedVolumePaths;
    QString voqDriveNode;
    QString offlineDmgPath;
    bool yesNoAnswer = false;
    bool yesNoAnswered = false;
    // A "no" ends the process at once, except where the workflow must clean
    // up first (the confirmation, with an image attached).
    bool exitOnNo = true;

private:
    display_loading_progress_bar *loadingProgressBar = nullptr;
};
