// The update itself: find the drive, obtain and check the image, back up the
// drive's data, run the image's installer against the drive, and end.

#include "TavikImagerUpdater/tavikimagerupdater.h"

#include "TavikStaticFunctions/tavik_static_functions.h"
#include "TavikStaticFunctions/window_titles.h"
#include "downloader/downloader_gui.h"
#include "platform/hostpaths.h"
#include "ui/maindialog.h"
#include "ui/message_dialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <memory>

namespace {

const char kSignature[] = "void TavikImagerUpdater::mainWorkerRoutine(int)";

QString environmentValue(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

} // namespace

void TavikImagerUpdater::showMessageAndWait(const QString &mode, const QString &text)
{
    messageDialog->pub_set_message(mode, text);
    messageDialog->show();
    tavik_static_functions::set_window_position(messageDialog, 4);
    yesNoAnswered = false;
    // The answer arrives through the dialog's signal; a "no" ends the process
    // in the slot itself.
    QEventLoop loop;
    connect(messageDialog, &message_dialog::signal_yes_no_check, &loop, &QEventLoop::quit);
    if (!yesNoAnswered)
        loop.exec();
}

QString TavikImagerUpdater::destinationDiskName(const QString &driveNode)
{
    static const QRegularExpression node(QStringLiteral("/dev/([^/]+)$"));
    const QRegularExpressionMatch match = node.match(driveNode);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString TavikImagerUpdater::confirmationText(const drive_gate::FieldDrive &drive, const QString &imagePath)
{
    return QStringLiteral("The TAVIK drive %1 will be updated with\n%2\n\n"
                          "Its data will be backed up into %3 first; then the drive will be ERASED and rewritten.\n\n"
                          "Go on?")
        .arg(drive.describe(), QFileInfo(imagePath).fileName(), tavik_static_functions::backup_folder_path());
}

QString TavikImagerUpdater::driveChangedText(const QString &reason, bool backedUp)
{
    return backedUp ? QStringLiteral("%1\n\nThe update was stopped and neither drive was erased. The data of the "
                                     "drive you confirmed is kept in %2. Plug in the drive you confirmed and start "
                                     "the update again.")
                          .arg(reason, tavik_static_functions::backup_folder_path())
                    : QStringLiteral("%1\n\nThe update was stopped and nothing was written to either drive. Plug in "
                                     "the drive you want to update and start the update again.")
                          .arg(reason);
}

void TavikImagerUpdater::ejectMountedImage(QString mountPath)
{
    tavik_static_functions::run_command_with_arguments(QStringLiteral("hdiutil"), {QStringLiteral("eject"), mountPath});
}

QString TavikImagerUpdater::obtainOnlineImage(bool testingBuild, bool *stop)
{
    *stop = true;
    mainDialog->setStatusText(QStringLiteral("Downloading files..."));
    std::unique_ptr<downloader_gui> window(new downloader_gui(nullptr, testingBuild));
    window->show();
    tavik_static_functions::set_window_position(window.get(), 4);
    window->pub_start_download();
    if (!window->pub_is_run_ended()) {
        // The window's own waits normally see the run through; should it come
        // back early, wait without spinning until it has ended.
        QEventLoop loop;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (window->pub_is_run_ended())
                loop.quit();
        });
        poll.start(100);
        loop.exec();
    }
    if (window->pub_is_cancelled()) {
        mainDialog->setIdleStatus(QString());
        window->close();
        return QString();
    }
    if (!window->pub_is_run_completed()) {
        tavik_static_functions::show_warning_message(
            this, QStringLiteral("A problem occurred when attempting to download a file."), 4);
        mainDialog->setIdleStatus(QString());
        window->close();
        return QString();
    }
    if (!window->pub_is_hash_valid()) {
        tavik_static_functions::show_warning_message(
            this,
            QStringLiteral("The file hash is incorrect.  Either the file was corrupted or the cached file is out of "
                           "date.  The downloaded file has been removed from cache and it will need to be "
                           "downloaded again."),
            4);
        mainDialog->setIdleStatus(QString());
        window->close();
        return QString();
    }
    window->close();
    mainDialog->setStatusText(QStringLiteral("Mounting downloaded dmg..."));
    *stop = false;
    return window->pub_get_validated_file_paths().value(0);
}

