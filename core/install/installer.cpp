// Running a release image's installer script on the confirmed drive.

#include "core/update/update_session.h"
#include "platform/hostpaths.h"

#include "core/base/tavik_log.h"
#include "core/install/installer_run.h"

namespace {

const char kRestoreSignature[] = "void TavikImagerUpdater::doImageRestore(QString, QString, QString)";

void log(const QString &message)
{
    tavik_log::debug_normal(message, QLatin1String(kRestoreSignature));
}

} // namespace

QString UpdateSession::describeInstallerExitCode(int code)
{
    return installer::describeExitCode(code);
}

installer::Result UpdateSession::doImageRestore(const QString &workingDirectory, const QString &scriptName,
                                                const QString &destinationDisk, const installer::LastCheck &lastCheck)
{
    return runInstaller(installer::scriptJob(host_paths::tool(mac_tools::Tool::Shell), workingDirectory, scriptName,
                                             destinationDisk),
                        lastCheck);
}

installer::Result UpdateSession::runInstaller(const installer::Job &job, const installer::LastCheck &lastCheck)
{
    return installer::run(job, lastCheck, frontEnd ? frontEnd->installerObserver() : nullptr, log,
                          [this](const installer::Result &result) {
                              // Recorded before anything else happens: a run
                              // killed from here on is finished at the next start.
                              if (!custody)
                                  return;
                              custody->installerCode = result.ending.ended ? result.ending.exitCode : -1;
                              custody->installerCrashed = result.ending.crashed;
                              if (!recordCustodyPhase(data_custody::Phase::InstallerEnded))
                                  log(QStringLiteral("The end of the installer could not be recorded"));
                          });
}

bool UpdateSession::isConfirmedDriveNow(const QString &disk, QString *reason)
{
    if (!isConfirmedDriveConnected(QStringLiteral("before the installer starts"), false, reason))
        return false;
    const QString now = destinationDiskName(fieldDrive.drive.node);
    if (now != disk) {
        *reason = QStringLiteral("The drive you confirmed (%1) was plugged in again and is now %2, not %3.")
                      .arg(confirmedDrive().describe(), now, disk);
        return false;
    }
    return true;
}
