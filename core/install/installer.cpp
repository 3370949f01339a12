// Running a release image's installer script, shown by the front end.

#include "core/update/update_session.h"
#include "platform/hostpaths.h"

#include "core/base/filehasher.h"
#include "core/install/installer_environment.h"
#include "core/install/installer_progress.h"
#include "core/update/update_ending.h"
#include "core/update/update_front_end.h"
#include "core/base/tavik_static_functions.h"

#include <QElapsedTimer>

#include <algorithm>

namespace {

const char kRestoreSignature[] = "void TavikImagerUpdater::doImageRestore(QString, QString, QString)";

void log(const QString &message)
{
    tavik_static_functions::debug_normal(message, QLatin1String(kRestoreSignature));
}

} // namespace

QString UpdateSession::describeInstallerExitCode(int code)
{
    switch (code) {
    case 2: return QStringLiteral("The command (with elevated privileges) returned a non-normal exit status");
    case 3: return QStringLiteral("Failure related to calling the 'plutil' command to interpret plist content");
    case 4: return QStringLiteral("Failure related to calling the 'jq' command to interpet json content");
    case 5: return QStringLiteral("Failure related to determining the APFS physical store of a given disk");
    case 6: return QStringLiteral("Failure related to locating the APFS volume with a given name");
    case 143: return QStringLiteral("Image-Restore received a SIGTERM signal and ended abruptly");
    case 251: return QStringLiteral("Image-Restore was quit whilst performing an image restore operation");
    case 252: return QStringLiteral("Failure to authorize Image-Restore to write to perform restore");
    case 253: return QStringLiteral("Error from Image-Restore when unmounting source media volumes ");
    case 254: return QStringLiteral("Error from Image-Restore when unmounting destination media volumes ");
    case 255: return QStringLiteral("Error caught in passing arguments to Image-Restore");
    default: return QStringLiteral("An unknown failure has occurred");
    }
}

UpdateSession::InstallerOutcome UpdateSession::installerOutcome(int exitCode,
                                                                          QProcess::ExitStatus exitStatus)
{
    if (exitStatus == QProcess::CrashExit)
        return {false, QStringLiteral("Process terminated without an exit code")};
    if (exitCode != 0)
        return {false, QStringLiteral("Process returned exit code %1\n\n\"%2\"")
                           .arg(exitCode)
                           .arg(describeInstallerExitCode(exitCode))};
    return {true, QStringLiteral("Process succeeded")};
}

void UpdateSession::doImageRestore(QString workingDirectory, QString scriptName, QString destinationDisk)
{
    runInstaller(host_paths::tool(mac_tools::Tool::Shell), workingDirectory, scriptName, destinationDisk);
}

void UpdateSession::runInstaller(const QString &shell, const QString &workingDirectory,
                                      const QString &scriptName, const QString &destinationDisk)
{
    // Whichever layout accepted the image, the log names the script that runs.
    const QString scriptPath = workingDirectory + QLatin1Char('/') + scriptName;
    const QString digest = FileHasher::computeHash(scriptPath);
    log(QStringLiteral("Installer %1 sha256 %2, destination %3")
            .arg(scriptPath, digest.isEmpty() ? QStringLiteral("(unreadable)") : digest, destinationDisk));

    update_flow::InstallerJob job;
    job.program = shell;
    job.arguments = QStringList{scriptName, destinationDisk};
    job.workingDirectory = workingDirectory;
    job.environment = installer_environment::forThisHost();
    job.caption = update_ending::installerCaption();
    // The installer's transcript outlives the window in the log.
    job.line = [this](const QString &line) {
        log(QStringLiteral("Installer: ") + line);
        if (const std::optional<InstallerStep> step = parseInstallerStep(line))
            lastInstaller.stepsStarted = std::max(lastInstaller.stepsStarted, step->step);
    };
    job.closeRefused = [] {
        log(QStringLiteral("The operator tried to close the installer window while it ran; it stays open"));
    };
    lastInstaller = InstallerResult();
    lastInstaller.message = QStringLiteral("The installer could not be started.");
    job.ended = [this](int exitCode, QProcess::ExitStatus exitStatus) {
        const InstallerOutcome outcome = installerOutcome(exitCode, exitStatus);
        lastInstaller.ended = true;
        lastInstaller.exitCode = exitCode;
        lastInstaller.exitStatus = exitStatus;
        lastInstaller.message = outcome.message;
        // Recorded before anything else happens: a run killed from here on is
        // finished at the next start.
        if (custody) {
            custody->installerCode = exitCode;
            custody->installerCrashed = exitStatus == QProcess::CrashExit;
            if (!recordCustodyPhase(data_custody::Phase::InstallerEnded))
                log(QStringLiteral("The end of the installer could not be recorded"));
        }
        log(QStringLiteral("Installer ended with exit code %1 (%2): %3")
                .arg(exitCode)
                .arg(exitStatus == QProcess::NormalExit ? QStringLiteral("normal exit") : QStringLiteral("crash exit"),
                     outcome.message));
    };
    installerStarted = false;
    installerRefusal.clear();
    QElapsedTimer sinceCheck;
    job.started = [this, &sinceCheck] {
        installerStarted = true;
        log(QStringLiteral("Installer started %1 ms after the last look at the drive").arg(sinceCheck.elapsed()));
    };
    if (!frontEnd) {
        installerRefusal = QStringLiteral("Nothing can show the installer's run.");
        log(QStringLiteral("Installer not started: ") + installerRefusal);
        return;
    }
    const bool started = frontEnd->runInstaller(job, [this, &sinceCheck] {
        if (installerStartGuard && !installerStartGuard(&installerRefusal)) {
            log(QStringLiteral("Installer not started: ") + installerRefusal);
            return false;
        }
        sinceCheck.start();
        return true;
    });
    if (!started)
        return;
}
