// A run's texts and how a run that cannot go on is settled.

#include "core/update/update_session.h"

#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_static_functions.h"
#include "core/custody/data_custody.h"
#include "core/image/release_versions.h"
#include "core/image/temp_folders.h"
#include "platform/hostpaths.h"
#include "platform/mountpoints.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace {

const char kExitSignature[] = "void TavikImagerUpdater::doExitWorkAndQuit(QString)";

} // namespace

UpdateSession::UpdateSession() = default;

UpdateSession::~UpdateSession() = default;

QString UpdateSession::destinationDiskName(const QString &driveNode)
{
    static const QRegularExpression node(QStringLiteral("/dev/([^/]+)$"));
    const QRegularExpressionMatch match = node.match(driveNode);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString UpdateSession::confirmationText(const drive_gate::FieldDrive &drive, const QString &imagePath,
                                        const QString &releaseOnDrive, const QString &releaseInImage,
                                        const QString &releaseNotes)
{
    // An earlier backup is moved aside, never overwritten: the operator is told it stays.
    const QString earlier = data_custody::earlierBackupSentence(
        data_custody::earlierBackups(data_custody::usableBackupFolder()));
    const QString notes = release_versions::notesExcerpt(releaseNotes);
    return QStringLiteral("The TAVIK drive %1 will be updated with\n%2\n\n"
                          "%3\nRelease to be installed: %4\n\n"
                          "%7"
                          "Its data will be backed up into %5 first; then the drive will be ERASED and rewritten.\n\n"
                          "%6Go on?")
        .arg(drive.describe(), QFileInfo(imagePath).fileName(), release_versions::driveReleaseLine(releaseOnDrive),
             releaseInImage,
             tavik_static_functions::backup_folder_path(),
             earlier.isEmpty() ? QString() : earlier + QStringLiteral("\n\n"),
             notes.isEmpty() ? QString()
                             : QStringLiteral("What is new in %1:\n%2\n\n").arg(releaseInImage, notes));
}

QString UpdateSession::driveChangedText(const QString &reason, bool backedUp)
{
    return backedUp ? QStringLiteral("%1\n\nThe update was stopped and neither drive was erased. The data of the "
                                     "drive you confirmed is kept in %2. Plug in the drive you confirmed and start "
                                     "the update again.")
                          .arg(reason, tavik_static_functions::backup_folder_path())
                    : QStringLiteral("%1\n\nThe update was stopped and nothing was written to either drive. Plug in "
                                     "the drive you want to update and start the update again.")
                          .arg(reason);
}

void UpdateSession::ejectMountedImage(QString mountPath)
{
    tavik_static_functions::run_command_with_arguments(host_paths::tool(mac_tools::Tool::Hdiutil), {QStringLiteral("eject"), mountPath});
}

void UpdateSession::settleStoppedRun(const QString &path)
{
    const QString signature = QLatin1String(kExitSignature);
    // Only a run that made a backup has data to put back; what happens to the
    // backup is decided by its custody alone.
    if (custody)
        restoreVoqData();

    // Only the image mount folder this run made is ejected and removed: rm -rf
    // is never handed anything else.
    const bool pathAllowed = path.isEmpty() || temp_folders::isMountFolderPath(path, host_paths::privateTmpFolder());
    if (!pathAllowed)
        tavik_static_functions::debug_normal(
            QStringLiteral("Refused to eject or remove, not an image mount folder: ") + path, signature);

    qInfo().noquote() << QStringLiteral("Checing offline eject list: ") + path;
    // Through the command runner: what hdiutil prints goes to the log, not
    // to the terminal of a command-line run.
    if (pathAllowed && !path.isEmpty())
        ejectMountedImage(path);

    qInfo().noquote() << QStringLiteral("Checing offline mount path used for removal: ") + path;
    if (pathAllowed) {
        const std::optional<QStringList> mounts = host_mounts::mountPoints();
        if (!path.isEmpty() && (!mounts || !host_mounts::mountPointsAtOrBelow(*mounts, path).isEmpty()))
            tavik_static_functions::debug_normal(
                QStringLiteral("Left alone, a file system may still be mounted there: ") + path, signature);
        else
            tavik_static_functions::run_command_with_arguments(host_paths::tool(mac_tools::Tool::Remove), {QStringLiteral("-rf"), path});
    }

    deleteTempDirectory();
    if (custody && lastSettlement.backupKept)
        tavik_static_functions::debug_normal(QStringLiteral("The backup is kept: ") + custody->backupFolder, signature);
}

drive_eject::Outcome UpdateSession::ejectConfirmedDrive()
{
    const QString signature = QStringLiteral("drive_eject::Outcome UpdateSession::ejectConfirmedDrive()");
    const QString description = confirmedDrive().describe();
    QString changed;
    drive_eject::Outcome outcome;
    // Only the confirmed drive is ejected, by the whole-disk node it has now.
    if (!isConfirmedDriveConnected(QStringLiteral("before ejecting the drive"), true, &changed)) {
        outcome = drive_eject::describe(description, changed, false, QString(), true);
    } else if (!isUsableDriveNode(fieldDrive.drive.node)) {
        outcome = drive_eject::describe(description,
                                        QStringLiteral("the Mac does not give the drive a whole-disk name (%1).")
                                            .arg(fieldDrive.drive.node),
                                        false, QString(), true);
    } else {
        const QString node = fieldDrive.drive.node;
        const CommandResult ejected =
            tavik_command_runner::run_command_keeping_errors(drive_eject::program(), drive_eject::arguments(node));
        tavik_static_functions::debug_normal(
            QStringLiteral("%1 %2: exit code %3: %4 %5")
                .arg(drive_eject::program(), drive_eject::arguments(node).join(QLatin1Char(' ')))
                .arg(ejected.exitCode)
                .arg(ejected.output, ejected.errorOutput),
            signature);
        // Gone only when a fresh look no longer finds the drive.
        const drive_gate::Verdict after = checkFieldDrive();
        const bool stillListed = drive_gate::compareDrives(confirmedDrive(), after, true).same;
        outcome = drive_eject::describe(description, QString(), ejected.succeeded(),
                                        ejected.errorOutput.isEmpty() ? ejected.output : ejected.errorOutput,
                                        stillListed);
    }
    tavik_static_functions::debug_normal(QStringLiteral("Eject of %1: %2").arg(description, outcome.summary), signature);
    return outcome;
}
