#include "tools/update/cli_front_end.h"

#include "core/disk/disk_queries.h"
#include "core/disk/drive_gate.h"
#include "core/image/release_versions.h"
#include "core/update/update_engine.h"
#include "core/install/installer_progress.h"
#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"
#include "core/custody/copy_progress.h"
#include "core/base/progress_text.h"
#include "tools/update/cli_output.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

void log(const QString &message)
{
    tavik_log::debug_normal(message, QStringLiteral("tavik-update"));
}

} // namespace

QJsonObject CliFrontEnd::driveObject(const drive_gate::FieldDrive &drive)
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

QString CliFrontEnd::readAnswer(int fd)
{
    // Read by hand: a stop signal ends the wait (the read is not restarted).
    QByteArray line;
    char c = 0;
    for (;;) {
        // Waits for a key or a stop signal, whichever comes first.
        pollfd waits[2] = {{fd, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        if (::poll(waits, stopDescriptor >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        if (stopRequested())
            break;
        if (!(waits[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(fd, &c, 1);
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
    , terminal(!options.json && options.verbosity != update_cli::Verbosity::Quiet && ::isatty(STDOUT_FILENO))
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

CliFrontEnd::Facts CliFrontEnd::factsOf(update_flow::Engine &engine)
{
    Facts facts;
    const Custody &custody = engine.custody();
    if (custody.record()) {
        facts.backupFolder = custody.record()->backupFolder;
        facts.backupKept = custody.lastSettlement().backupKept;
    }
    const ConfirmedDrive *confirmed = engine.lastRun().latestDrive();
    if (confirmed && !confirmed->drive().mainVolume.isEmpty()) {
        const drive_gate::Verdict now = DiskQueries().checkFieldDrive();
        if (now.isDrive() && drive_gate::compareDrives(confirmed->drive(), now).same)
            facts.release = release_versions::releaseOnDrive(now.drive.mainVolume);
    }
    return facts;
}

int CliFrontEnd::statusOf(const update_flow::Result &result) const
{
    const int status = exitStatus(result);
    // Only a run that ends with nothing written takes the signal's status: a
    // failure says where the data is.
    if (stopSignal_ > 0 && status == update_cli::kRefused)
        return 128 + stopSignal_;
    return status;
}

void CliFrontEnd::write(const QString &text, bool toError)
{
    if (progressOpen) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
        progressOpen = false;
    }
    const QByteArray bytes = text.toUtf8();
    FILE *stream = toError ? stderr : stdout;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

void CliFrontEnd::event(const QString &kind, QJsonObject fields, const QString &text, Show show)
{
    if (options.json) {
        const QByteArray line = cli_output::eventLine(kind, fields);
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
        return;
    }
    if (text.isEmpty() || (show == Show::Normal && options.verbosity == update_cli::Verbosity::Quiet))
        return;
    write(cli_output::escaped(text) + QLatin1Char('\n'), show == Show::Error);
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
        // The line is rewritten in place: cleared to its end, so a shorter
        // line leaves nothing of the longer one before it.
        const QByteArray bytes = "\r" + cli_output::escaped(line).toUtf8() + "\x1b[K" + (last ? "\n" : "");
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
        progressOpen = !last;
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
    const bool older = question == update_flow::Question::OlderRelease;
    QJsonObject fields{{QStringLiteral("question"), confirm ? QStringLiteral("confirm-update")
                                                    : older ? QStringLiteral("older-release")
                                                            : QStringLiteral("unverified-image")},
                       {QStringLiteral("text"), text}};
    if (drive)
        fields.insert(QStringLiteral("drive"), driveObject(*drive));
    // Asked on the terminal itself, the question is written there; answered
    // by the options, it is printed with the answer.
    const bool onTerminal = !station && !options.yes;
    const int tty = onTerminal ? cli_output::terminal() : -1;
    event(QStringLiteral("question"), fields, onTerminal ? QString() : text, Show::Shown);
    bool answer = false;
    QString how;
    if (older) {
        // Never typed at a prompt and never implied by --yes: only the
        // command line itself can allow an older release.
        answer = options.allowDowngrade;
        how = answer ? QStringLiteral("--allow-downgrade")
                     : QStringLiteral("the image brings an older release than the drive carries and "
                                      "--allow-downgrade was not given; nothing was written");
    } else if (confirm && station) {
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
    } else if (tty < 0) {
        how = QStringLiteral("there is no terminal to ask on, and --yes was not given; nothing was written");
        tell(update_flow::Result::Notice::Critical,
             QStringLiteral("There is no terminal to ask on. To update without a question, give --yes with --drive "
                            "naming the disk to erase."));
    } else {
        const QString expected = confirm && drive ? drive->diskName() : QStringLiteral("yes");
        if (progressOpen)
            write(QString(), false);
        const QByteArray prompt = cli_output::escaped(text).toUtf8()
                                  + QStringLiteral("\nType %1 to go on, anything else to stop: ").arg(expected).toUtf8();
        for (qint64 at = 0; at < prompt.size();) {
            const ssize_t n = ::write(tty, prompt.constData() + at, size_t(prompt.size() - at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += n;
        }
        const QString typed = readAnswer(tty).trimmed();
        if (stopAsked_) {
            const QByteArray end("\n");
            const ssize_t n = ::write(tty, end.constData(), 1);
            (void)n;
        }
        answer = typed == expected;
        how = answer ? QStringLiteral("typed on the terminal") : QStringLiteral("not confirmed on the terminal");
    }
    log(QStringLiteral("The answer to \"%1\": %2 (%3)")
            .arg(confirm ? QStringLiteral("update the drive")
                 : older ? QStringLiteral("install the older release")
                         : QStringLiteral("use the unverified image"),
                 answer ? QStringLiteral("yes") : QStringLiteral("no"), how));
    event(QStringLiteral("answer"), {{QStringLiteral("yes"), answer}, {QStringLiteral("how"), how}},
          (answer ? QStringLiteral("Confirmed: ") : QStringLiteral("Refused: ")) + how);
    return answer;
}

void CliFrontEnd::acknowledge(const char *, bool warning, const QString &text)
{
    tell(warning ? update_flow::Result::Notice::Warning : update_flow::Result::Notice::Information, text);
}

bool CliFrontEnd::lookAgain(const char *titleKey, bool warning, const QString &text)
{
    if (station)
        log(QStringLiteral("No usable drive: ") + text);
    else
        acknowledge(titleKey, warning, text);
    return false;
}

void CliFrontEnd::tell(update_flow::Result::Notice notice, const QString &text)
{
    const char *level = notice == update_flow::Result::Notice::Critical  ? "error"
                        : notice == update_flow::Result::Notice::Warning ? "warning"
                                                                          : "information";
    if (notice == update_flow::Result::Notice::None || text.isEmpty())
        return;
    const bool information = notice == update_flow::Result::Notice::Information;
    event(QStringLiteral("message"), {{QStringLiteral("level"), QLatin1String(level)}, {QStringLiteral("text"), text}},
          QStringLiteral("%1: %2").arg(QLatin1String(level), text), information ? Show::Normal : Show::Error);
}

void CliFrontEnd::downloadStarted(bool testingBuild, const std::function<void()> &cancel)
{
    Q_UNUSED(testingBuild)
    cancelDownload = cancel;
    // A stop asked before the download began ends it at once.
    if (stopAsked_ && cancelDownload)
        cancelDownload();
}

void CliFrontEnd::downloadStep(const QString &text)
{
    status(update_flow::Phase::Download, text);
}

void CliFrontEnd::downloadEnded(const DownloadOutcome &outcome)
{
    cancelDownload = nullptr;
    // The failure as the download tells it, the same words as the window's.
    if (!outcome.done && !outcome.cancelled)
        tell(update_flow::Result::Notice::Critical, outcome.failure);
}

void CliFrontEnd::installerStarted(const QString &caption)
{
    Q_UNUSED(caption)
    installing_ = true;
}

void CliFrontEnd::installerLine(const QString &line)
{
    QJsonObject fields{{QStringLiteral("line"), line}};
    QString text = QStringLiteral("installer: ") + line;
    if (const std::optional<InstallerStep> step = parseInstallerStep(line)) {
        fields.insert(QStringLiteral("step"), step->step);
        fields.insert(QStringLiteral("of"), step->total);
    }
    event(QStringLiteral("installer"), fields, text);
}

void CliFrontEnd::installerEnded(const installer::Result &result)
{
    Q_UNUSED(result)
    installing_ = false;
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
        stopSignal_ = number;
        log(QStringLiteral("Stop asked by signal %1").arg(number));
        tell(update_flow::Result::Notice::Warning,
             QStringLiteral("Stopping: nothing more will be written; the image is ejected."));
    }
    if (cancelDownload)
        cancelDownload();
    // Until the backup no data is held: a look at the disks under way (a
    // disk tool that hangs, say) is ended at once and none starts any more,
    // so the run ends now. From the backup on, the drive is looked at again
    // to settle the data, whatever it costs.
    if (phase < update_flow::Phase::Backup)
        tavik_command_runner::end_looks(true);
}

bool CliFrontEnd::stopRequested()
{
    if (pollSignals)
        pollSignals();
    return stopAsked_;
}

void CliFrontEnd::result(const update_flow::Result &result, int status, const Facts &facts)
{
    tell(result.notice, result.text());
    const QString log = tavik_log::log_file_path();
    QString text = QStringLiteral("Result: %1 (exit status %2): %3")
                       .arg(QLatin1String(update_flow::kindName(result.kind)))
                       .arg(status)
                       .arg(result.summary);
    if (!facts.release.isEmpty())
        text += QStringLiteral("\nRelease on the drive: ") + facts.release;
    if (facts.backupKept)
        text += QStringLiteral("\nBackup kept in: ") + facts.backupFolder;
    if (!log.isEmpty())
        text += QStringLiteral("\nLog: ") + log;
    event(QStringLiteral("result"),
          {{QStringLiteral("kind"), QLatin1String(update_flow::kindName(result.kind))},
           {QStringLiteral("status"), status},
           {QStringLiteral("summary"), result.summary},
           {QStringLiteral("release"), facts.release},
           {QStringLiteral("backupFolder"), facts.backupFolder},
           {QStringLiteral("backupKept"), facts.backupKept},
           {QStringLiteral("log"), log}},
          text, Show::Shown);
}
