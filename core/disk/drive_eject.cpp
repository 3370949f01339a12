#include "core/disk/drive_eject.h"

#include "platform/hostpaths.h"

#include <QStringList>

namespace drive_eject {

QString program()
{
    // By its absolute path, as every Mac tool: never what PATH finds first.
    return host_paths::tool(mac_tools::Tool::Diskutil);
}

QStringList arguments(const QString &wholeDiskNode)
{
    return {QStringLiteral("eject"), wholeDiskNode};
}

Outcome describe(const QString &driveDescription, const QString &refusal, bool toolSucceeded,
                 const QString &toolOutput, bool stillListed)
{
    Outcome outcome;
    if (!refusal.isEmpty()) {
        outcome.text = QStringLiteral("The drive was not ejected: %1\n\nWhat to do next: eject the TAVIK drive in "
                                      "the Finder (or wait until its volumes are gone from the desktop), then unplug "
                                      "it.")
                           .arg(refusal);
        outcome.summary = QStringLiteral("not ejected: ") + refusal;
        return outcome;
    }
    if (!toolSucceeded) {
        const QString said = toolOutput.trimmed().isEmpty() ? QString()
                                                            : QStringLiteral(" The Mac said: ") + toolOutput.trimmed();
        outcome.text = QStringLiteral("The drive %1 could not be ejected: something on the Mac may still be using it.%2"
                                      "\n\nWhat to do next: close every Finder window and app that uses the drive, then "
                                      "eject it in the Finder; unplug it only once its volumes are gone from the "
                                      "desktop. Your data and the update are on it already.")
                           .arg(driveDescription, said);
        outcome.summary = QStringLiteral("the eject failed: ") + toolOutput.trimmed();
        return outcome;
    }
    if (stillListed) {
        outcome.text = QStringLiteral("The Mac still lists the drive %1 after ejecting it, so it may not be safe to "
                                      "unplug yet.\n\nWhat to do next: eject it in the Finder; unplug it only once its "
                                      "volumes are gone from the desktop.")
                           .arg(driveDescription);
        outcome.summary = QStringLiteral("ejected, but the Mac still lists the drive");
        return outcome;
    }
    outcome.ejected = true;
    outcome.text = QStringLiteral("The drive %1 is ejected. It is safe to unplug it now.").arg(driveDescription);
    outcome.summary = QStringLiteral("ejected; the Mac no longer lists the drive");
    return outcome;
}

} // namespace drive_eject
