// The update itself: find the drive, obtain and check the image, back up the
// drive's data, run the image's installer against the drive, and end.

#include "TavikImagerUpdater/tavikimagerupdater.h"

#include "TavikStaticFunctions/tavik_static_functions.h"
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
    const QString volume = drive.mainVolume.isEmpty() ? QStringLiteral("(its main volume is not mounted)")
                                                      : QStringLiteral("\"%1\"").arg(drive.mainVolume);
    return QStringLiteral("The TAVIK drive %1 on %2 (%3, %4) will be updated with\n%5\n\n"
                          "Its data will be backed up into %6 first; then the drive will be ERASED and rewritten.\n\n"
                          "Go on?")
        .arg(volume, drive.diskName(), drive.size.isEmpty() ? QStringLiteral("size unknown") : drive.size,
             drive.connection.isEmpty() ? QStringLiteral("connection unknown") : drive.connection,
             QFileInfo(imagePath).fileName(), tavik_static_functions::backup_folder_path());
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
    tavik_static_functions::debug_normal(QStringLiteral("Drive %1 (%2, %3), main volume \"%4\"")
                                             .arg(voqDriveNode, verdict.drive.size, verdict.drive.connection,
                                                  verdict.drive.mainVolume),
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

    // The operator sees which drive will be erased, and with what, before
    // anything is written; "no" ends the process with the drive untouched.
    messageDialog->setWindowTitle(QStringLiteral("TAVIK VOQ Updater - Confirm"));
    exitOnNo = false;
    showMessageAndWait(QStringLiteral("Check_Yes_No"), confirmationText(verdict.drive, imagePath));
    exitOnNo = true;
    if (!yesNoAnswer) {
        tavik_static_functions::debug_normal(QStringLiteral("The operator did not confirm; nothing was written"),
                                             signature);
        ejectMountedImage(mountPath);
        std::exit(0);
    }

    if (!backUpVoqData()) {
        tavik_static_functions::show_warning_message(
            this,
            QStringLiteral("The drive's data could not be backed up into %1, so the drive was not changed. "
                           "Make room in the home folder or check the drive, then try again. Details are in "
                           "the log: %2")
                .arg(tavik_static_functions::backup_folder_path(), tavik_static_functions::log_file_description()),
            4);
        ejectMountedImage(mountPath);
        doExitWorkAndQuit(QString());
    }

    // Disk numbers change when a drive is plugged in again, and the backup
    // can take long: the installer only runs on the drive that was backed up.
    const drive_gate::Verdict again = checkFieldDrive();
    if (!again.isDrive() || again.drive.node != verdict.drive.node
        || again.drive.mainVolume != verdict.drive.mainVolume) {
        tavik_static_functions::debug_normal(QStringLiteral("The drive changed during the backup: ")
                                                 + (again.isDrive() ? again.drive.node : again.reason),
                                             signature);
        tavik_static_functions::show_warning_message(
            this,
            QStringLiteral("The TAVIK drive is no longer where it was when its data were backed up (it may have "
                           "been unplugged or plugged in again), so it was not erased. Start the update again.\n\n%1")
                .arg(again.isDrive() ? QStringLiteral("Now found: %1").arg(again.drive.node) : again.reason),
            4);
        ejectMountedImage(mountPath);
        doExitWorkAndQuit(QString());
    }

    const QString diskName = destinationDiskName(voqDriveNode);
    mainDialog->setStatusText(QStringLiteral("Installing Update to Destination Media..."));
    doImageRestore(mountPath, QStringLiteral("launcher100.sh"), diskName);
    ejectMountedImage(mountPath);

    tavik_static_functions::show_information_message(
        this,
        QStringLiteral("The backup of the drive's data is kept in:\n%1\n\nThe log of this run is:\n%2")
            .arg(tavik_static_functions::backup_folder_path(), tavik_static_functions::log_file_description()),
        4);
    tavik_static_functions::debug_normal(QStringLiteral(" - end"), signature);
    std::exit(0);
}