QString TavikImagerUpdater::chooseOfflineImage()
{
    const QString home = environmentValue("HOME");
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QList<QUrl> places;
    for (const QString &path : {host_paths::volumesFolder(), QStringLiteral("/"), home, home + QStringLiteral("/Downloads"),
                                home + QStringLiteral("/Desktop"), home + QStringLiteral("/Documents")})
        places << QUrl::fromLocalFile(QDir(path).absolutePath());
    dialog.setSidebarUrls(places);
    dialog.setDirectory(home);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (offlineDmgPath.isEmpty()) {
        const QString preselected = environmentValue("TAVIK_VOQ_OFFLINE_DMG");
        if (!preselected.isEmpty()) {
            offlineDmgPath = preselected;
            dialog.selectFile(preselected);
        }
    }
    dialog.setNameFilter(QStringLiteral("DMG (*.dmg)"));
    tavik_static_functions::set_window_position(&dialog, 0);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first().trimmed();
}

void TavikImagerUpdater::mainWorkerRoutine(int updateType)
{
    const QString signature = QLatin1String(kSignature);
    tavik_static_functions::debug_normal(QStringLiteral(" - start"), signature);
    const bool offline = updateType & OfflineUpdate;
    const bool testingBuild = updateType & TestingBuildUpdate;

    mountedVolumePaths = getMountedVolumePaths();
    if (mountedVolumePaths.isEmpty()) {
        // The message says the updater exits, so it does once it is read.
        showMessageAndWait(QStringLiteral("Info"), QStringLiteral("Failed to find any drive. Exiting."));
        doExitWorkAndQuit(QString());
    }

    // Which disk is the drive is decided once, by the drive gate.
    const drive_gate::Verdict verdict = checkFieldDrive();
    voqDriveNode = verdict.drive.node;
    if (!verdict.isDrive() || !isUsableDriveNode(voqDriveNode)) {
        messageDialog->setWindowTitle(QStringLiteral("TAVIK VOQ Updater - Invalid Drive"));
        const QString text = verdict.outcome == drive_gate::Verdict::Outcome::Refused
                                 ? verdict.reason
                                 : QStringLiteral("No usable TAVIK drive was found. Connect the drive (its main "
                                                  "volume is named \"TAVIK VOQ\") and start the updater again.\n\n")
                                       + verdict.reason;
        tavik_static_functions::debug_normal(QStringLiteral("No usable drive: ") + verdict.reason, signature);
        showMessageAndWait(QStringLiteral("Warning"), text);
        doExitWorkAndQuit(QString());
    }
    const drive_gate::DriveIdentity &identity = verdict.drive.identity;
    tavik_static_functions::debug_normal(
        QStringLiteral("Drive %1: %2, main volume \"%3\"; %4 bytes, volume UUID %5, partition UUID %6, disk UUID %7")
            .arg(voqDriveNode, verdict.drive.describe(), verdict.drive.mainVolume)
            .arg(identity.diskBytes)
            .arg(identity.volumeUuid, identity.partitionUuid, identity.diskUuid),
        signature);
    QCoreApplication::processEvents();

    QString imagePath;
    if (!offline) {
        bool stop = false;
        imagePath = obtainOnlineImage(testingBuild, &stop);
        if (stop)
            return;
    } else {
        imagePath = chooseOfflineImage();
        if (imagePath.isEmpty() || !confirmImageOrigin(imagePath)) {
            mainDialog->setIdleStatus(QString());
            return;
        }
    }
    ejectAttachedCopiesOfImage(imagePath);
    const QString mountPath = mountDmgImage(imagePath);
    qInfo() << "Source DMG mount path pre processing: " << mountPath;

    if (!checkSourceImage(mountPath)) {
        mainDialog->setIdleStatus(QString());
        ejectMountedImage(mountPath);
        return;
    }
    if (offline && mountPath.isEmpty()) {
        tavik_static_functions::show_warning_message(
            this, QStringLiteral("Warning") + QStringLiteral(": Error - MT.") + QString::number(50001), 4);
        std::exit(32);
    }

    // The download can take long: the operator confirms the drive connected
    // now, and that drive must be the one found at the start.
    QString changed;
    const drive_gate::Verdict current = checkFieldDrive();
    const drive_gate::SameDrive stillThere = drive_gate::compareDrives(
        verdict.drive, current, false, QStringLiteral("the drive found when the update started"));
    if (!stillThere.same) {
        tavik_static_functions::debug_normal(QStringLiteral("Identity check before the confirmation: ")
                                                 + stillThere.reason,
                                             signature);
        tavik_static_functions::show_warning_message(this, driveChangedText(stillThere.reason, false), 4);
        ejectMountedImage(mountPath);
        mainDialog->setIdleStatus(QString());
        return;
    }

    // The operator sees which drive will be erased, and with what, before
    // anything is written; "no" ends the process with the drive untouched.
    messageDialog->setWindowTitle(window_titles::title(window_titles::kConfirmUpdate));
    messageDialog->pub_set_accept_text(QStringLiteral("Erase and Update"));
    exitOnNo = false;
    showMessageAndWait(QStringLiteral("Check_Yes_No"), confirmationText(current.drive, imagePath));
    exitOnNo = true;
    if (!yesNoAnswer) {
        tavik_static_functions::debug_normal(QStringLiteral("The operator did not confirm; nothing was written"),
                                             signature);
        ejectMountedImage(mountPath);
        std::exit(0);
    }

    custodyImagePath = imagePath;
    // From here on the drive is the one the operator saw: a Mac gives the
    // next drive plugged in the same number and mount path, so each use of
    // the drive compares its identity first.
    confirmDrive(current.drive);
    if (!isConfirmedDriveConnected(QStringLiteral("before the backup"), false, &changed)) {
        tavik_static_functions::show_warning_message(this, driveChangedText(changed, false), 4);
        ejectMountedImage(mountPath);
        mainDialog->setIdleStatus(QString());
        return;
    }

    if (!backUpVoqData()) {
        tavik_static_functions::show_warning_message(
            this,
            QStringLiteral("The drive's data could not be backed up into %1, so the drive was not changed.\n\n"
                           "Why: %2\n\nDetails are in the log: %3")
                .arg(tavik_static_functions::backup_folder_path(), backupRefusal,
                     tavik_static_functions::log_file_description()),
            4);
        ejectMountedImage(mountPath);
        doExitWorkAndQuit(QString());
    }

    // The backup can take long: the installer only runs on the drive whose
    // data were backed up.
    if (!isConfirmedDriveConnected(QStringLiteral("after the backup"), false, &changed)) {
        tavik_static_functions::show_warning_message(this, driveChangedText(changed, true), 4);
        ejectMountedImage(mountPath);
        doExitWorkAndQuit(QString());
    }

    // The confirmed drive may have come back under another number: the
    // installer gets the number it has now, and only while it keeps it.
    voqDriveNode = fieldDrive.drive.node;
    const QString diskName = destinationDiskName(voqDriveNode);
    mainDialog->setStatusText(QStringLiteral("Installing Update to Destination Media..."));
    // The last look at the drive is taken just before the installer starts,
    // and the record says the drive may be erased before it is.
    installerStartGuard = [this](QString *reason) {
        if (!isConfirmedDriveConnected(QStringLiteral("before the installer starts"), false, reason))
            return false;
        if (fieldDrive.drive.node != voqDriveNode) {
            *reason = QStringLiteral("The drive you confirmed (%1) was plugged in again and is now %2, not %3.")
                          .arg(confirmedDrive().describe(), fieldDrive.drive.diskName(),
                               destinationDiskName(voqDriveNode));
            return false;
        }
        if (custody && !recordCustodyPhase(data_custody::Phase::InstallerStarted)) {
            *reason = QStringLiteral("The backup could not be recorded, so the drive was not changed.");
            return false;
        }
        return true;
    };
    doImageRestore(mountPath, QStringLiteral("launcher100.sh"), diskName);
    installerStartGuard = nullptr;
    if (!installerStarted) {
        ejectMountedImage(mountPath);
        tavik_static_functions::show_warning_message(this, driveChangedText(installerRefusal, true), 4);
        doExitWorkAndQuit(QString());
    }
    finishUpdate(mountPath);
}
