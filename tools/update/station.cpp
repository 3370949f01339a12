#include "tools/update/station.h"

#include "core/disk/disk_queries.h"
#include "core/disk/drive_eject.h"
#include "core/update/update_engine.h"
#include "core/base/tavik_log.h"
#include "tools/update/cli_front_end.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>

namespace update_station {

namespace {

void log(const QString &message)
{
    tavik_log::debug_normal(message, QStringLiteral("tavik-update station"));
}

// Waits pollMs without spinning; false when a stop was asked meanwhile.
bool pause(int pollMs, CliFrontEnd &front)
{
    QEventLoop loop;
    QTimer::singleShot(pollMs, &loop, &QEventLoop::quit);
    loop.exec();
    return !front.stopRequested();
}

// A drive, refused or accepted, is there; false when a stop was asked first.
bool waitForDrive(int pollMs, CliFrontEnd &front, drive_gate::Verdict *verdict)
{
    DiskQueries queries;
    for (;;) {
        if (front.stopRequested())
            return false;
        *verdict = queries.checkFieldDrive();
        if (verdict->outcome != drive_gate::Verdict::Outcome::NoDrive)
            return true;
        if (!pause(pollMs, front))
            return false;
    }
}

// Whether the drive in now is another one than the one just done: the done
// one was unplugged, or, plugged out and another in between two looks, the
// identity differs (a Mac gives the next drive the same number and path).
bool anotherDrive(const drive_gate::Verdict &done, const drive_gate::Verdict &now)
{
    if (now.outcome == drive_gate::Verdict::Outcome::NoDrive)
        return true;
    if (done.isDrive() != now.isDrive())
        return true;
    if (!done.isDrive())
        return done.reason != now.reason;
    return !drive_gate::compareDrives(done.drive, now, false, QStringLiteral("the drive just done")).same;
}

// Waits until the drive just done is gone; false when a stop was asked first.
bool waitForUnplug(int pollMs, CliFrontEnd &front, const drive_gate::Verdict &done, drive_gate::Verdict *next)
{
    DiskQueries queries;
    for (;;) {
        if (!pause(pollMs, front))
            return false;
        *next = queries.checkFieldDrive();
        if (anotherDrive(done, *next))
            return true;
    }
}

// Whether a kept backup is still in the data folder "VOQ", where the next
// drive's backup goes.
bool keptBackupInDataFolder(const QString &folder)
{
    return QFileInfo(QDir::cleanPath(folder)).fileName() == data_custody::dataFolderName();
}

// The image the station installs on every drive; empty with the reason when none.
QString stationImage(const update_cli::Options &options, CliFrontEnd &front, QString *why)
{
    if (options.offline)
        return QFileInfo(options.image).absoluteFilePath();
    // The engine downloads; the station's front end shows it.
    const DownloadOutcome download = update_flow::downloadRelease(options.testing, front);
    if (!download.done) {
        *why = download.cancelled ? QStringLiteral("the download was stopped") : download.failure;
        return QString();
    }
    return download.path;
}

// How many drives ended how, for the station's last line.
struct Tally
{
    int updated = 0;
    int failed = 0;
    int refused = 0;

    void count(update_flow::Result::Kind kind)
    {
        switch (kind) {
        case update_flow::Result::Kind::Updated: ++updated; break;
        case update_flow::Result::Kind::FailedDataOnDrive:
        case update_flow::Result::Kind::FailedDataInBackup: ++failed; break;
        case update_flow::Result::Kind::Declined:
        case update_flow::Result::Kind::Refused: ++refused; break;
        }
    }
    QString text() const
    {
        return QStringLiteral("%1 updated, %2 failed, %3 refused").arg(updated).arg(failed).arg(refused);
    }
};

// Why the station stops when a drive's kept backup is still in "VOQ".
QString keptInDataFolderText(int number, const QString &kept)
{
    return QStringLiteral("The backup of drive %1 could not be moved to a folder of its own and is kept in:\n%2\n\n"
                          "The station stops here, so that no later drive's backup moves it. What to do next: copy "
                          "what you need from that folder (the log says why it could not be moved), then start the "
                          "station again.\n\n%3")
        .arg(number)
        .arg(kept, data_custody::restoreAdvice(kept));
}

// One short line for the drive (what it is, how it ended), then the summary
// once; the details are in the log.
void tellDriveDone(CliFrontEnd &front, int number, const drive_gate::Verdict &found, const update_flow::Result &result,
                   int status, const CliFrontEnd::Facts &facts, qint64 ms)
{
    const drive_gate::FieldDrive &drive = found.drive;
    const QString name = found.isDrive() ? QStringLiteral("%1 (%2)").arg(drive.describe(), drive.diskName())
                                         : QStringLiteral("a disk the drive gate refused");
    QJsonObject fields{{QStringLiteral("number"), number},
                       {QStringLiteral("drive"), found.isDrive() ? QJsonValue(CliFrontEnd::driveObject(drive))
                                                                 : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("kind"), QLatin1String(update_flow::kindName(result.kind))},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("summary"), result.summary},
                       {QStringLiteral("release"), facts.release},
                       {QStringLiteral("backupFolder"), facts.backupFolder},
                       {QStringLiteral("backupKept"), facts.backupKept},
                       {QStringLiteral("ms"), ms}};
    front.event(QStringLiteral("station-drive"), fields,
                QStringLiteral("Drive %1: %2 (status %3) in %4 s: %5\n  %6")
                    .arg(number)
                    .arg(QLatin1String(update_flow::kindName(result.kind)))
                    .arg(status)
                    .arg(ms / 1000.0, 0, 'f', 1)
                    .arg(name, result.summary.simplified()),
                CliFrontEnd::Show::Shown);
}

// An updated drive, its data back and checked, is ejected by the station
// itself (only if it is still the drive confirmed), so that it may be
// unplugged at once; a drive whose update failed stays as it is for whoever
// looks at it next. The operator is told to unplug it; the drive as it is
// now, taken before that, is returned.
drive_gate::Verdict ejectAndTellToUnplug(CliFrontEnd &front, int number, const drive_gate::Verdict &found, bool updated,
                                         update_flow::Engine &engine)
{
    bool ejected = false;
    QString unplugText = QStringLiteral("Unplug the drive.");
    if (found.isDrive() && updated) {
        const drive_eject::Outcome outcome = engine.ejectConfirmedDrive();
        ejected = outcome.ejected;
        log(QStringLiteral("Drive %1: %2").arg(number).arg(outcome.summary));
        unplugText = outcome.ejected ? QStringLiteral("Ejected: unplug the drive.")
                                     : QStringLiteral("Not ejected: %1").arg(outcome.text.simplified());
    }
    const drive_gate::Verdict done = DiskQueries().checkFieldDrive();
    if (found.isDrive()) {
        front.event(QStringLiteral("station-unplug"),
                    {{QStringLiteral("drive"), CliFrontEnd::driveObject(found.drive)}, {QStringLiteral("ejected"), ejected}},
                    unplugText, CliFrontEnd::Show::Shown);
    } else {
        // A disk the gate refused may be inside the Mac: nobody is told to
        // unplug it; the station waits until the disks change.
        front.event(QStringLiteral("station-waiting"), {{QStringLiteral("for"), QStringLiteral("change")}},
                    QStringLiteral("Waiting until the disks change..."));
    }
    return done;
}

} // namespace

