// Running a release image's installer script in the command window.

#include "TavikImagerUpdater/tavikimagerupdater.h"

#include "FileHasher/filehasher.h"
#include "TavikImagerUpdater/commanddialog.h"
#include "TavikStaticFunctions/tavik_static_functions.h"
#include "TavikStaticFunctions/window_titles.h"

#include <QElapsedTimer>

namespace {

const char kRestoreSignature[] = "void TavikImagerUpdater::doImageRestore(QString, QString, QString)";

void log(const QString &message)
{
    tavik_static_functions::debug_normal(message, QLatin1String(kRestoreSignature));
}

} // namespace

QString TavikImagerUpdater::describeInstallerExitCode(int code)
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

TavikImagerUpdater::InstallerOutcome TavikImagerUpdater::installerOutcome(int exitCode,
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

void TavikImagerUpdater::doImageRestore(QString workingDirectory, QString scriptName, QString destinationDisk)
{
    runInstaller(QStringLiteral("/bin/sh"), workingDirectory, scriptName, destinationDisk);
}

void TavikImagerUpdater::runInstaller(const QString &shell, const QString &workingDirectory,
                                      const QString &scriptName, const QString &destinationDisk)
{
    log(QStringLiteral("Starts"));
    // Whichever layout accepted the image, the log names the script that runs.
    const QString scriptPath = workingDirectory + QLatin1Char('/') + scriptName;
    const QString digest = FileHasher::computeHash(scriptPath);
    log(QStringLiteral("Installer %1 sha256 %2, destination %3")
            .arg(scriptPath, digest.isEmpty() ? QStringLiteral("(unreadable)") : digest, destinationDisk));

    CommandDialog dialog(this, QSize(475, 400), 0.9);
    tavik_static_functions::set_window_position(&dialog, 0);
    dialog.setWindowTitle(window_titles::title(window_titles::kInstalling));
    dialog.setLabelText(QStringLiteral("Installing Update to Destination Media:"));
    dialog.setCommand(shell, {scriptName, destinationDisk}, workingDirectory);
    // The installer's transcript outlives the window in the log.
    connect(&dialog, &CommandDialog::outputLine, this,
            [](const QString &line) { log(QStringLiteral("Installer: ") + line); });
    connect(&dialog, &CommandDialog::closeRefused, this,
            [] { log(QStringLiteral("The operator tried to close the installer window while it ran; it stays open")); });
    lastInstaller = InstallerResult();
    lastInstaller.message = QStringLiteral("The installer could not be started.");
    dialog.setFinishedCallback([this, window = &dialog](QProcess *, int exitCode, QProcess::ExitStatus exitStatus) {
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
        if (outcome.succeeded)
            tavik_static_functions::show_information_message(window, outcome.message, 4);
        else
            tavik_static_functions::show_critical_message(window, outcome.message, 4);
    });
    installerStarted = false;
    installerRefusal.clear();
    if (installerStartGuard && !installerStartGuard(&installerRefusal)) {
        log(QStringLiteral("Installer not started: ") + installerRefusal);
        return;
    }
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    dialog.startCommand();
    installerStarted = true;
    log(QStringLiteral("Installer started %1 ms after the last look at the drive").arg(sinceCheck.elapsed()));
    dialog.exec();
    log(QStringLiteral("Ends"));
}
