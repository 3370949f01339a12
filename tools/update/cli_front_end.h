#pragma once

// The command line's face of the update: questions on the terminal itself
// (or answered by --yes with the disk named by --drive), progress as lines of
// text or as JSON events, the download and the installer without a window.
// Text goes out escaped (cli_output::escaped); errors and warnings on
// standard error, the rest on standard output.

#include "core/update/update_front_end.h"
#include "tools/update/cli_options.h"

#include "core/base/time_left_estimate.h"

#include <QElapsedTimer>
#include <QJsonObject>

namespace update_flow {
class Engine;
}

namespace drive_gate {
struct FieldDrive;
}

// What a run leaves that its result names.
struct RunFacts
{
    QString release;      // the release on the drive, read back at the end; empty when not read
    QString backupFolder; // this run's backup folder; empty when no backup was made
    bool backupKept = false;
};

class CliFrontEnd : public update_flow::FrontEnd,
                    public update_flow::CopyObserver,
                    public DownloadObserver,
                    public installer::Observer
{
public:
    explicit CliFrontEnd(const update_cli::Options &options);

    void status(update_flow::Phase phase, const QString &text) override;
    void idle() override {}
    bool ask(update_flow::Question question, const QString &text, const drive_gate::FieldDrive *drive) override;
    void acknowledge(const char *titleKey, bool warning, const QString &text) override;
    void tell(update_flow::Result::Notice notice, const QString &text) override;
    // No usable drive: told, or at a station only logged, since the drive's
    // line there says why once.
    bool lookAgain(const char *titleKey, bool warning, const QString &text) override;
    QString pickImage() override { return QString(); }
    bool stopRequested() override;
    update_flow::CopyObserver *copyObserver() override { return this; }
    DownloadObserver *downloadObserver() override { return this; }
    installer::Observer *installerObserver() override { return this; }

    // The download as progress lines or events; a failure told as an error.
    void downloadStarted(bool testingBuild, const std::function<void()> &cancel) override;
    void downloadStep(const QString &text) override;
    void downloadReceived(qint64 received, qint64 total) override { progress("download", received, total); }
    void downloadHashed(qint64 done, qint64 total) override { progress("digest", done, total); }
    void downloadEnded(const DownloadOutcome &outcome) override;

    // Each line of the installer as an event ("installer: ..."), with the
    // step it reports.
    void installerStarted(const QString &caption) override;
    void installerLine(const QString &line) override;
    void installerEnded(const installer::Result &result) override;

    // The backup's and the restore's copies as progress lines ("backup: 1.2 GB
    // of 3.4 GB, about 0:42 left"), throttled as the download's are, or as
    // progress events with phase, done, total and left.
    void copyStarted(update_flow::Phase phase, const QString &text, qint64 totalBytes) override;
    // The image's private copy is its digest's read: shown as the digest's progress.
    void imageRead(qint64 done, qint64 total) override { progress("digest", done, total); }
    void copyProgressed(qint64 copiedBytes, const QString &item) override;
    void copyChecking(const QString &text) override;
    void copyEnded(bool succeeded) override;

    // A stop was asked (SIGINT, SIGTERM): honoured between steps until the
    // installer starts, refused with a message from then on.
    void signalled(int number);
    // Who sees an event's text: --quiet leaves out Normal; Error goes to
    // standard error and, as Shown, is always printed.
    enum class Show { Normal, Shown, Error };
    // One event: a line of text, or the object as JSON on standard output.
    void event(const QString &kind, QJsonObject fields, const QString &text, Show show = Show::Normal);
    using Facts = RunFacts;
    // What the engine's last run leaves: the release is read back from the
    // drive the operator confirmed, when that drive is connected.
    static Facts factsOf(update_flow::Engine &engine);
    // The last line of a run.
    void result(const update_flow::Result &result, int status, const Facts &facts = RunFacts());
    // The drive as events carry it (a question's, a station's).
    static QJsonObject driveObject(const drive_gate::FieldDrive &drive);
    // The signal whose stop was honoured; 0 when none was.
    int stopSignal() const { return stopSignal_; }
    // The exit status of a run's result: a run stopped by a signal before
    // anything was written ends with 128 plus the signal's number.
    int statusOf(const update_flow::Result &result) const;
    // With a station: the drive the gate picked is accepted without a question.
    void setStation(bool on) { station = on; }
    // A run has ended: a stop is honoured again.
    void runEnded() { phase = update_flow::Phase::Drive; }
    // Reads signals that arrived while no event loop ran.
    std::function<void()> pollSignals;
    int stopDescriptor = -1; // readable when a stop signal came

    static int exitStatus(const update_flow::Result &result);
    static const char *phaseName(update_flow::Phase phase);

private:
    // A line typed on the terminal fd; empty when a stop was asked meanwhile.
    QString readAnswer(int fd);
    // Writes text (already escaped) to standard output or standard error,
    // ending a progress line left open first.
    void write(const QString &text, bool toError);
    void progress(const char *phase, qint64 done, qint64 total);
    // Whether a progress line is due now: at most one a second, and the last.
    bool progressDue(bool last);
    // One progress line or event.
    void showProgress(const char *phase, const QString &amount, qint64 done, qint64 total, bool last,
                      const QString &left, qint64 secondsLeft);
    void copyLine(bool last);

    update_cli::Options options;
    bool terminal = false; // standard output is a terminal: progress rewrites its line
    bool progressOpen = false; // a progress line waits to be rewritten
    bool station = false;
    bool stopAsked_ = false;
    int stopSignal_ = 0;
    bool installing_ = false;
    std::function<void()> cancelDownload; // while a download runs
    QElapsedTimer progressClock;
    qint64 lastShown = -1;
    // The time left of the download's or digest's amounts, of the phase named.
    time_left_estimate left;
    const char *leftOf = nullptr;
    QElapsedTimer leftClock;
    update_flow::Phase phase = update_flow::Phase::Drive;
    // The copy under way.
    const char *copyPhase = nullptr;
    qint64 copyTotal = 0;
    qint64 copyDone = 0;
    qint64 copyShown = -1; // the amount of the last line shown
    bool finalShown = false; // ... and whether it was the copy's last
    QElapsedTimer copyClock;
    time_left_estimate copyLeft;
};
