#include "core/base/progress_text.h"
#include "gui/window_helpers.h"
#include "core/custody/data_custody.h"
#include "gui/tavikimagerupdater.h"
#include "core/image/temp_folders.h"
#include "platform/hostpaths.h"
#include "platform/mountpoints.h"
#include "gui/maindialog.h"

#include <QCoreApplication>
#include <QDebug>

#include <cstdlib>

void TavikImagerUpdater::doExitWorkAndQuit(QString path)
{
    mainDialog->setStatusText(QLatin1String(progress_text::kPleaseWait));
    mainDialog->show();
    // The chooser shows its status before the settling, which may copy the
    // data back for minutes, holds this thread.
    QCoreApplication::processEvents();
    updateEngine->settleStoppedRun(path);
    const Custody &custody = updateEngine->custody();
    if (custody.record() && custody.lastSettlement().backupKept)
        window_helpers::show_warning_message(
            this, data_custody::keptBackupWarning(custody.record()->backupFolder, custody.lastSettlement().why), 4);
    quit(32);
}
