#pragma once

// The update's steps, once for every front end: find the drive, obtain and
// check the image, confirm, back up the drive's data into custody, run the
// installer on the confirmed drive only, put the data back, and say how it
// ended. It asks and reports through an update_flow::FrontEnd, never shows a
// window and never ends the process: the front end decides that from the result.

#include "core/disk/drive_gate.h"
#include "core/update/update_front_end.h"

#include <QString>

#include <functional>

class MountedImage;
class UpdateSession;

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

// "Install the older release 3.9.0 over 4.2.0?" and what a no does.
QString olderReleaseText(const QString &older, const QString &onDrive);

class Engine
{
public:
    // The engine drives the session for its runs; the session's front end and
    // copy observer are the engine's for the length of each run.
    Engine(UpdateSession &session, FrontEnd &frontEnd);
    Result run(const Request &request);
    // Puts a backup the updater kept (folder) back onto the drive named by
    // disk ("disk4"): the drive gate finds the drive, the operator confirms
    // it, the data goes back and is verified by content, and only then is the
    // backup let go.
    Result restoreKeptBackup(const QString &folder, const QString &disk);

private:
    // Runs work with the session lent this engine's front end, and logs its result.
    Result inRun(const std::function<Result()> &work);
    // The update's run, phase by phase; a phase that ends the run says how in
    // *ended and returns false.
    Result steps(const Request &request);
    // The image downloaded, or picked and its origin confirmed: imagePath is
    // the image, attachPath the file to attach.
    bool obtainImage(const Request &request, QString *imagePath, QString *attachPath, Result *ended);
    // The drive still the one found (found) and the operator's yes to this
    // image on it; then the drive is the confirmed one.
    bool confirmUpdate(const drive_gate::FieldDrive &found, MountedImage &image, const QString &imagePath,
                       Result *ended);
    // The confirmed drive's data into custody, the drive still there after.
    bool backUp(MountedImage &image, Result *ended);
    // The installer on the confirmed drive, and the data put back.
    Result startInstaller(MountedImage &image);
    Result restoreSteps(const QString &folder, const QString &disk);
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
    // The release and notes the admitted release list gives for the image
    // just downloaded, into the session.
    void takeSignedRelease(bool testingBuild);

    UpdateSession &session;
    FrontEnd &front;
};

} // namespace update_flow
