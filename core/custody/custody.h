#pragma once

// The operator's data in the updater's custody, from the backup until it is
// back on the drive, verified by content: the safe backup folder, the copy
// with its check, this run's custody record phase by phase, and settling a
// record (put back, verify, remove or keep) by the decision of
// data_custody::nextAction. The drive is only ever the confirmed one, as the
// drive tracking compares it; what a copy does is told to a CopyObserver.

#include "core/custody/copy_observer.h"
#include "core/custody/data_custody.h"
#include "core/disk/confirmed_drive.h"

#include <QString>
#include <QStringList>

#include <optional>

class DriveTracking;

namespace data_custody {

// How a record was settled.
struct Settlement
{
    Action action = Action::Keep;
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

} // namespace data_custody

class Custody
{
public:
    explicit Custody(DriveTracking &drives);

    // Who is told how the copies go (not owned; none: nobody).
    void setObserver(update_flow::CopyObserver *observer) { copyObserver = observer; }
    // A station sets this: a backup its run keeps moves to a dated folder of
    // its own, with its record, as its custody settles, so that every text of
    // the run names the place it stays in (the next drive's run would
    // otherwise move it from "VOQ").
    void setKeptBackupGoesAside(bool aside) { keptBackupGoesAside = aside; }

    // Backs the main volume of the confirmed drive up into a fresh data
    // folder (an earlier one is moved aside), verifies the copy and records
    // it; image is the release image the run installs, run the run's name
    // (for the record; a new name when empty). False with refusal() set
    // otherwise.
    [[nodiscard]] bool backUp(const ConfirmedDrive &drive, const QString &mainVolume, const QString &image,
                              const QString &run = QString());
    // Why the last backup was refused.
    const QString &refusal() const { return backupRefusal; }

    // This run's custody record, from the backup on; none before.
    const std::optional<data_custody::Record> &record() const { return custody; }
    // Writes this run's record at the phase; false when it could not be written.
    [[nodiscard]] bool recordPhase(data_custody::Phase phase);
    // The installer's end, recorded before anything else happens.
    [[nodiscard]] bool recordInstallerEnd(bool ended, int exitCode, bool crashed);
    // The drive's identity once the installer gave it new volumes.
    [[nodiscard]] bool recordDriveAfterInstaller(const drive_gate::DriveIdentity &identity);
    // A kept backup taken into this run's custody (the restore of a kept
    // backup): the record as it is read, for the drive the operator confirmed.
    void takeOver(const data_custody::Record &record);

    // Settles this run's custody: puts the data back when the drive lacks it
    // (the release's files win), verifies it by content, removes the backup
    // only when every file is on the drive. True when the data is on the drive.
    bool restoreVoqData();
    // How the last settlement of this run's record went.
    const data_custody::Settlement &lastSettlement() const { return settled; }
    // Observes the record's drive, decides (data_custody::nextAction) and acts.
    data_custody::Settlement settleCustody(data_custody::Record &record);
    // Start-up: finishes the custody of earlier runs; what the operator must
    // be told, or an empty text.
    QString resumeEarlierRuns();

    bool isVoqDataPresent();
    // Sets the volume icon on a volume of the drive the gate found last.
    void setVolumeIcon(QString volume, QString iconFile);
    static QString volumeIconFile();
    // Removes the image mount folders and the backup folder when it is empty.
    void deleteTempDirectory();
    // The backup folder as a safe place: the operator's own, mode 0700, not on
    // the field drive (drive, or the gate's last drive when none is given).
    // False with the reason otherwise.
    bool prepareBackupFolder(const QString &backupFolder, const drive_gate::FieldDrive &drive, QString *why);
    // An earlier backup with data in dataFolder moves to a dated folder beside
    // it, with its record; an empty one is removed. A record that cannot be
    // used (unreadable, or naming another folder) moves with the data, as it
    // is, under data_custody::unusableRecordPathOf; such a record with no
    // data folder beside it stops the backup (false, why set).
    bool moveEarlierBackupAside(const QString &dataFolder, QString *why);
    // Moves this run's kept backup from the data folder to a dated folder
    // beside it, with its record; custody then names the new place. True when
    // it is there (or already was in a folder of its own); false with why.
    bool placeKeptBackupAside(QString *why);

private:
    struct Observation;
    // The record's backup and drive as they are now: the drive gate's look,
    // and (when the drive is the recorded one) which files are missing.
    Observation observe(const data_custody::Record &record);
    // Copies back what is missing (the release's own files win), checks by
    // content what came back, and records the restore; true when nothing of
    // the backup is missing on the drive now.
    bool putBackMissing(data_custody::Record &record, Observation &seen);
    // Does what the decision says with the backup and its record; true when
    // the backup is kept.
    bool carryOut(data_custody::Action action, const data_custody::Record &record);
    // The record of a backup about to be made of drive into dataFolder.
    static data_custody::Record newRecord(const QString &run, const drive_gate::FieldDrive &drive, const QString &image,
                                          const QString &dataFolder);
    // Why the main volume cannot be backed up into dataFolder: a folder the
    // walk could not open, a path too long to copy, too little room (with a
    // margin) where backupFolder is; empty when it fits, with the bytes to copy.
    static QString whyItDoesNotFit(const QString &mainVolume, const data_custody::TreeScan &volumeScan,
                                   const QString &backupFolder, const QString &dataFolder, qint64 *bytes);
    void statusLine(const QString &text);

    DriveTracking &drives;
    update_flow::CopyObserver *copyObserver = nullptr;
    bool keptBackupGoesAside = false;
    std::optional<data_custody::Record> custody;
    data_custody::Settlement settled;
    QString backupRefusal;
};
