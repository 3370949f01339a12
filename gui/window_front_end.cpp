#include "gui/window_helpers.h"
#include "gui/window_front_end.h"

#include "gui/commanddialog.h"
#include "gui/drive_watcher.h"
#include "gui/tavikimagerupdater.h"
#include "core/base/tavik_log.h"
#include "core/base/window_titles.h"
#include "gui/downloader_gui.h"
#include "gui/copy_progress_dialog.h"
#include "gui/maindialog.h"
#include "gui/message_dialog.h"

#include <QLabel>


WindowFrontEnd::WindowFrontEnd(TavikImagerUpdater *controller)
    : controller(controller)
{
}

WindowFrontEnd::~WindowFrontEnd()
{
    delete copyWindow;
}

void WindowFrontEnd::copyStarted(update_flow::Phase phase, const QString &text, qint64 totalBytes)
{
    delete copyWindow;
    copyWindow = new copy_progress_dialog(controller);
    copyItem.clear();
    copyWindow->setWindowTitle(window_titles::title(phase == update_flow::Phase::Restore ? window_titles::kRestoring
                                                                                           : window_titles::kBackingUp));
    copyWindow->pub_set_operation(text);
    copyWindow->pub_set_total(totalBytes);
    copyWindow->show();
    window_helpers::set_window_position(copyWindow, 4);
    copyWindow->pub_start();
}

void WindowFrontEnd::copyProgressed(qint64 copiedBytes, const QString &item)
{
    if (!copyWindow)
        return;
    if (item != copyItem) {
        copyItem = item;
        copyWindow->pub_set_current_item(item);
    }
    copyWindow->pub_set_copied(copiedBytes);
}

void WindowFrontEnd::copyChecking(const QString &text)
{
    if (copyWindow)
        copyWindow->pub_set_checking(text);
}

void WindowFrontEnd::copyEnded(bool succeeded)
{
    if (!copyWindow)
        return;
    copyWindow->pub_finish(succeeded);
    copyWindow->close();
    delete copyWindow;
}

void WindowFrontEnd::status(update_flow::Phase phase, const QString &text)
{
    // The backup and the restore show their own progress.
    if (phase == update_flow::Phase::Backup || phase == update_flow::Phase::Restore)
        return;
    controller->chooser()->setStatusText(text);
    if (phase == update_flow::Phase::Ending)
        controller->chooser()->show();
}

void WindowFrontEnd::statusLine(const QString &text)
{
    if (text.isEmpty()) {
        if (lineShown)
            controller->chooser()->setStatusText(statusBeforeLine);
        lineShown = false;
        return;
    }
    if (!lineShown)
        statusBeforeLine = controller->chooser()->statusText();
    lineShown = true;
    controller->chooser()->setStatusText(text);
}

void WindowFrontEnd::copyStatusLine(const QString &text)
{
    statusLine(text);
}

void WindowFrontEnd::idle()
{
    controller->chooser()->setIdleStatus(QString());
}

namespace {

void logChoice(const QString &text)
{
    tavik_log::debug_normal(text, QStringLiteral("WindowFrontEnd"));
}

} // namespace

