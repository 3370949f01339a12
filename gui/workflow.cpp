// The update in the window: its questions, texts and file dialog; the steps
// themselves are update_flow::Engine's.

#include "gui/window_helpers.h"
#include "gui/tavikimagerupdater.h"

#include "core/custody/data_custody.h"
#include "core/image/release_versions.h"

#include "core/update/update_engine.h"
#include "gui/window_front_end.h"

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
    window_helpers::set_window_position(messageDialog, 4);
    yesNoAnswered = false;
    // The answer arrives through the dialog's signal; a "no" ends the process
    // in the slot itself.
    QEventLoop loop;
    connect(messageDialog, &message_dialog::signal_yes_no_check, &loop, &QEventLoop::quit);
    if (!yesNoAnswered)
        loop.exec();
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
    window_helpers::set_window_position(&dialog, 0);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first().trimmed();
}

void TavikImagerUpdater::mainWorkerRoutine(int updateType)
{
    update_flow::Request request;
    request.offline = updateType & OfflineUpdate;
    request.testingBuild = updateType & TestingBuildUpdate;
    windowFrontEnd->end(updateEngine->run(request));
}
