// The update in the window: its questions, texts and file dialog; the steps
// themselves are update_flow::Engine's.

#include "gui/tavikimagerupdater.h"

#include "core/custody/data_custody.h"
#include "core/image/release_versions.h"

#include "core/update/update_engine.h"
#include "gui/window_front_end.h"

#include "core/base/tavik_static_functions.h"
#include "core/base/window_titles.h"
#include "gui/downloader_gui.h"
#include "platform/hostpaths.h"
#include "gui/maindialog.h"
#include "gui/message_dialog.h"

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

QString TavikImagerUpdater::confirmationText(const drive_gate::FieldDrive &drive, const QString &imagePath,
                                             const QString &releaseOnDrive, const QString &releaseInImage)
{
    // An earlier backup is moved aside, never overwritten: the operator is told it stays.
    const QString earlier = data_custody::earlierBackupSentence(
        data_custody::earlierBackups(data_custody::usableBackupFolder()));
    return QStringLiteral("The TAVIK drive %1 will be updated with\n%2\n\n"
                          "%3\nRelease to be installed: %4\n\n"
                          "Its data will be backed up into %5 first; then the drive will be ERASED and rewritten.\n\n"
                          "%6Go on?")
        .arg(drive.describe(), QFileInfo(imagePath).fileName(), release_versions::driveReleaseLine(releaseOnDrive),
             releaseInImage,
             tavik_static_functions::backup_folder_path(),
             earlier.isEmpty() ? QString() : earlier + QStringLiteral("\n\n"));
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
    update_flow::Request request;
    request.offline = updateType & OfflineUpdate;
    request.testingBuild = updateType & TestingBuildUpdate;
    WindowFrontEnd window(this);
    update_flow::Engine engine(*this, window);
    WindowFrontEnd::end(this, engine.run(request));
}
