#pragma once

// Which drive is the field drive, and whether it is still the one the
// operator confirmed: looks at the disks through the drive gate, confirms a
// drive (a ConfirmedDrive value, and a watch of its whole disk that vouches
// for a drive without a readable serial number), and compares the drive
// connected now with a confirmed one by identity. One run's drive, for as
// long as the run holds it.

#include "core/disk/confirmed_drive.h"
#include "core/disk/disk_queries.h"
#include "core/disk/drive_eject.h"
#include "core/disk/drive_gate.h"

#include <QString>
#include <QStringList>

#include <memory>

class DiskContinuity;

class DriveTracking
{
public:
    DriveTracking();
    ~DriveTracking();
    DriveTracking(const DriveTracking &) = delete;
    DriveTracking &operator=(const DriveTracking &) = delete;

    // A fresh verdict of the drive gate on what is connected now.
    drive_gate::Verdict look();

    // The drive the operator saw is the confirmed one from now on. The first
    // confirmation starts the watch of its whole disk, which runs to the end:
    // a later one (the drive's new volumes after the installer) does not
    // forget that the drive left in between.
    ConfirmedDrive confirm(const drive_gate::FieldDrive &drive);

    // The drive connected now compared with a confirmed one.
    struct Presence
    {
        bool same = false;
        QString reason;          // why not, naming both drives as a person knows them
        drive_gate::FieldDrive now; // the drive connected now, when it is the same
    };
    // A fresh look compared with drive by identity (the whole disk's alone
    // when physicalOnly: after the installer the volumes are new). A drive
    // whose serial number cannot be read matches physically only while it
    // has been watched without a break since it was first confirmed. Logged
    // with when.
    [[nodiscard]] Presence stillThere(const ConfirmedDrive &drive, const QString &when, bool physicalOnly);
    // Whether the drive first confirmed has stayed connected since, as the
    // Mac's disk arbitration reports it; false with *why when it left or
    // could not be watched.
    bool watchedWithoutBreak(QString *why);
    // Ends the watch.
    void stopWatching();

    // The physical whole disks that hold the folder at path ("disk4"); empty
    // with *why when the disk tools do not tell it for certain.
    QStringList physicalDisksOfPath(const QString &path, QString *why);

    // Ejects drive by the whole disk it has now, once a fresh look says it is
    // still connected; then looks again to say whether it is gone. Logged;
    // the outcome says what to tell.
    drive_eject::Outcome eject(const ConfirmedDrive &drive);

    // The disk tools' answers under their own names (the mounted volumes, the
    // last verdict, the APFS queries).
    DiskQueries &queries() { return disks; }

private:
    DiskQueries disks;
    std::unique_ptr<DiskContinuity> continuity;
};
