#include "core/custody/data_custody.h"
#include "core/custody/startup_cleanup.h"
#include "core/update/update_session.h"
#include "core/image/temp_folders.h"
#include "core/base/tavik_static_functions.h"
#include "platform/hostpaths.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// The volume icon inside the application bundle, from the executable's folder.
const char kVolumeIconFile[] = "../Resources/TAVIK.icns";

} // namespace

bool UpdateSession::isVoqDataPresent()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::isVoqDataPresent()");
    const QString mainVolume = getMountPathOfTavikVoq();
    if (mainVolume.trimmed().isEmpty()) {
        tavik_static_functions::debug_normal(
            QStringLiteral("The field drive's main volume was not found, so its data could not be looked for on it"),
            signature);
        return false;
    }
    return QFileInfo::exists(mainVolume + QStringLiteral("/TAVIK_VOQ.app"))
           && QFileInfo::exists(mainVolume + QStringLiteral("/TAVIK_VOQ_Configurations"));
}

QString UpdateSession::volumeIconFile()
{
    return QLatin1String(kVolumeIconFile);
}

bool UpdateSession::restoreVoqData()
{
    const QString signature = QStringLiteral("bool TavikImagerUpdater::restoreVoqData()");
    // Only this run's backup goes back, and only onto the drive it came from:
    // the custody record names both (settleCustody compares the identity).
    if (!custody) {
        tavik_static_functions::debug_normal(QStringLiteral("Nothing restored: this run made no backup"), signature);
        return false;
    }
    lastSettlement = settleCustody(*custody);
    // A station's next drive would move the kept backup out of "VOQ" after
    // this run's texts named it there: it gets its own folder now.
    QString why;
    if (keptBackupGoesAside && lastSettlement.backupKept && !placeKeptBackupAside(&why))
        tavik_static_functions::debug_normal(
            QStringLiteral("The kept backup could not be given a folder of its own: ") + why, signature);
    statusLine(QString());
    return lastSettlement.dataOnDrive;
}

void UpdateSession::setVolumeIcon(QString volume, QString iconFile)
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::setVolumeIcon(QString, QString)");
    // Only a volume of the drive the gate found is written to.
    const bool driveVolume = fieldDrive.isDrive() && !volume.trimmed().isEmpty()
                             && (volume == fieldDrive.drive.mainVolume || fieldDrive.drive.volumes.contains(volume));
    if (!driveVolume) {
        tavik_static_functions::debug_normal(QStringLiteral("No icon set, not a volume of the field drive: ") + volume,
                                             signature);
        return;
    }
    // The icon is copied beside its place and renamed into it: a volume never
    // shows half an icon. (A file copy: no rsync started for one file.)
    const QString icon = volume + QStringLiteral("/.VolumeIcon.icns");
    const QString partial = icon + QStringLiteral(".partial");
    QFile::remove(partial);
    if (!QFile::copy(iconFile, partial)
        || ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(icon).constData()) != 0) {
        QFile::remove(partial);
        tavik_static_functions::debug_normal(QStringLiteral("The volume icon could not be copied to ") + icon,
                                             signature);
    }
    tavik_static_functions::run_command_with_arguments(host_paths::tool(mac_tools::Tool::SetFile),
                                                       {QStringLiteral("-a"), QStringLiteral("C"), volume});
}

void UpdateSession::deleteTempDirectory()
{
    const QString signature = QStringLiteral("void TavikImagerUpdater::deleteTempDirectory()");
    // A backup goes only through its custody (settleCustody), once its data is
    // verified on the drive; here the backup folder goes only when it is empty.
    const QString backupFolder = data_custody::usableBackupFolder();
    if (backupFolder.isEmpty())
        tavik_static_functions::debug_normal(QStringLiteral("No backup folder: HOME is not set to a folder"),
                                             signature);
    else
        startup_cleanup::removeEmptyBackupFolder(backupFolder, signature, startup_cleanup::Holder::ThisRunToo);
    temp_folders::removeStaleMountFolders(host_paths::privateTmpFolder(), temp_folders::ejectWithHdiutil, signature);
}

void UpdateSession::statusLine(const QString &text)
{
    if (frontEnd)
        frontEnd->statusLine(text);
}
