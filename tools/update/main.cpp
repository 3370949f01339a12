// tavik-update: the field drive's update from the command line, on the same
// steps as the window (update_flow::Engine). See --help for the options and
// the exit statuses.

#include "core/update/update_engine.h"
#include "core/custody/updater_lock.h"
#include "core/base/log_header.h"
#include "core/disk/disk_queries.h"
#include "core/base/tavik_log.h"
#include "tools/update/cli_front_end.h"
#include "tools/update/cli_options.h"
#include "tools/update/cli_output.h"
#include "tools/update/station.h"
#include "tools/update/stop_signals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// A command line that cannot be used: said on standard error and, with
// --json, as the run's result event on standard output.
int usageError(const update_cli::Options &options, const QString &why)
{
    if (options.json)
        print(stdout, QString::fromUtf8(cli_output::eventLine(
                          QStringLiteral("result"),
                          {{QStringLiteral("kind"), QStringLiteral("usage-error")},
                           {QStringLiteral("status"), int(update_cli::kUsage)},
                           {QStringLiteral("summary"), why},
                           {QStringLiteral("release"), QString()},
                           {QStringLiteral("backupFolder"), QString()},
                           {QStringLiteral("backupKept"), false},
                           {QStringLiteral("log"), QString()}})));
    print(stderr, QStringLiteral("tavik-update: %1\nRun tavik-update --help for the options.\n")
                      .arg(cli_output::escaped(why)));
    return update_cli::kUsage;
}

// Ends a run refused before anything was done.
int refuse(CliFrontEnd &front, const QString &text, const QString &summary)
{
    front.tell(update_flow::Result::Notice::Critical, text);
    update_flow::Result refused;
    refused.summary = summary;
    front.result(refused, update_cli::kRefused);
    return update_cli::kRefused;
}

// Puts a kept backup back onto the drive disk names, and says how it went.
int restoreKeptBackup(CliFrontEnd &front, const QString &folder, const QString &disk)
{
    update_flow::Engine engine(front);
    tavik_log::debug_normal(QStringLiteral("Restore of %1 onto %2").arg(folder, disk), QStringLiteral("tavik-update"));
    const update_flow::Result result = engine.restoreKeptBackup(folder, disk);
    const int status = front.statusOf(result);
    front.result(result, status, CliFrontEnd::factsOf(engine));
    return status;
}

// Why the disk --drive names is not the TAVIK drive the gate finds; empty
// when it is (or none was named, or no drive is found: the run says so).
// *found: the disk the gate found.
QString driveNotFound(const QString &disk, QString *found)
{
    if (disk.isEmpty())
        return QString();
    const drive_gate::Verdict verdict = DiskQueries().checkFieldDrive();
    if (!verdict.isDrive() || verdict.drive.diskName() == disk)
        return QString();
    *found = verdict.drive.diskName();
    return QStringLiteral("--drive %1 does not name the TAVIK drive. The drive gate found %2 as %3. Nothing was "
                          "downloaded or written. Give --drive %3 to update that drive.")
        .arg(disk, verdict.drive.describe(), verdict.drive.diskName());
}

} // namespace

static int runUpdate(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const update_cli::Options options = update_cli::parse(arguments);
    if (options.help) {
        print(stdout, update_cli::helpText());
        return update_cli::kUpdated;
    }
    if (options.version) {
        print(stdout, update_cli::versionText() + QLatin1Char('\n'));
        return update_cli::kUpdated;
    }
    if (!options.error.isEmpty())
        return usageError(options, options.error);
    if (options.offline && !QFileInfo(options.image).isFile())
        return usageError(options, QStringLiteral("no such image file: ") + options.image);
    // Diagnostic lines go to the log, and to the terminal only when asked.
    cli_output::routeDiagnostics(options.verbosity == update_cli::Verbosity::Verbose);
    // Paths on the command line are the caller's, read before the working
    // folder becomes the application's.
    const QString imagePath = options.offline ? QFileInfo(options.image).absoluteFilePath() : QString();
    const QString restoreFolder = options.restore.isEmpty() ? QString() : QFileInfo(options.restore).absoluteFilePath();
    tavik_log::prepare_log_file_path();
    QCoreApplication application(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    log_header::write(QString::fromLatin1(options.station ? log_header::kStation : log_header::kCommandLine));

    CliFrontEnd front(options);
    stop_signals stops([&front](int number) { front.signalled(number); });
    front.pollSignals = [&stops] { stops.requested(); };
    front.stopDescriptor = stops.descriptor();

    // A question nobody can see would wait for ever.
    if (!options.yes && cli_output::terminal() < 0)
        return refuse(front,
                      QStringLiteral("There is no terminal to ask on, so the drive cannot be confirmed. To update "
                                     "without a question, give --yes with --drive naming the disk to erase."),
                      QStringLiteral("no terminal to ask on and no --yes; nothing was written"));

    const updater_lock::Outcome lock = updater_lock::acquire(updater_lock::lockFilePath());
    if (!lock.held) {
        tavik_log::debug_normal(QStringLiteral("Not started: the updater lock is ") + lock.reason, QStringLiteral("tavik-update"));
        return refuse(front, updater_lock::refusalText(lock), updater_lock::refusalSummary(lock));
    }
    if (!restoreFolder.isEmpty())
        return restoreKeptBackup(front, restoreFolder, options.drive);
    // Before anything else, as the window does: a run killed while it held a
    // drive's data is finished (the data put back onto its drive) or its
    // backup named. The same engine then carries a single update.
    update_flow::Engine engine(front);
    const QString earlier = engine.resumeEarlierRuns();
    if (!earlier.isEmpty())
        front.tell(update_flow::Result::Notice::Information, earlier);
    tavik_log::debug_normal(QStringLiteral("Update %1%2").arg(options.online ? QStringLiteral("online")
                                                                             : QStringLiteral("from the file ") + options.image,
                                                             options.testing ? QStringLiteral(" (testing build)") : QString()),
                            QStringLiteral("tavik-update"));
    if (options.station)
        return update_station::run(options, front);

    // The disk --drive names is checked before anything is downloaded: a
    // wrong one would only be found at the question.
    QString foundDisk;
    const QString wrongDrive = driveNotFound(options.drive, &foundDisk);
    if (!wrongDrive.isEmpty())
        return refuse(front, wrongDrive,
                      QStringLiteral("--drive %1 does not name the drive found (%2); nothing was written")
                          .arg(options.drive, foundDisk));

    update_flow::Request request;
    request.offline = options.offline;
    request.testingBuild = options.testing;
    request.imagePath = imagePath;
    const update_flow::Result result = engine.run(request);
    const int status = front.statusOf(result);
    front.result(result, status, CliFrontEnd::factsOf(engine));
    return status;
}

int main(int argc, char *argv[])
{
    const int status = runUpdate(argc, argv);
    // Everything of the run has ended and been destroyed by now.
    if (!tavik_log::log_file_path().isEmpty())
        tavik_log::debug_normal(QStringLiteral("Ended with status %1").arg(status),
                                             QStringLiteral("tavik-update"));
    return status;
}