bool WindowFrontEnd::ask(update_flow::Question question, const QString &text, const drive_gate::FieldDrive *drive)
{
    message_dialog *dialog = controller->messages();
    const char *titleKey = window_titles::kUnverifiedImage;
    QString acceptText = QStringLiteral("Use This Image");
    if (question == update_flow::Question::ConfirmUpdate) {
        titleKey = window_titles::kConfirmUpdate;
        acceptText = QStringLiteral("Erase and Update");
    } else if (question == update_flow::Question::OlderRelease) {
        // Cancel stays the default: Return keeps the newer release.
        titleKey = window_titles::kOlderRelease;
        acceptText = QStringLiteral("Install Older Release");
    }
    dialog->setWindowTitle(window_titles::title(titleKey));
    dialog->pub_set_accept_text(acceptText);
    // The step's status line does not stand under a question: the question says it all.
    controller->chooser()->setStatusText(QString());
    // A "no" here is handled by the update, which has an image to eject.
    // While the question about a drive is open, the drive watcher looks on:
    // a drive unplugged or swapped meanwhile is said in the question itself.
    QString expected;
    if (drive) {
        drive_gate::Verdict found;
        found.outcome = drive_gate::Verdict::Outcome::Drive;
        found.drive = *drive;
        expected = drive_watch::statusLine(found);
    }
    askFollowingTheDrive(text, [text, expected](const QString &line, bool) {
        if (expected.isEmpty() || line == expected)
            return text;
        return text + QStringLiteral("\n\nThe drive asked about is not connected as it was: now %1. Press Cancel, "
                                     "or plug the drive in again; nothing is written to another drive.")
                          .arg(line);
    });
    logChoice(QStringLiteral("The operator answered \"%1\" with %2")
                  .arg(QLatin1String(titleKey), dialog->answeredWith()));
    return controller->yesNoAnswer;
}

void WindowFrontEnd::acknowledge(const char *titleKey, bool warning, const QString &text)
{
    if (titleKey)
        controller->messages()->setWindowTitle(window_titles::title(titleKey));
    controller->showMessageAndWait(warning ? QStringLiteral("Warning") : QStringLiteral("Info"), text);
}

bool WindowFrontEnd::lookAgain(const char *titleKey, bool, const QString &text)
{
    message_dialog *dialog = controller->messages();
    dialog->setWindowTitle(window_titles::title(titleKey));
    dialog->pub_set_accept_text(QStringLiteral("Look Again"));
    dialog->pub_set_reject_text(QStringLiteral("Quit"));
    dialog->pub_set_accept_default();
    // While the question is open the drive watcher looks on: a drive plugged
    // in (or put right) meanwhile is named in the question itself.
    // Quit is handled by the update, which ends the run as a refusal.
    askFollowingTheDrive(text, [text](const QString &line, bool usable) {
        return usable ? text + QStringLiteral("\n\nA usable drive is connected now (%1). Press Look Again to go on "
                                              "with it.")
                                   .arg(line)
                      : text;
    });
    logChoice(QStringLiteral("The operator answered \"%1\" with %2").arg(QLatin1String(titleKey), dialog->answeredWith()));
    return controller->yesNoAnswer;
}

void WindowFrontEnd::askFollowingTheDrive(const QString &text,
                                          const std::function<QString(const QString &, bool)> &textFor)
{
    message_dialog *dialog = controller->messages();
    DriveWatcher *watcher = controller->drives();
    const bool wasPaused = watcher->isPaused();
    const QMetaObject::Connection follow = QObject::connect(
        watcher, &DriveWatcher::signal_drive_status, dialog,
        [dialog, textFor](const QString &line, bool usable) { dialog->pub_update_text(textFor(line, usable)); });
    watcher->setPaused(false);
    controller->showMessageAndWait(QStringLiteral("Check_Yes_No"), text);
    QObject::disconnect(follow);
    watcher->setPaused(wasPaused);
}

void WindowFrontEnd::tell(update_flow::Result::Notice notice, const QString &text)
{
    tell(notice, text, nullptr);
}

void WindowFrontEnd::tell(update_flow::Result::Notice notice, const QString &text, const char *titleKey)
{
    const QString title = titleKey ? window_titles::title(titleKey) : QString();
    switch (notice) {
    case update_flow::Result::Notice::None: return;
    case update_flow::Result::Notice::Information:
        window_helpers::show_information_message(controller, text, 4, title);
        return;
    case update_flow::Result::Notice::Warning:
        window_helpers::show_warning_message(controller, text, 4, title);
        return;
    case update_flow::Result::Notice::Critical:
        window_helpers::show_critical_message(controller, text, 4, title);
        return;
    }
}

QString WindowFrontEnd::pickImage()
{
    const QString picked = controller->chooseOfflineImage();
    logChoice(picked.isEmpty() ? QStringLiteral("The operator chose no image (the file dialog was cancelled)")
                               : QStringLiteral("The operator chose the image ") + picked);
    return picked;
}

