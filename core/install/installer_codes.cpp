#include "core/install/installer_codes.h"

#include "core/image/release_versions.h"

#include <QCoreApplication>

namespace installer {

namespace {

// The words of this table are translated in the "installer" context.
QString tr(const char *text)
{
    return QCoreApplication::translate("installer", text);
}

const char kSupport[] = QT_TRANSLATE_NOOP("installer", "If it fails the same way again, send the log of this run "
                                                       "to support.");
const char kAgain[] = QT_TRANSLATE_NOOP("installer", "Start the update again with this drive.");

struct Meaning
{
    int code;
    const char *description; // the installer's own words (not translated: support reads them)
    const char *cause;
    const char *next;
    bool support; // the next step ends with the request for the log
};

// Every code the installer documents; anything else is kUnknownCode.
const Meaning kMeanings[] = {
    {2, "The command (with elevated privileges) returned a non-normal exit status",
     QT_TRANSLATE_NOOP("installer", "A step the installer ran with administrator rights failed."), kAgain, true},
    {3, "Failure related to calling the 'plutil' command to interpret plist content",
     QT_TRANSLATE_NOOP("installer", "The installer could not read its own settings: the update image may be damaged."),
     QT_TRANSLATE_NOOP("installer", "Get the image again (Online Update downloads a fresh copy), then start the "
                                    "update again."),
     false},
    {4, "Failure related to calling the 'jq' command to interpet json content",
     QT_TRANSLATE_NOOP("installer", "The installer could not read its own settings: the update image may be damaged."),
     QT_TRANSLATE_NOOP("installer", "Get the image again (Online Update downloads a fresh copy), then start the "
                                    "update again."),
     false},
    {5, "Failure related to determining the APFS physical store of a given disk",
     QT_TRANSLATE_NOOP("installer", "The installer could not find the drive's volumes it writes to."),
     QT_TRANSLATE_NOOP("installer", "Unplug the drive, plug it in again, wait until the Mac shows it, then start the "
                                    "update again."),
     false},
    {6, "Failure related to locating the APFS volume with a given name",
     QT_TRANSLATE_NOOP("installer", "The installer could not find the drive's volumes it writes to."),
     QT_TRANSLATE_NOOP("installer", "Unplug the drive, plug it in again, wait until the Mac shows it, then start the "
                                    "update again."),
     false},
    {143, "Image-Restore received a SIGTERM signal and ended abruptly",
     QT_TRANSLATE_NOOP("installer", "The installer was stopped from outside before it had finished."),
     QT_TRANSLATE_NOOP("installer", "Start the update again with this drive and let the installer finish; do not "
                                    "shut down or log out while it runs."),
     false},
    {251, "Image-Restore was quit whilst performing an image restore operation",
     QT_TRANSLATE_NOOP("installer", "The installer was quit while it was writing the drive."),
     QT_TRANSLATE_NOOP("installer", "Start the update again with this drive and let the installer finish; do not "
                                    "quit it while it runs."),
     false},
    {252, "Failure to authorize Image-Restore to write to perform restore",
     QT_TRANSLATE_NOOP("installer", "The installer was not allowed to write the drive: the Mac's request for an "
                                    "administrator's name and password was cancelled or refused."),
     QT_TRANSLATE_NOOP("installer", "Start the update again with this drive and, when the Mac asks, enter the name "
                                    "and password of an administrator of this Mac."),
     false},
    {253, "Error from Image-Restore when unmounting source media volumes ",
     QT_TRANSLATE_NOOP("installer", "The installer could not set the update image's own volumes aside."),
     QT_TRANSLATE_NOOP("installer", "Quit other apps that may use the update image, then start the update again."),
     true},
    {254, "Error from Image-Restore when unmounting destination media volumes ",
     QT_TRANSLATE_NOOP("installer", "The installer could not unmount the drive's volumes: something on the Mac was "
                                    "using the drive."),
     QT_TRANSLATE_NOOP("installer", "Close every Finder window and app that uses the drive (files opened from it), "
                                    "then start the update again."),
     false},
    {255, "Error caught in passing arguments to Image-Restore",
     QT_TRANSLATE_NOOP("installer", "The installer did not accept how it was started."), kAgain, true},
};

const Meaning kUnknownCode = {-1, "An unknown failure has occurred",
                              QT_TRANSLATE_NOOP("installer", "The installer failed for a reason it does not name."),
                              kAgain, true};

const Meaning kCrash = {-1, nullptr, QT_TRANSLATE_NOOP("installer", "The installer ended abruptly, without saying why."),
                        QT_TRANSLATE_NOOP("installer", "Start the update again with this drive and let the "
                                                       "installer finish."),
                        true};

const Meaning &meaningOf(int code)
{
    for (const Meaning &meaning : kMeanings)
        if (meaning.code == code)
            return meaning;
    return kUnknownCode;
}

} // namespace

QString describeExitCode(int code)
{
    return QLatin1String(meaningOf(code).description);
}

QString outcomeText(int exitCode, bool crashed)
{
    if (crashed)
        return QStringLiteral("Process terminated without an exit code");
    if (exitCode != 0)
        return QStringLiteral("Process returned exit code %1\n\n\"%2\"").arg(exitCode).arg(describeExitCode(exitCode));
    return QStringLiteral("Process succeeded");
}

Failure failure(int exitCode, bool crashed)
{
    if (!crashed && exitCode == 0)
        return Failure();
    const Meaning &meaning = crashed ? kCrash : meaningOf(exitCode);
    Failure failure;
    failure.cause = tr(meaning.cause);
    failure.next = tr(meaning.next);
    if (meaning.support)
        failure.next += QLatin1Char(' ') + tr(kSupport);
    failure.detail = outcomeText(exitCode, crashed);
    return failure;
}

QString driveAfterFailure(const QString &before, const QString &now, int stepsStarted)
{
    const bool known = !now.isEmpty() && now != QLatin1String(release_versions::kUnknown);
    if (known && stepsStarted == 0 && now == before)
        return tr("The installer reported no writing step, and the drive still carries the release %1 (read back "
                  "from the drive).")
            .arg(now);
    const QString reads = known ? QLatin1Char(' ')
                                      + tr("It reads as the release %1 now, but the installer did not finish, so do "
                                           "not take it into the field as it is.")
                                            .arg(now)
                                : QLatin1Char(' ') + tr("The release on it cannot be read back.");
    return tr("The drive may be partly rewritten: the installer had begun to write it.") + reads;
}

QString caption()
{
    return tr("Installing Update to Destination Media: the installer is rewriting the TAVIK drive.\n"
              "Do not unplug the drive and do not shut the Mac down until the updater says it is done.");
}

QString endedLine(bool succeeded)
{
    return succeeded ? tr("The installer has finished. Your data is put back onto the drive next: do not unplug the "
                          "drive yet.")
                     : tr("The installer failed. Your data is put back onto the drive next: do not unplug the drive "
                          "yet.");
}

QString closeRefusalText()
{
    return tr("The installer is still writing the drive, so this window cannot be closed. It closes by itself when "
              "the installer has finished; stopping the installer half-way would leave the drive unusable.");
}

} // namespace installer