int run(const update_cli::Options &options, CliFrontEnd &front)
{
    front.setStation(true);
    QElapsedTimer imageClock;
    imageClock.start();
    QString why;
    const QString image = stationImage(options, front, &why);
    if (image.isEmpty()) {
        update_flow::Result none;
        none.summary = QStringLiteral("no image: ") + why;
        const int status = front.statusOf(none);
        front.result(none, status);
        return status;
    }
    front.event(QStringLiteral("station-image"),
                {{QStringLiteral("image"), image}, {QStringLiteral("ms"), imageClock.elapsed()}},
                QStringLiteral("Station image: %1 (%2 s)").arg(image).arg(imageClock.elapsed() / 1000.0, 0, 'f', 1));
    log(QStringLiteral("Station image: ") + image);

    int worst = update_cli::kUpdated;
    int drives = 0;
    Tally tally;
    for (;;) {
        front.event(QStringLiteral("station-waiting"), {{QStringLiteral("for"), QStringLiteral("drive")}},
                    QStringLiteral("Waiting for a drive..."));
        drive_gate::Verdict found;
        if (!waitForDrive(options.pollMs, front, &found))
            break;
        ++drives;
        QElapsedTimer clock;
        clock.start();
        update_flow::Engine engine(front);
        // Each drive's kept backup gets its own dated folder in its run: the
        // next drive's backup goes to "VOQ", and this drive's line names the
        // folder its data stays in.
        engine.setKeptBackupGoesAside(true);
        update_flow::Request request;
        request.offline = true;
        request.imagePath = image;
        update_flow::Result result = engine.run(request);
        front.runEnded();
        const CliFrontEnd::Facts facts = CliFrontEnd::factsOf(engine);
        const QString kept = facts.backupKept ? facts.backupFolder : QString();
        const bool keptInDataFolder = !kept.isEmpty() && keptBackupInDataFolder(kept);
        if (!kept.isEmpty() && !result.summary.contains(kept))
            result.summary += (result.kind == update_flow::Result::Kind::Updated
                                   ? QStringLiteral("; the files the release replaced are kept in ")
                                   : QStringLiteral("; backup kept in ")) + kept;
        const int status = CliFrontEnd::exitStatus(result);
        worst = std::max(worst, status);
        tally.count(result.kind);
        tellDriveDone(front, drives, found, result, status, facts, clock.elapsed());
        log(QStringLiteral("Drive %1 done: %2").arg(drives).arg(result.summary));
        if (keptInDataFolder) {
            // The next drive's run would move it and make this line wrong.
            const QString text = keptInDataFolderText(drives, kept);
            log(text);
            front.tell(update_flow::Result::Notice::Critical, text);
            break;
        }
        const drive_gate::Verdict done =
            ejectAndTellToUnplug(front, drives, found, result.kind == update_flow::Result::Kind::Updated, engine);
        drive_gate::Verdict next;
        if (!waitForUnplug(options.pollMs, front, done, &next))
            break;
    }
    front.event(QStringLiteral("station-tally"),
                {{QStringLiteral("updated"), tally.updated},
                 {QStringLiteral("failed"), tally.failed},
                 {QStringLiteral("refused"), tally.refused}},
                QStringLiteral("Station: ") + tally.text(), CliFrontEnd::Show::Shown);
    update_flow::Result end;
    end.kind = worst == update_cli::kUpdated ? update_flow::Result::Kind::Updated : update_flow::Result::Kind::Refused;
    end.summary = QStringLiteral("station stopped after %1 drive(s): %2").arg(drives).arg(tally.text());
    front.result(end, worst);
    return worst;
}

} // namespace update_station
