// Attaching a release image and mounting its volume read-only at a private
// mount folder.

#include "core/image/image_source.h"

#include "core/image/image_attachments.h"
#include "core/image/source_image.h"
#include "core/disk/tool_output.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "platform/hostpaths.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

const char kMountSignature[] = "QString TavikImagerUpdater::mountDmgImage(QString)";

void log(const QString &message)
{
    tavik_log::debug_normal(message, QLatin1String(kMountSignature));
}

QString unpredictableMountFolderName()
{
    const quint64 token = QRandomGenerator::system()->generate64();
    return source_image::mountFolderPrefix() + QString::number(QDateTime::currentSecsSinceEpoch())
           + QLatin1Char('_') + QString::number(token, 36);
}

} // namespace

ImageSource::MountFolder ImageSource::makePrivateMountFolder(const QString &tmpFolder)
{
    // The temporary folder is shared and world-writable: a folder of a name
    // someone could guess may have been made, and filled, by another user.
    // mkdir refuses a name that exists in any form (a link too), and the
    // folder it makes is the caller's and closed to everybody else.
    QString path;
    for (int attempt = 0; attempt < 16; ++attempt) {
        path = tmpFolder + unpredictableMountFolderName();
        if (::mkdir(QFile::encodeName(path).constData(), S_IRWXU) == 0)
            return {path, true};
        if (errno != EEXIST)
            break;
    }
    // Nothing is mounted then; the name returned exists nowhere, so the image
    // is found empty and refused.
    return {path, false};
}

QString ImageSource::mountDmgImage(QString dmgPath)
{
    qInfo() << "Mounting Image Path (mount_dmg_image): " << dmgPath;

    const QString attachOutput = tavik_command_runner::run_command_with_arguments(
        host_paths::tool(mac_tools::Tool::Hdiutil),
        {QStringLiteral("attach"), QStringLiteral("-readonly"), QStringLiteral("-nomount"),
         QStringLiteral("-noautofsck"), QStringLiteral("-noverify"), QStringLiteral("-verbose"), dmgPath});
    qInfo() << "out_hdiutil Value: " << attachOutput;
    const QString device = tool_output::attachedDeviceToMount(attachOutput);

    MountFolder folder = makePrivateMountFolder(host_paths::privateTmpFolder());
    qInfo() << "mount_path Value (mount_dmg_image): " << folder.path;

    if (!folder.created) {
        log(QStringLiteral("Could not make a private mount folder; the image is not mounted: ") + folder.path);
    } else if (device.isEmpty()) {
        log(QStringLiteral("hdiutil attach named no device to mount; the image is not mounted"));
    } else {
        const CommandResult mounted = tavik_command_runner::run_command(
            host_paths::tool(mac_tools::Tool::Diskutil),
            {QStringLiteral("mount"), QStringLiteral("readOnly"), QStringLiteral("-mountPoint"), folder.path,
             device});
        qInfo() << "diskutil output:" << mounted.output;
        if (!mounted.succeeded()) {
            // Whatever a failed mount left in the folder is not a release
            // image: what validation sees is a fresh, empty folder.
            log(QStringLiteral("diskutil could not mount %1 at %2").arg(device, folder.path));
            folder = makePrivateMountFolder(host_paths::privateTmpFolder());
        }
    }
    qInfo() << "Mount path:" << folder.path;
    return folder.path;
}

void ImageSource::ejectAttachedCopiesOfImage(const QString &imagePath)
{
    // Only attachments of this very file go: an image of the operator's whose
    // volume merely has the release's name stays attached.
    const QString info = tavik_command_runner::run_command_with_arguments(host_paths::tool(mac_tools::Tool::Hdiutil),
                                                                            {QStringLiteral("info")});
    for (const QString &disk : image_attachments::wholeDisksOfImage(info, imagePath)) {
        tavik_log::debug_normal(QStringLiteral("Ejecting %1, an earlier attachment of %2").arg(disk, imagePath),
                                             QStringLiteral("void TavikImagerUpdater::ejectAttachedCopiesOfImage(const QString &)"));
        tavik_command_runner::run_command_with_arguments(host_paths::tool(mac_tools::Tool::Hdiutil), {QStringLiteral("eject"), disk});
    }
}

void ImageSource::ejectMountedImage(QString mountPath)
{
    tavik_command_runner::run_command_with_arguments(host_paths::tool(mac_tools::Tool::Hdiutil),
                                                     {QStringLiteral("eject"), mountPath});
}
