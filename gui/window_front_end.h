#pragma once

// The window's face of the update: the message dialog asks and tells, the
// download window downloads, the file dialog picks an image, the command
// window runs the installer, and the chooser's status line shows the step.

#include "core/update/update_front_end.h"

#include <QPointer>

#include <functional>

class TavikImagerUpdater;
class copy_progress_dialog;

class CommandDialog;
class downloader_gui;

class WindowFrontEnd : public update_flow::FrontEnd,
                       public update_flow::CopyObserver,
                       public DownloadObserver,
                       public installer::Observer
{
public:
    explicit WindowFrontEnd(TavikImagerUpdater *controller);

    void status(update_flow::Phase phase, const QString &text) override;
    void idle() override;
    bool ask(update_flow::Question question, const QString &text, const drive_gate::FieldDrive *drive) override;
    void acknowledge(const char *titleKey, bool warning, const QString &text) override;
    // Asks "Look Again" (the default: it only reads the disks) or "Quit".
    bool canLookAgain() const override { return true; }
    bool lookAgain(const char *titleKey, bool warning, const QString &text) override;
    void tell(update_flow::Result::Notice notice, const QString &text) override;
    // The same with the window's title (a window_titles key).
    void tell(update_flow::Result::Notice notice, const QString &text, const char *titleKey);
    QString pickImage() override;
    update_flow::CopyObserver *copyObserver() override { return this; }
    DownloadObserver *downloadObserver() override { return this; }
    installer::Observer *installerObserver() override { return this; }

    // The release's download in the download window, open while it runs.
    void downloadStarted(bool testingBuild, const std::function<void()> &cancel) override;
    void downloadStep(const QString &text) override;
    void downloadReceived(qint64 received, qint64 total) override;
    void downloadHashed(qint64 done, qint64 total) override;
    void downloadEnded(const DownloadOutcome &outcome) override;

    // The installer's run in the command window, open while it runs.
    void installerStarted(const QString &caption) override;
    void installerLine(const QString &line) override;
    void installerEnded(const installer::Result &result) override;

    // The backup's and the restore's copies in the copy progress window,
    // open from the start of a copy to its end.
    void copyStarted(update_flow::Phase phase, const QString &text, qint64 totalBytes) override;
    void copyProgressed(qint64 copiedBytes, const QString &item) override;
    void copyChecking(const QString &text) override;
    void copyEnded(bool succeeded) override;
    // The chooser's status line shows the copy's own line while it runs.
    void statusLine(const QString &text) override;
    void copyStatusLine(const QString &text) override;

    // How the window ends a run: its last message, then back to the chooser
    // (nothing written: the operator said no, or the run went back), or the
    // process ends (status 0 when updated, else 32). After an update the last
    // message offers to eject the drive and says when it is safe to unplug.
    void end(const update_flow::Result &result);
    static bool returnsToChooser(const update_flow::Result &result);
    static QString ejectButtonText() { return QStringLiteral("Eject"); }
    static QString leaveButtonText() { return QStringLiteral("Don't Eject"); }
    // The title of a run's last message: whether the update is complete.
    static const char *lastMessageTitle(update_flow::Result::Kind kind);

    ~WindowFrontEnd() override;

private:
    // Asks the yes/no question with text while the drive watcher looks on;
    // textFor gives the question's text for each look (its line, usable).
    void askFollowingTheDrive(const QString &text, const std::function<QString(const QString &, bool)> &textFor);

    TavikImagerUpdater *controller;
    QPointer<copy_progress_dialog> copyWindow;
    QPointer<downloader_gui> downloadWindow;
    QPointer<CommandDialog> installerWindow;
    QString copyItem;
    QString statusBeforeLine; // the step's status while a copy's line is shown
    bool lineShown = false;
};
