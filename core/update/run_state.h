#pragma once

// What one run of the update knows, as one value the engine owns: each part
// is what a role returned, set once and read-only after. Where the run's
// backup is stays the custody's to say (a kept backup may move to a folder
// of its own as it settles): Custody::record(). Front ends and the
// command line's result read it; only the engine sets it.

#include "core/custody/custody.h"
#include "core/disk/confirmed_drive.h"
#include "core/disk/drive_gate.h"
#include "core/install/installer_observer.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace update_flow {

// A part of a run's knowledge: none until it is set, then fixed.
template <typename T>
class Part
{
public:
    bool known() const { return value.has_value(); }
    const T &operator*() const { return *value; }
    const T *operator->() const { return &*value; }

private:
    friend class RunState;
    // False (and nothing changes) when the part was set already.
    bool set(T part)
    {
        if (value)
            return false;
        value = std::move(part);
        return true;
    }
    std::optional<T> value;
};

// The image a run installs.
struct ObtainedImage
{
    QString imagePath;  // the image as the operator or the download gave it
    QString attachPath; // the file attached: the private copy or the sealed download
    bool verified = false; // a signed release list names its digest
    QString signedRelease; // the release the signed list names for it, when verified
    QString releaseNotes;
};

// The releases as the confirmation showed them.
struct Releases
{
    QString onDrive;  // the release the drive carried when the operator confirmed
    QString inImage;  // the one the image brings: after the installer the drive must carry it
};

class RunState
{
public:
    // tag: the run's name in the log and in its custody record.
    explicit RunState(const QString &tag = QString())
        : runTag(tag)
    {
    }

    const QString &tag() const { return runTag; }
    const Part<drive_gate::Verdict> &found() const { return foundDrive; }
    // The volumes mounted when the drive was found.
    const Part<QStringList> &mountedVolumes() const { return volumes; }
    const Part<ObtainedImage> &image() const { return obtained; }
    const Part<Releases> &releases() const { return seen; }
    const Part<ConfirmedDrive> &confirmed() const { return confirmation; }
    const Part<installer::Result> &installer() const { return installerRun; }
    // The confirmed drive as the installer left it (new volumes, same disk).
    const Part<ConfirmedDrive> &driveAfterInstaller() const { return rewritten; }
    const Part<data_custody::Settlement> &settlement() const { return settled; }
    // The release on the confirmed drive, read back at the end.
    const Part<QString> &releaseNow() const { return readBack; }

    // The drive the run knows last: after the installer, the rewritten one.
    const ConfirmedDrive *latestDrive() const
    {
        return rewritten.known() ? &*rewritten : confirmation.known() ? &*confirmation : nullptr;
    }

    bool setFound(const drive_gate::Verdict &v) { return foundDrive.set(v); }
    bool setMountedVolumes(const QStringList &v) { return volumes.set(v); }
    bool setImage(const ObtainedImage &v) { return obtained.set(v); }
    bool setReleases(const Releases &v) { return seen.set(v); }
    bool setConfirmed(const ConfirmedDrive &v) { return confirmation.set(v); }
    bool setInstaller(const installer::Result &v) { return installerRun.set(v); }
    bool setDriveAfterInstaller(const ConfirmedDrive &v) { return rewritten.set(v); }
    bool setSettlement(const data_custody::Settlement &v) { return settled.set(v); }
    bool setReleaseNow(const QString &v) { return readBack.set(v); }

private:
    QString runTag;
    Part<drive_gate::Verdict> foundDrive;
    Part<QStringList> volumes;
    Part<ObtainedImage> obtained;
    Part<Releases> seen;
    Part<ConfirmedDrive> confirmation;
    Part<installer::Result> installerRun;
    Part<ConfirmedDrive> rewritten;
    Part<data_custody::Settlement> settled;
    Part<QString> readBack;
};

} // namespace update_flow
