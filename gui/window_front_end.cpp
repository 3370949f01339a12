#include "gui/window_helpers.h"
#include "gui/window_front_end.h"

#include "gui/commanddialog.h"
#include "gui/tavikimagerupdater.h"
#include "core/base/tavik_static_functions.h"
#include "core/base/window_titles.h"
#include "core/download/download_failure.h"
#include "gui/downloader_gui.h"
#include "gui/copy_progress_dialog.h"
#include "gui/maindialog.h"
#include "gui/message_dialog.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <memory>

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

void WindowFrontEnd::idle()
{
    controller->chooser()->setIdleStatus(QString());
}

bool WindowFrontEnd::ask(update_flow::Question question, const QString &text, const drive_gate::FieldDrive *)
{
    message_dialog *dialog = controller->messages();
    if (question == update_flow::Question::ConfirmUpdate) {
        dialog->setWindowTitle(window_titles::title(window_titles::kConfirmUpdate));
        dialog->pub_set_accept_text(QStringLiteral("Erase and Update"));
    } else {
        dialog->setWindowTitle(window_titles::title(window_titles::kUnverifiedImage));
    }
    // A "no" here is handled by the update, which has an image to eject.
    controller->exitOnNo = false;
    controller->showMessageAndWait(QStringLiteral("Check_Yes_No"), text);
    controller->exitOnNo = true;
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
    // Quit is handled by the update, which ends the run as a refusal.
    controller->exitOnNo = false;
    controller->showMessageAndWait(QStringLiteral("Check_Yes_No"), text);
    controller->exitOnNo = true;
    return controller->yesNoAnswer;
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
    return controller->chooseOfflineImage();
}

update_flow::Download WindowFrontEnd::download(bool testingBuild)
{
    update_flow::Download result;
    std::unique_ptr<downloader_gui> window(new downloader_gui(nullptr, testingBuild));
    window->show();
    window_helpers::set_window_position(window.get(), 4);
    window->pub_start_download();
    if (!window->pub_is_run_ended()) {
        // The window's own waits normally see the run through; should it come
        // back early, wait without spinning until it has ended.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (window->pub_is_run_ended())
                loop.quit();
        });
        poll.start(100);
        loop.exec();
    }
    if (window->pub_is_cancelled()) {
        result.outcome = update_flow::Download::Outcome::Cancelled;
    } else if (!window->pub_is_run_completed()) {
        // The download window has told the operator the cause and what to
        // do next, in one message; the log keeps the same words.
        result.failure = window->pub_failure_text();
    } else if (!window->pub_is_hash_valid()) {
        result.failure = download_failure::operator_message(download_failure::cause::digest_mismatch);
    } else {
        result.outcome = update_flow::Download::Outcome::Done;
        result.path = window->pub_get_validated_file_paths().value(0);
    }
    window->close();
    return result;
}

bool WindowFrontEnd::runInstaller(const update_flow::InstallerJob &job, const std::function<bool()> &start)
{
    CommandDialog dialog(controller, QSize(475, 400), 0.9);
    window_helpers::set_window_position(&dialog, 0);
    dialog.setWindowTitle(window_titles::title(window_titles::kInstalling));
    dialog.setLabelText(job.caption);
    dialog.setCommand(job.program, job.arguments, job.workingDirectory);
    QObject::connect(&dialog, &CommandDialog::outputLine, controller, [&job](const QString &line) { job.line(line); });
    QObject::connect(&dialog, &CommandDialog::closeRefused, controller, [&job] { job.closeRefused(); });
    dialog.setFinishedCallback([&job, window = &dialog](QProcess *, int exitCode, QProcess::ExitStatus exitStatus) {
        job.ended(exitCode, exitStatus);
        const UpdateSession::InstallerOutcome outcome = UpdateSession::installerOutcome(exitCode, exitStatus);
        if (outcome.succeeded)
            window_helpers::show_information_message(window, outcome.message, 4);
        else
            window_helpers::show_critical_message(window, outcome.message, 4);
    });
    if (!start())
        return false;
    dialog.startCommand();
    if (job.started)
        job.started();
    dialog.exec();
    return true;
}

const char *WindowFrontEnd::lastMessageTitle(update_flow::Result::Kind kind)
{
    return kind == update_flow::Result::Kind::Updated ? window_titles::kUpdateComplete : window_titles::kUpdateFailed;
}

void WindowFrontEnd::end(const update_flow::Result &result)
{
    // Back at the chooser, the run was no update: its message needs no verdict.
    tell(result.notice, result.text,
                                    result.backToStart ? nullptr : lastMessageTitle(result.kind));
    if (result.backToStart)
        return;
    const bool fine = result.kind == update_flow::Result::Kind::Updated
                      || result.kind == update_flow::Result::Kind::Declined;
    controller->exitProcess(fine ? 0 : 32);
}
