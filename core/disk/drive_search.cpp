#include "core/disk/drive_search.h"

#include "core/disk/disk_queries.h"
#include "core/base/window_titles.h"

namespace drive_search {

namespace {

const char kNoUsableDrive[] = "No usable TAVIK drive was found.";

QString nextStep(bool lookAgain, const QString &what)
{
    return lookAgain ? QStringLiteral("%1, then press Look Again. Quit ends the updater; nothing was written.").arg(what)
                     : QStringLiteral("%1, then start the update again. Nothing was written.").arg(what);
}

} // namespace

Finding classify(bool volumesListed, const drive_gate::Verdict &verdict)
{
    if (!volumesListed)
        return Finding::NoVolumes;
    if (verdict.isDrive() && DiskQueries::isUsableDriveNode(verdict.drive.node))
        return Finding::Usable;
    return verdict.outcome == drive_gate::Verdict::Outcome::Refused ? Finding::Refused : Finding::NoDrive;
}

Message message(Finding finding, const QString &reason, bool lookAgain)
{
    Message message;
    switch (finding) {
    case Finding::Usable:
        message.titleKey = nullptr;
        message.warning = false;
        return message;
    case Finding::NoVolumes:
        message.titleKey = window_titles::kNoDrive;
        message.warning = false;
        message.text = QStringLiteral("Failed to find any drive. Exiting.\n\n"
                                      "The Mac lists no mounted volume at all, so the TAVIK drive (its main volume "
                                      "is named \"TAVIK VOQ\") cannot be found.\n\n")
                       + nextStep(lookAgain, QStringLiteral("Connect the drive and wait until the Mac shows it"));
        message.summary = QStringLiteral("no drive was found");
        return message;
    case Finding::NoDrive:
        message.titleKey = window_titles::kNoDrive;
        if (lookAgain) {
            message.text = QLatin1String(kNoUsableDrive)
                           + (reason.trimmed() == QLatin1String(kNoUsableDrive) ? QString()
                                                                                 : QStringLiteral("\n\n") + reason)
                           + QStringLiteral("\n\n")
                           + nextStep(true, QStringLiteral("Connect the drive (its main volume is named \"TAVIK "
                                                           "VOQ\") and wait until the Mac shows it"));
        } else {
            message.text = QLatin1String(kNoUsableDrive)
                           + QStringLiteral(" Connect the drive (its main volume is named \"TAVIK VOQ\") and start "
                                            "the updater again.\n\n")
                           + reason;
        }
        message.summary = QStringLiteral("no usable drive: ") + reason;
        return message;
    case Finding::Refused:
        message.titleKey = window_titles::kDriveRefused;
        // The gate's reason names the cause and what to change.
        message.text = lookAgain ? reason
                                       + QStringLiteral("\n\nOnce that is done, press Look Again. Quit ends the "
                                                        "updater; nothing was written.")
                                 : reason;
        message.summary = QStringLiteral("no usable drive: ") + reason;
        return message;
    }
    return message;
}

} // namespace drive_search
