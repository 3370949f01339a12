#include "tools/update/cli_front_end.h"

#include "core/disk/drive_gate.h"
#include "core/install/installer_progress.h"
#include "core/install/installer_runner.h"
#include "core/base/tavik_static_functions.h"
#include "core/download/release_download.h"
#include "core/custody/copy_progress.h"
#include "core/base/progress_text.h"

#include <QJsonDocument>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

void log(const QString &message)
{
    tavik_static_functions::debug_normal(message, QStringLiteral("tavik-update"));
}

QJsonObject identityObject(const drive_gate::FieldDrive &drive)
{
    const drive_gate::DriveIdentity &id = drive.identity;
    return QJsonObject{{QStringLiteral("disk"), drive.diskName()},
                       {QStringLiteral("name"), drive.describe()},
                       {QStringLiteral("media"), id.mediaName},
                       {QStringLiteral("bytes"), id.diskBytes},
                       {QStringLiteral("volumeUuid"), id.volumeUuid},
                       {QStringLiteral("partitionUuid"), id.partitionUuid},
                       {QStringLiteral("diskUuid"), id.diskUuid}};
}

} // namespace

QString CliFrontEnd::readAnswer()
{
    // Read by hand: a stop signal ends the wait (the read is not restarted).
    QByteArray line;
    char c = 0;
    for (;;) {
        // Waits for a key or a stop signal, whichever comes first.
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        if (::poll(waits, stopDescriptor >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        if (stopRequested())
            break;
        if (!(waits[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1 && c != '\n') {
            line += c;
            continue;
        }
        if (n < 0 && errno == EINTR && !stopRequested())
            continue;
        break;
    }
    return stopAsked_ ? QString() : QString::fromLocal8Bit(line);
}

CliFrontEnd::CliFrontEnd(const update_cli::Options &options)
    : options(options)
    , out(stdout)
    , terminal(!options.json && ::isatty(STDOUT_FILENO))
{
}

const char *CliFrontEnd::phaseName(update_flow::Phase phase)
{
    switch (phase) {
    case update_flow::Phase::Drive: return "drive";
    case update_flow::Phase::Download: return "download";
    case update_flow::Phase::Image: return "image";
    case update_flow::Phase::Backup: return "backup";
    case update_flow::Phase::Installer: return "installer";
    case update_flow::Phase::Restore: return "restore";
    case update_flow::Phase::Ending: return "ending";
    }
    return "drive";
}

int CliFrontEnd::exitStatus(const update_flow::Result &result)
{
    switch (result.kind) {
    case update_flow::Result::Kind::Updated: return update_cli::kUpdated;
    case update_flow::Result::Kind::Declined:
    case update_flow::Result::Kind::Refused: return update_cli::kRefused;
    case update_flow::Result::Kind::FailedDataOnDrive: return update_cli::kFailedDataOnDrive;
    case update_flow::Result::Kind::FailedDataInBackup: return update_cli::kFailedDataInBackup;
    }
    return update_cli::kRefused;
}

void CliFrontEnd::event(const QString &kind, QJsonObject fields, const QString &text)
{
    if (options.json) {
        fields.insert(QStringLiteral("event"), kind);
        out << QJsonDocument(fields).toJson(QJsonDocument::Compact) << '\n';
    } else {
        out << text << '\n';
    }
    out.flush();
}

void CliFrontEnd::status(update_flow::Phase now, const QString &text)
{
    phase = now;
    lastShown = -1;
    event(QStringLiteral("status"), {{QStringLiteral("phase"), QLatin1String(phaseName(now))}, {QStringLiteral("text"), text}},
          text);
}

bool CliFrontEnd::progressDue(bool last)
{
    if (!progressClock.isValid())
        progressClock.start();
    const qint64 now = progressClock.elapsed();
    if (lastShown >= 0 && now - lastShown < 1000 && !last)
        return false;
    if (lastShown < 0)
        progressClock.restart();
    lastShown = progressClock.elapsed();
    return true;
}

void CliFrontEnd::showProgress(const char *what, const QString &amount, qint64 done, qint64 total, bool last,
                               const QString &left, qint64 secondsLeft)
{
    const QString line = QStringLiteral("%1: %2%3")
                             .arg(QLatin1String(what), amount, left.isEmpty() ? QString() : QStringLiteral(". ") + left);
    if (options.json) {
        QJsonObject fields{{QStringLiteral("phase"), QLatin1String(what)},
                           {QStringLiteral("done"), done},
                           {QStringLiteral("total"), total},
                           {QStringLiteral("left"), left}};
        if (secondsLeft >= 0)
            fields.insert(QStringLiteral("secondsLeft"), secondsLeft);
        event(QStringLiteral("progress"), fields, line);
    } else if (terminal) {
        out << '\r' << line << (last ? "\n" : "");
        out.flush();
    } else {
        event(QStringLiteral("progress"), {}, line);
    }
}

void CliFrontEnd::progress(const char *what, qint64 done, qint64 total)
{
    // Every amount feeds the time left; at most one line a second is shown.
    if (!leftOf || qstrcmp(leftOf, what) != 0) {
        leftOf = what;
        left.clear();
        leftClock.start();
    }
    left.add(leftClock.elapsed(), done, total);
    if (!progressDue(done == total))
        return;
    const std::optional<qint64> seconds = left.seconds_left();
    // Amounts in the unit that suits them: a small image is not "0MB of 0MB".
    showProgress(what, progress_text::amount(done, total), done, total, done == total,
                 seconds ? progress_text::time_left(*seconds) : QString(), seconds.value_or(-1));
}

void CliFrontEnd::copyStarted(update_flow::Phase now, const QString &text, qint64 totalBytes)
{
    copyPhase = phaseName(now);
    copyTotal = totalBytes;
    copyDone = 0;
    copyShown = -1;
    finalShown = false;
    lastShown = -1;
    copyClock.start();
    copyLeft.clear();
    event(QStringLiteral("status"),
          {{QStringLiteral("phase"), QLatin1String(copyPhase)},
           {QStringLiteral("text"), text},
           {QStringLiteral("total"), totalBytes}},
          text);
    copyLine(false);
}

void CliFrontEnd::copyLine(bool last)
{
    last = last || (copyTotal > 0 && copyDone >= copyTotal);
    if (!copyPhase || !progressDue(last))
        return;
    copyShown = copyDone;
    finalShown = last;
    copyLeft.add(copyClock.elapsed(), copyDone, copyTotal);
    const std::optional<qint64> seconds = copyLeft.seconds_left();
    showProgress(copyPhase, copy_progress::amountText(copyDone, copyTotal), copyDone, copyTotal, last,
                 seconds ? progress_text::time_left(*seconds) : QString(), seconds.value_or(-1));
}

void CliFrontEnd::copyProgressed(qint64 copiedBytes, const QString &)
{
    copyDone = copiedBytes;
    if (copyPhase)
        copyLeft.add(copyClock.elapsed(), copyDone, copyTotal);
    copyLine(false);
}

void CliFrontEnd::copyChecking(const QString &text)
{
    // The amount reached is shown before the check begins.
    if (copyShown != copyDone || !finalShown)
        copyLine(true);
    if (copyPhase)
        event(QStringLiteral("status"), {{QStringLiteral("phase"), QLatin1String(copyPhase)}, {QStringLiteral("text"), text}},
              text);
}

void CliFrontEnd::copyEnded(bool)
{
    // How the copy ended is told by the step that made it.
    if (copyShown != copyDone || !finalShown)
        copyLine(true);
    copyPhase = nullptr;
}

bool CliFrontEnd::ask(update_flow::Question question, const QString &text, const drive_gate::FieldDrive *drive)
{
    const bool confirm = question == update_flow::Question::ConfirmUpdate;
    QJsonObject fields{{QStringLiteral("question"), confirm ? QStringLiteral("confirm-update")
                                                            : QStringLiteral("unverified-image")},
                       {QStringLiteral("text"), text}};
    if (drive)
        fields.insert(QStringLiteral("drive"), identityObject(*drive));
    event(QStringLiteral("question"), fields, text);
    bool answer = false;
    QString how;
    if (confirm && station) {
        answer = drive != nullptr;
        how = QStringLiteral("a station updates the drive the gate accepted");
    } else if (confirm && options.yes) {
        answer = drive && drive->diskName() == options.drive;
        how = answer ? QStringLiteral("--yes --drive %1").arg(options.drive)
                     : QStringLiteral("--drive %1 does not name the drive found (%2); nothing was written")
                           .arg(options.drive, drive ? drive->diskName() : QStringLiteral("none"));
    } else if (!confirm && options.yes) {
        answer = options.acceptUnverified;
        how = answer ? QStringLiteral("--accept-unverified-image")
                     : QStringLiteral("the image's origin cannot be checked and --accept-unverified-image was not "
                                      "given; nothing was written");
    } else {
        const QString expected = confirm && drive ? drive->diskName() : QStringLiteral("yes");
        QTextStream err(stderr);
        err << QStringLiteral("Type %1 to go on, anything else to stop: ").arg(expected);
        err.flush();
        const QString typed = readAnswer().trimmed();
        answer = typed == expected;
        how = answer ? QStringLiteral("typed on the terminal") : QStringLiteral("not confirmed on the terminal");
    }
    log(QStringLiteral("The answer to \"%1\": %2 (%3)")
            .arg(confirm ? QStringLiteral("update the drive") : QStringLiteral("use the unverified image"),
                 answer ? QStringLiteral("yes") : QStringLiteral("no"), how));
    event(QStringLiteral("answer"), {{QStringLiteral("yes"), answer}, {QStringLiteral("how"), how}},
          (answer ? QStringLiteral("Confirmed: ") : QStringLiteral("Refused: ")) + how);
    return answer;
}

void CliFrontEnd::acknowledge(const char *, bool warning, const QString &text)
{
    tell(warning ? update_flow::Result::Notice::Warning : update_flow::Result::Notice::Information, text);
}

void CliFrontEnd::tell(update_flow::Result::Notice notice, const QString &text)
{
    const char *level = notice == update_flow::Result::Notice::Critical  ? "error"
                        : notice == update_flow::Result::Notice::Warning ? "warning"
                                                                          : "information";
    if (notice == update_flow::Result::Notice::None || text.isEmpty())
        return;
    event(QStringLiteral("message"), {{QStringLiteral("level"), QLatin1String(level)}, {QStringLiteral("text"), text}},
          QStringLiteral("%1: %2").arg(QLatin1String(level), text));
}

update_flow::Download CliFrontEnd::download(bool testingBuild)
{
    release_download fetch(testingBuild);
    downloading = &fetch;
    fetch.step = [this](const QString &text) { status(update_flow::Phase::Download, text); };
    fetch.downloaded = [this](qint64 done, qint64 total) { progress("download", done, total); };
    fetch.hashed = [this](qint64 done, qint64 total) { progress("digest", done, total); };
    const release_download::Outcome outcome = fetch.run();
    downloading = nullptr;
    update_flow::Download result;
    result.path = outcome.path;
    result.failure = outcome.failure;
    result.outcome = outcome.done        ? update_flow::Download::Outcome::Done
                     : outcome.cancelled ? update_flow::Download::Outcome::Cancelled
                                         : update_flow::Download::Outcome::Failed;
    if (result.outcome == update_flow::Download::Outcome::Failed)
        tell(update_flow::Result::Notice::Warning, outcome.failure);
    return result;
}

bool CliFrontEnd::runInstaller(const update_flow::InstallerJob &job, const std::function<bool()> &start)
{
    update_flow::InstallerJob shown = job;
    shown.line = [this, &job](const QString &line) {
        job.line(line);
        QJsonObject fields{{QStringLiteral("line"), line}};
        QString text = QStringLiteral("installer: ") + line;
        if (const std::optional<InstallerStep> step = parseInstallerStep(line)) {
            fields.insert(QStringLiteral("step"), step->step);
            fields.insert(QStringLiteral("of"), step->total);
        }
        event(QStringLiteral("installer"), fields, text);
    };
    shown.started = [this, &job] {
        installing_ = true;
        if (job.started)
            job.started();
    };
    const bool started = installer_runner::run(shown, start);
    installing_ = false;
    return started;
}

void CliFrontEnd::signalled(int number)
{
    if (installing_ || phase == update_flow::Phase::Installer || phase == update_flow::Phase::Restore) {
        const QString text = QStringLiteral("Signal %1 refused: the installer has started, and stopping now would leave "
                                            "the drive half written and its data away from it. The update goes on.")
                                 .arg(number);
        log(text);
        tell(update_flow::Result::Notice::Warning, text);
        return;
    }
    if (!stopAsked_) {
        stopAsked_ = true;
        log(QStringLiteral("Stop asked by signal %1").arg(number));
        tell(update_flow::Result::Notice::Warning,
             QStringLiteral("Stopping: nothing more will be written; the image is ejected."));
    }
    if (downloading)
        downloading->cancel();
}

bool CliFrontEnd::stopRequested()
{
    if (pollSignals)
        pollSignals();
    return stopAsked_;
}

void CliFrontEnd::result(const update_flow::Result &result, int status)
{
    tell(result.notice, result.text);
    event(QStringLiteral("result"),
          {{QStringLiteral("kind"), QLatin1String(update_flow::kindName(result.kind))},
           {QStringLiteral("status"), status},
           {QStringLiteral("summary"), result.summary}},
          QStringLiteral("Result: %1 (exit status %2): %3")
              .arg(QLatin1String(update_flow::kindName(result.kind)))
              .arg(status)
              .arg(result.summary));
}