void WindowFrontEnd::downloadStarted(bool testingBuild, const std::function<void()> &cancel)
{
    delete downloadWindow;
    downloadWindow = new downloader_gui(nullptr, testingBuild);
    downloadWindow->downloadStarted(testingBuild, cancel);
    downloadWindow->show();
    window_helpers::set_window_position(downloadWindow, 4);
}

void WindowFrontEnd::downloadStep(const QString &text)
{
    if (downloadWindow)
        downloadWindow->downloadStep(text);
}

void WindowFrontEnd::downloadReceived(qint64 received, qint64 total)
{
    if (downloadWindow)
        downloadWindow->downloadReceived(received, total);
}

void WindowFrontEnd::downloadHashed(qint64 done, qint64 total)
{
    if (downloadWindow)
        downloadWindow->downloadHashed(done, total);
}

void WindowFrontEnd::downloadEnded(const DownloadOutcome &outcome)
{
    if (!downloadWindow)
        return;
    // A failure is told in the download window, in one message; the log keeps
    // the same words.
    downloadWindow->downloadEnded(outcome);
    downloadWindow->close();
    delete downloadWindow;
}

void WindowFrontEnd::installerStarted(const QString &caption)
{
    delete installerWindow;
    installerWindow = new CommandDialog(controller, QSize(475, 400), 0.9);
    window_helpers::set_window_position(installerWindow, 0);
    installerWindow->setWindowTitle(window_titles::title(window_titles::kInstalling));
    installerWindow->setLabelText(caption);
    QObject::connect(installerWindow, &CommandDialog::closeRefused, controller, [] {
        logChoice(QStringLiteral("The operator tried to close the installer window while it ran; it stays open"));
    });
    installerWindow->setModal(true);
    installerWindow->show();
    installerWindow->startCommand();
}

void WindowFrontEnd::installerLine(const QString &line)
{
    if (installerWindow)
        installerWindow->readOutput(line);
}

void WindowFrontEnd::installerEnded(const installer::Result &result)
{
    if (!installerWindow)
        return;
    // No message of its own at the end: the data is not back yet, and how
    // the update ended is told once, when it has.
    installerWindow->processFinished(result);
    delete installerWindow;
}

const char *WindowFrontEnd::lastMessageTitle(update_flow::Result::Kind kind)
{
    return kind == update_flow::Result::Kind::Updated ? window_titles::kUpdateComplete : window_titles::kUpdateFailed;
}

bool WindowFrontEnd::returnsToChooser(const update_flow::Result &result)
{
    return result.backToStart || result.kind == update_flow::Result::Kind::Declined;
}

void WindowFrontEnd::end(const update_flow::Result &result)
{
    // No step's words stay under the last message or the chooser.
    controller->chooser()->setStatusText(QString());
    // Back at the chooser, the run was no update: its message needs no verdict.
    // A "no" to the confirmation comes back here too: nothing was written,
    // and the operator may choose again or quit.
    if (returnsToChooser(result)) {
        tell(result.notice, result.text(), nullptr);
        controller->chooser()->setIdleStatus(QString());
        return;
    }
    if (result.kind == update_flow::Result::Kind::Updated) {
        // The last message offers to eject the drive; it is safe to unplug
        // only once the Mac no longer lists it.
        const bool eject = window_helpers::ask_with_default(controller, result.text(), 4,
                                                            window_titles::title(window_titles::kUpdateComplete),
                                                            ejectButtonText(), leaveButtonText());
        logChoice(eject ? QStringLiteral("The operator chose to eject the drive")
                        : QStringLiteral("The operator chose not to eject the drive"));
        if (eject) {
            const drive_eject::Outcome ejected = controller->engine().ejectConfirmedDrive();
            tell(ejected.ejected ? update_flow::Result::Notice::Information : update_flow::Result::Notice::Warning,
                 ejected.text, window_titles::kUpdateComplete);
        }
        controller->quit(0);
        return;
    }
    tell(result.notice, result.text(), lastMessageTitle(result.kind));
    controller->quit(32);
}
