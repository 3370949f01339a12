// tavik-update: the field drive's update from the command line, on the same
// steps as the window (update_flow::Engine). See --help for the options and
// the exit statuses.

#include "core/update/update_engine.h"
#include "core/update/update_session.h"
#include "core/custody/updater_lock.h"
#include "core/base/log_header.h"
#include "core/base/tavik_static_functions.h"
#include "tools/update/cli_front_end.h"
#include "tools/update/cli_options.h"
#include "tools/update/station.h"
#include "tools/update/stop_signals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const update_cli::Options options = update_cli::parse(arguments);
    if (options.help) {
        QTextStream(stdout) << update_cli::helpText();
        return update_cli::kUpdated;
    }
    if (!options.error.isEmpty()) {
        QTextStream(stderr) << "tavik-update: " << options.error << "\n\n" << update_cli::helpText();
        return update_cli::kUsage;
    }
    if (options.offline && !QFileInfo(options.image).isFile()) {
        QTextStream(stderr) << "tavik-update: no such image file: " << options.image << '\n';
        return update_cli::kUsage;
    }
    // Paths on the command line are the caller's, read before the working
    // folder becomes the application's.
    const QString imagePath = options.offline ? QFileInfo(options.image).absoluteFilePath() : QString();
    const QString restoreFolder = options.restore.isEmpty() ? QString() : QFileInfo(options.restore).absoluteFilePath();
    tavik_static_functions::prepare_log_file_path();
    QCoreApplication application(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    log_header::write(QString::fromLatin1(options.station ? log_header::kStation : log_header::kCommandLine));

    CliFrontEnd front(options);
    stop_signals stops([&front](int number) { front.signalled(number); });
    front.pollSignals = [&stops] { stops.requested(); };
    front.stopDescriptor = stops.descriptor();

    const updater_lock::Outcome lock = updater_lock::acquire(updater_lock::lockFilePath());
    if (!lock.held) {
        tavik_static_functions::debug_normal(QStringLiteral("Not started: the updater lock is ") + lock.reason,
                                             QStringLiteral("tavik-update"));
        front.tell(update_flow::Result::Notice::Critical, updater_lock::refusalText(lock));
        update_flow::Result refused;
        refused.summary = updater_lock::refusalSummary(lock);
        front.result(refused, update_cli::kRefused);
        return update_cli::kRefused;
    }
    if (!restoreFolder.isEmpty()) {
        UpdateSession session;
        tavik_static_functions::debug_normal(
            QStringLiteral("Restore of %1 onto %2").arg(restoreFolder, options.drive), QStringLiteral("tavik-update"));
        const update_flow::Result result = update_flow::Engine(session, front).restoreKeptBackup(restoreFolder, options.drive);
        const int status = CliFrontEnd::exitStatus(result);
        front.result(result, status);
        return status;
    }
    // Before anything else, as the window does: a run killed while it held a
    // drive's data is finished (the data put back onto its drive) or its
    // backup named. The same session then carries a single update.
    UpdateSession session;
    session.frontEnd = &front;
    session.copyObserver = front.copyObserver();
    const QString earlier = session.resumeEarlierRuns();
    session.copyObserver = nullptr;
    if (!earlier.isEmpty())
        front.tell(update_flow::Result::Notice::Information, earlier);
    tavik_static_functions::debug_normal(
        QStringLiteral("Update %1%2").arg(options.online ? QStringLiteral("online") : QStringLiteral("from the file ") + options.image,
                                          options.testing ? QStringLiteral(" (testing build)") : QString()),
        QStringLiteral("tavik-update"));
    if (options.station)
        return update_station::run(options, front);

    update_flow::Request request;
    request.offline = options.offline;
    request.testingBuild = options.testing;
    request.imagePath = imagePath;
    update_flow::Engine engine(session, front);
    const update_flow::Result result = engine.run(request);
    const int status = CliFrontEnd::exitStatus(result);
    front.result(result, status);
    return status;
}
