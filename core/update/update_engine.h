#pragma once

// The update's steps, once for every front end: find the drive, obtain and
// check the image, confirm, back up the drive's data into custody, run the
// installer on the confirmed drive only, put the data back, and say how it
// ended. The engine owns the roles that do the work (drive tracking, the
// image, custody; the download and the installer's run are theirs to start)
// and what one run knows (RunState). It asks and reports through an
// update_flow::FrontEnd, never shows a window and never ends the process:
// the front end decides that from the result.

#include "core/custody/custody.h"
#include "core/disk/drive_eject.h"
#include "core/disk/drive_tracking.h"
#include "core/download/download_observer.h"
#include "core/image/image_source.h"
#include "core/image/private_image.h"
#include "core/install/installer_run.h"
#include "core/update/run_state.h"
#include "core/update/update_front_end.h"

#include <QString>

#include <functional>
#include <memory>

class MountedImage;

namespace update_flow {

struct Request
{
    bool offline = false;
    bool testingBuild = false;
    QString imagePath; // for an update from a file: the file, or empty to ask the front end
};

// Downloads the release of the channel and checks its digest, shown by the
// front end's download observer: the one download every front end uses.
DownloadOutcome downloadRelease(bool testingBuild, FrontEnd &front);

class Engine
{
public:
    explicit Engine(FrontEnd &frontEnd);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    Result run(const Request &request);
    // Puts a backup the updater kept (folder) back onto the drive named by
    // disk ("disk4"): the drive gate finds the drive, the operator confirms
    // it, the data goes back and is verified by content, and only then is the
    // backup let go.
    Result restoreKeptBackup(const QString &folder, const QString &disk);
    // Start-up: finishes the custody of earlier runs (their copies shown by
    // the front end); what the operator must be told, or an empty text.
    QString resumeEarlierRuns();
    // A run that cannot go on: the data put back when missing, the image at
    // mountPath (empty for none) ejected and its folder removed.
    void settleStoppedRun(const QString &mountPath);
    // Ejects the drive the last run confirmed, by the whole disk it has now,
    // once a fresh look says it is still that drive.
    drive_eject::Outcome ejectConfirmedDrive();
    // A station's runs each keep their backup in a dated folder of its own.
    void setKeptBackupGoesAside(bool aside) { custodian.setKeptBackupGoesAside(aside); }
    // Ends the watch of the confirmed drive (the updater is ending).
    void endWatch() { tracking.stopWatching(); }

    // The drive the operator confirmed for the controller's own operations
    // outside a run (its installer, its backup): what the last run knows of
    // the drive from now on.
    ConfirmedDrive confirmDrive(const drive_gate::FieldDrive &drive);
    // What the last run knew (an empty run before the first).
    const RunState &lastRun() const { return *state; }

    // The offline image's origin: the image is read once into a private copy
    // (its digest taken as it is read) and checked against the signed release
    // lists at hand; one that cannot be checked is used only when the
    // operator says so. Refusals are told. The private copy lives until the
    // run ends.
    struct Origin
    {
        bool accepted = false;
        bool copied = false;    // the private copy was made
        QString attach;         // the private copy, the only file to attach
        bool verified = false;
        QString signedRelease;  // what the signed list says of it, when verified
        QString releaseNotes;
    };
    Origin confirmImageOrigin(const QString &imagePath, bool testingChannel);

    // Runs an installer job once lastCheck, asked right before the process
    // starts, says yes; shown by the front end's installer observer. The end
    // is recorded in this run's custody before anything else happens.
    installer::Result runInstaller(const installer::Job &job, const installer::LastCheck &lastCheck);
    // The last check that the drive connected now is the confirmed one, by
    // identity, and has the whole disk disk ("disk4").
    [[nodiscard]] bool isConfirmedDriveNow(const ConfirmedDrive &drive, const QString &disk, QString *reason);

    // The roles, for the controller's operations of their names and for tests.
    DriveTracking &drives() { return tracking; }
    ImageSource &image() { return source; }
    Custody &custody() { return custodian; }

private:
    // Runs work as one run: a fresh RunState, this engine's front end told
    // of the copies, every log line tagged with the run; logs its result.
    Result inRun(const std::function<Result()> &work);
    // The update's run, phase by phase.
    Result steps(const Request &request);
    // The image downloaded, or picked and its origin confirmed.
    bool obtainImage(const Request &request, Result *ended);
    // The drive still the one found and the operator's yes to this image on
    // it; then the drive is the confirmed one.
    bool confirmUpdate(const drive_gate::FieldDrive &found, MountedImage &image, Result *ended);
    // The confirmed drive's data into custody, the drive still there after
    // (as *seen).
    bool backUp(MountedImage &image, drive_gate::FieldDrive *seen, Result *ended);
    // The installer on the confirmed drive, by the whole disk it had when
    // seen last, and the data put back.
    Result startInstaller(MountedImage &image, const drive_gate::FieldDrive &seen);
    // After the installer: ejects the image, puts the data back and says how
    // the update ended (updated only when the data is on the drive).
    Result settleAfterInstaller(const QString &mountPath, const installer::Result &installed);
    Result restoreSteps(const QString &folder, const QString &disk);
    // How the restore of the kept backup ended.
    static Result keptBackupRestored(const QString &backup, bool onDrive, const data_custody::Settlement &settled);
    // A run that cannot go on once the drive was found: the data is settled
    // and the image (none: null) ejected and its folder removed.
    Result stop(MountedImage *image, Result::Kind kind, const QString &summary);
    // Back to the start with the image (none: null) ejected.
    Result backToStart(MountedImage *image, const QString &summary);
    Result stopped(MountedImage *image);
    // stop() with what the operator reads last put before what it adds.
    Result stopTelling(const QString &text, MountedImage *image, Result::Kind kind, const QString &summary);
    // A run that ends once the backup was made: the image is ejected before
    // stop() settles the data, and text is put before what the settlement
    // adds.
    Result stopAfterBackup(MountedImage &image, const QString &text, const QString &summary);
    // The same for a run stopped on request, which is logged.
    Result stoppedAfterBackup(MountedImage &image);
    // The first step: the drive, looked for again as long as the operator
    // asks. False with *ended set when the run ends without one.
    bool findDrive(drive_gate::Verdict *found, Result *ended);
    // The drive the run confirmed, still connected now (as *now); false with
    // why not.
    bool confirmedDriveThere(const QString &when, bool physicalOnly, QString *reason,
                             drive_gate::FieldDrive *now = nullptr);
    // The release and notes the admitted release list gives for the image
    // just downloaded.
    static void signedReleaseOfDownload(bool testingBuild, ObtainedImage *image);
    // The data put back by this run's custody, the settlement kept in the run.
    bool putDataBack();
    // Removes the image mount folders and an empty backup folder.
    void removeTemporaries();

    FrontEnd &front;
    DriveTracking tracking;
    ImageSource source;
    Custody custodian;
    std::unique_ptr<RunState> state;
    // This run's private copy of an image picked by the operator; removed
    // when the run ends, after the image was ejected.
    private_image::Copy imageCopy;
};

} // namespace update_flow
