#include "core/disk/drive_tracking.h"

#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "core/disk/disk_activity.h"

DriveTracking::DriveTracking() = default;

DriveTracking::~DriveTracking() = default;

drive_gate::Verdict DriveTracking::look()
{
    return disks.checkFieldDrive();
}

ConfirmedDrive DriveTracking::confirm(const drive_gate::FieldDrive &drive)
{
    if (!continuity) {
        continuity = std::make_unique<DiskContinuity>();
        continuity->start(drive.diskName());
    }
    return ConfirmedDrive(drive);
}

void DriveTracking::stopWatching()
{
    continuity.reset();
}

bool DriveTracking::watchedWithoutBreak(QString *why)
{
    if (!continuity) {
        *why = QStringLiteral("no drive was confirmed");
        return false;
    }
    if (continuity->held())
        return true;
    *why = continuity->why();
    return false;
}

DriveTracking::Presence DriveTracking::stillThere(const ConfirmedDrive &drive, const QString &when, bool physicalOnly)
{
    const QString signature = QStringLiteral("bool DiskQueries::isConfirmedDriveConnected(QString, bool, QString *)");
    Presence presence;
    if (!drive.isValid()) {
        presence.reason = QStringLiteral("No drive was confirmed for this update, so none is written.");
        tavik_log::debug_normal(when + QStringLiteral(": no confirmed drive"), signature);
        return presence;
    }
    const drive_gate::Verdict now = look();
    drive_gate::SameDrive same = drive_gate::compareDrives(drive.drive(), now, physicalOnly);
    QString unwatched;
    if (same.same && physicalOnly && drive.identity().serial.isEmpty() && !watchedWithoutBreak(&unwatched)) {
        same.same = false;
        same.reason = drive_gate::twinDoubtText(drive.drive(), unwatched);
    }
    tavik_log::debug_normal(QStringLiteral("Identity check %1: %2")
                                .arg(when, same.same ? QStringLiteral("the confirmed drive, ") + drive.describe()
                                                     : same.reason),
                            signature);
    presence.same = same.same;
    presence.reason = same.reason;
    if (same.same)
        presence.now = now.drive;
    return presence;
}

QStringList DriveTracking::physicalDisksOfPath(const QString &path, QString *why)
{
    return disks.physicalDisksOfPath(path, why);
}

drive_eject::Outcome DriveTracking::eject(const ConfirmedDrive &drive)
{
    const QString signature = QStringLiteral("drive_eject::Outcome UpdateSession::ejectConfirmedDrive()");
    const QString description = drive.describe();
    drive_eject::Outcome outcome;
    // Only the confirmed drive is ejected, by the whole-disk node it has now.
    const Presence presence = stillThere(drive, QStringLiteral("before ejecting the drive"), true);
    if (!presence.same) {
        outcome = drive_eject::describe(description, presence.reason, false, QString(), true);
    } else if (!DiskQueries::isUsableDriveNode(presence.now.node)) {
        outcome = drive_eject::describe(
            description,
            QStringLiteral("the Mac does not give the drive a whole-disk name (%1).").arg(presence.now.node), false,
            QString(), true);
    } else {
        const QString node = presence.now.node;
        const CommandResult ejected =
            tavik_command_runner::run_command_keeping_errors(drive_eject::program(), drive_eject::arguments(node));
        tavik_log::debug_normal(QStringLiteral("%1 %2: exit code %3: %4 %5")
                                    .arg(drive_eject::program(), drive_eject::arguments(node).join(QLatin1Char(' ')))
                                    .arg(ejected.exitCode)
                                    .arg(ejected.output, ejected.errorOutput),
                                signature);
        // Gone only when a fresh look no longer finds the drive.
        const bool stillListed = drive_gate::compareDrives(drive.drive(), look(), true).same;
        outcome = drive_eject::describe(description, QString(), ejected.succeeded(),
                                        ejected.errorOutput.isEmpty() ? ejected.output : ejected.errorOutput,
                                        stillListed);
    }
    tavik_log::debug_normal(QStringLiteral("Eject of %1: %2").arg(description, outcome.summary), signature);
    return outcome;
}
