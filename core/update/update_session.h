#pragma once

// One update's state and the operations on it, without any window: the drive
// found and confirmed (DiskQueries), the image, the custody of the drive's
// data, the installer's run and how the run settles. The update's steps
// (update_engine.*) drive it; the window's controller and the command line
// each own one. It asks and tells only through the front end it is given.

#include "core/custody/data_custody.h"
#include "core/disk/disk_queries.h"
#include "core/disk/drive_eject.h"
#include "core/download/release_origin.h"
#include "core/image/private_image.h"
#include "core/image/source_image.h"
#include "core/install/installer_run.h"
#include "core/update/update_front_end.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class UpdateSession : public DiskQueries
{
public:
    UpdateSession();
    ~UpdateSession() override;

    // Who asks, tells and runs the installer for this session (not owned);
    // none: questions are answered no, messages go to the log only.
    update_flow::FrontEnd *frontEnd = nullptr;
    // Who is told how the backup's and the restore's copies go (not owned):
    // set by the update's steps from their front end for the run.
    update_flow::CopyObserver *copyObserver = nullptr;

    // "/dev/disk4" -> "disk4"; empty for a node of another form.
    static QString destinationDiskName(const QString &driveNode);
    // What the operator confirms before the drive is backed up and erased:
    // the drive, the image, the release on the drive and the one to install,
    // and what is new in it (the signed notes, shortened) when it says.
    static QString confirmationText(const drive_gate::FieldDrive &drive, const QString &imagePath,
                                    const QString &releaseOnDrive, const QString &releaseInImage,
                                    const QString &releaseNotes = QString());
    // What the operator is told when the drive connected now is not the one
    // confirmed; backedUp when its data are already in the backup folder.
    static QString driveChangedText(const QString &reason, bool backedUp);

    // --- The drive's data in the home folder ----------------------------
    // The main volume always comes from the drive gate, and the backup is
    // held by its custody record from the copy until the data is verified
    // back on the drive.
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
    // it, with its record; an empty one is removed. A record that cannot be
    // used (unreadable, or naming another folder) moves with the data, as it
    // is, under data_custody::unusableRecordPathOf; such a record with no
    // data folder beside it stops the backup (false, why set).
    bool moveEarlierBackupAside(const QString &dataFolder, QString *why);
    // An update station sets this: a backup its run keeps moves to a dated
    // folder of its own, with its record, as its custody settles, so that
    // every text of the run names the place it stays in (the next drive's
    // run would otherwise move it from "VOQ").
    bool keptBackupGoesAside = false;
    // Moves this run's kept backup from the data folder to a dated folder
    // beside it, with its record; custody then names the new place. True when
    // it is there (or already was in a folder of its own); false with why.
    bool placeKeptBackupAside(QString *why);
    // Writes this run's record at the phase; false when it could not be written.
    [[nodiscard]] bool recordCustodyPhase(data_custody::Phase phase);
    struct Settlement
    {
        data_custody::Action action = data_custody::Action::Keep;
        bool dataOnDrive = false; // every backed-up file is on the recorded drive (or was replaced)
        bool backupKept = false;
        bool tell = false;        // the operator must hear where the data is
        bool refused = false;     // the record names a folder that is not taken: nothing was done
        QString why;              // why the data is not on the drive (or the record was refused)
        QStringList replaced;     // backed-up files the release replaced
        bool driveConnected = false; // the recorded drive is connected, its main volume mounted
        QString releaseNow;       // the release it carries, read back, when connected
        bool putBack = false;     // this settlement copied the data back onto the drive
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
    // This run's private copy of an image picked by the operator.
    private_image::Copy imageCopy;

    // --- The source image -----------------------------------------------
    QString mountDmgImage(QString dmgPath);
    void ejectMountedImage(QString mountPath);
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
    // Whether a signed release list at hand (beside the image, or the one of
    // the last online update), fresh for the channel asked, names the digest;
    // a list that verifies it is recorded as the newest used.
    release_origin::Verdict checkImageOrigin(const QString &imagePath, const QString &digest);
    // The channel asked: the testing builds' or the stable releases'.
    bool testingChannel = false;
    // The signed list's release and notes of the image verified (empty when
    // none verified it).
    QString signedRelease;
    QString releaseNotes;
    // Reads the image once into a private copy in the download cache, hashing
    // what it reads (private_image::take), while the front end shows how far
    // it is; a stop the front end is asked for ends it.
    private_image::Copy copyImage(const QString &imagePath);
    // Reads the image into this run's private copy and checks its digest.
    // True when the image is verified, or the operator, told that its origin
    // cannot be checked, chose to use it all the same; logged either way.
    // *attach is then the private copy, the only file to attach. An image
    // that cannot be copied is refused, and the operator told why.
    bool confirmImageOrigin(const QString &imagePath, QString *attach);
    // Removes this run's private copy of the image, if any.
    void dropImageCopy();
    // Told on the copying thread once the image is open for its copy, before
    // a byte of it is read.
    std::function<void()> imageOpened;
    // The downloaded image as it is about to be attached (see
    // private_image::sealDownloaded): empty when it may be, else why not.
    QString sealDownloadedImage(const QString &imagePath);
    // The question asked then: what the image could do, how to make it
    // checkable, and why it cannot be checked now.
    static QString unverifiedImageText(const QString &imagePath, const QString &reason);
    // Ejects every attachment of this image file (by its path, as hdiutil
    // info lists it), as an interrupted earlier run may have left it.
    void ejectAttachedCopiesOfImage(const QString &imagePath);
    // The whole verdict on a mounted image: the mode images, or else the
    // installer script. A refused image has been explained to the operator.
    bool checkSourceImage(const QString &mountPath,
                          const QString &referenceDigest = source_image::installerReferenceDigest());

    // --- The installer --------------------------------------------------
    // Runs the image's installer script on destinationDisk ("disk4") once
    // lastCheck, asked right before the process starts, says yes; what it
    // prints is shown by the front end's installer observer. The end is
    // recorded in this run's custody before anything else happens.
    installer::Result doImageRestore(const QString &workingDirectory, const QString &scriptName,
                                     const QString &destinationDisk, const installer::LastCheck &lastCheck);
    installer::Result runInstaller(const installer::Job &job, const installer::LastCheck &lastCheck);
    // Whether the drive connected now is the one the operator confirmed, by
    // identity, and has the whole disk disk ("disk4"); false with why not.
    [[nodiscard]] bool isConfirmedDriveNow(const QString &disk, QString *reason);
    static QString describeInstallerExitCode(int code);

    // --- How a run settles ----------------------------------------------
    // The release the image brings, as the confirmation showed it: after an
    // installer that succeeded, the drive must carry it.
    QString expectedRelease;
    // The release the drive carried when the operator confirmed.
    QString releaseBefore;
    // After the installer: ejects the image, puts the data back and says how
    // the update ended (updated only when the data is on the drive).
    update_flow::Result settleAfterInstaller(const QString &mountPath, const installer::Result &installer);
    // A run that cannot go on: the data put back when missing, the image at
    // path (empty for none) ejected and its folder removed.
    void settleStoppedRun(const QString &path);

    // Ejects the drive the operator confirmed, by its whole disk, once a
    // fresh look says the drive connected is still that one; then looks again
    // to say whether it is gone. Logged; the outcome says what to tell.
    drive_eject::Outcome ejectConfirmedDrive();

    // The volumes the last look found, and the drive's whole-disk node.
    QStringList mountedVolumePaths;
    QString voqDriveNode;

private:
    // The short line a status line shows while a copy runs; an empty text
    // gives the line back to the step's own status.
    void statusLine(const QString &text);
};
