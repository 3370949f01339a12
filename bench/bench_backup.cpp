// What holding the operator's data costs beyond the copy itself. A simulated
// field drive's main volume holds FILES files of BYTES bytes each; it is
// backed up through the custody's backUp (space check, custody record, rsync
// -a -E -H -S, and the copy verified by kind, size, mode, time, extended
// attributes, hard links and room on disk), and put back through restoreVoqData
// onto a freshly written volume (identity check, rsync --ignore-existing with
// the same options, what was put back verified the same way, the release's own
// files by content, the volume icon). Each is compared with the bare rsync -a
// that does the same copy, and with the bare rsync given the same options as
// the updater, several rounds in turn; the medians are compared.
// Target: each at most 1.15 times the bare rsync -a.
//
//   bench_backup [ROUNDS] [FILES] [BYTES_PER_FILE]
//   (for example: bench_backup 3 10000 16384; bench_backup 3 100000 512;
//   bench_backup 3 1 2147483648)

#include "core/custody/custody.h"
#include "core/custody/data_custody.h"
#include "core/disk/confirmed_drive.h"
#include "core/disk/drive_tracking.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <memory>
#include <unistd.h>

namespace {

int runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

template <typename Work>
double seconds(Work work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

void dropFolder(const QString &path)
{
    QDir(path).removeRecursively();
    ::sync();
}

// The volume as the installer leaves it: emptied, with the release's own files.
void writeRelease(const QString &volume)
{
    for (const QString &name : QDir(volume).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString path = volume + QLatin1Char('/') + name;
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
    QDir().mkpath(volume + QStringLiteral("/TAVIK_VOQ_Configurations"));
    QFile settings(volume + QStringLiteral("/TAVIK_VOQ_Configurations/settings.json"));
    if (settings.open(QIODevice::WriteOnly))
        settings.write("{\n  \"version\": \"5.0.0\",\n  \"defaults\": true\n}\n");
    settings.close();
    ::sync();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    const int rounds = args.value(1, QStringLiteral("3")).toInt();
    const int files = args.value(2, QStringLiteral("10000")).toInt();
    const qint64 perFile = args.value(3, QStringLiteral("16384")).toLongLong();
    QTextStream out(stdout);

    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/mac");
    if (runTool(QStringLiteral(TAVIK_BINARY_DIR "/sim/macsim"), {QStringLiteral("scenario"), QStringLiteral("hfs-drive"), root})
        != 0) {
        out << "cannot lay out the simulated Mac\n";
        return 1;
    }
    qputenv("TAVIK_SIM_ROOT", QFile::encodeName(root));
    qputenv("PATH", QFile::encodeName(root + QStringLiteral("/bin")) + ':' + qgetenv("PATH"));

    const QString volume = root + QStringLiteral("/Volumes/TAVIK VOQ");
    // Files are written in blocks of at most 4 MiB: a file may be larger than
    // any one buffer (2 GiB and more).
    const qint64 blockBytes = std::min<qint64>(perFile, qint64(4) << 20);
    QByteArray block(int(blockBytes), Qt::Uninitialized);
    QRandomGenerator random(7);
    for (int i = 0; i < files; ++i) {
        const QString folder = QStringLiteral("%1/Recordings/%2").arg(volume).arg(i / 100, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        QFile file(QStringLiteral("%1/take %2.bin").arg(folder).arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly)) {
            out << "cannot write the volume's content\n";
            return 1;
        }
        for (qint64 written = 0; written < perFile;) {
            const qint64 part = std::min<qint64>(blockBytes, perFile - written);
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), int(part / 4));
            if (file.write(block.constData(), part) != part) {
                out << "cannot write the volume's content\n";
                return 1;
            }
            written += part;
        }
    }
    ::sync();
    out << QStringLiteral("main volume: %1 files of %2 bytes (%3 MiB)\n")
               .arg(files)
               .arg(perFile)
               .arg(double(files) * double(perFile) / 1048576.0, 0, 'f', 0);

    DriveTracking drives;
    const drive_gate::Verdict found = drives.look();
    if (!found.isDrive()) {
        out << "the drive gate found no drive\n";
        return 1;
    }
    // Each round backs up with a custody of its own, which holds no record yet.
    std::unique_ptr<Custody> custody;

    // One copy first, so that every measured round reads from the cache alike.
    const QString warm = dir.path() + QStringLiteral("/warm");
    runTool(QStringLiteral("rsync"), {QStringLiteral("-a"), volume + QLatin1Char('/'), warm});
    dropFolder(warm);

    // The backup: backUpVoqData against a bare rsync -a into a fresh folder.
    const QStringList keeping{QStringLiteral("-a"), QStringLiteral("-E"), QStringLiteral("-H"), QStringLiteral("-S")};
    QVector<double> backup, rsync, rsyncKeeping;
    const QString home = dir.path() + QStringLiteral("/home");
    qputenv("HOME", QFile::encodeName(home));
    for (int round = 0; round < rounds; ++round) {
        QDir().mkpath(home);
        custody = std::make_unique<Custody>(drives);
        bool backedUp = false;
        backup << seconds([&] { backedUp = custody->backUp(ConfirmedDrive(), found.drive.mainVolume, QString()); });
        if (!backedUp) {
            out << "backUpVoqData failed: " << custody->refusal() << "\n";
            return 1;
        }
        if (round + 1 < rounds)
            dropFolder(home);
        const QString bare = dir.path() + QStringLiteral("/rsync");
        rsync << seconds([&] { runTool(QStringLiteral("rsync"), {QStringLiteral("-a"), volume + QLatin1Char('/'), bare}); });
        dropFolder(bare);
        rsyncKeeping << seconds([&] { runTool(QStringLiteral("rsync"), QStringList(keeping) << volume + QLatin1Char('/') << bare); });
        dropFolder(bare);
        out << QStringLiteral("backup round %1: backUpVoqData %2 s, rsync -a %3 s, rsync -a -E -H -S %4 s\n")
                   .arg(round + 1)
                   .arg(backup.last(), 0, 'f', 3)
                   .arg(rsync.last(), 0, 'f', 3)
                   .arg(rsyncKeeping.last(), 0, 'f', 3);
        out.flush();
    }

    // The restore: restoreVoqData onto a freshly written volume against a bare
    // rsync -a --ignore-existing of the same backup onto the same volume.
    const QString data = data_custody::usableDataFolder();
    QVector<double> restore, bareRestore, bareRestoreKeeping;
    for (int round = 0; round < rounds; ++round) {
        writeRelease(volume);
        if (!custody->recordPhase(data_custody::Phase::InstallerStarted)) {
            out << "the custody record could not be written\n";
            return 1;
        }
        bool restored = false;
        restore << seconds([&] { restored = custody->restoreVoqData(); });
        if (!restored || custody->lastSettlement().replaced.size() != 1) {
            out << "restoreVoqData failed: " << custody->lastSettlement().why << "\n";
            return 1;
        }
        writeRelease(volume);
        bareRestore << seconds([&] {
            runTool(QStringLiteral("rsync"), {QStringLiteral("-a"), QStringLiteral("--ignore-existing"),
                                              data + QLatin1Char('/'), volume});
        });
        writeRelease(volume);
        bareRestoreKeeping << seconds([&] {
            runTool(QStringLiteral("rsync"), QStringList(keeping) << QStringLiteral("--ignore-existing")
                                                                  << data + QLatin1Char('/') << volume);
        });
        out << QStringLiteral("restore round %1: restoreVoqData %2 s, rsync -a --ignore-existing %3 s, with -E -H -S "
                              "%4 s\n")
                   .arg(round + 1)
                   .arg(restore.last(), 0, 'f', 3)
                   .arg(bareRestore.last(), 0, 'f', 3)
                   .arg(bareRestoreKeeping.last(), 0, 'f', 3);
        out.flush();
    }

    const double b = median(backup), r = median(rsync), rk = median(rsyncKeeping);
    const double rv = median(restore), rr = median(bareRestore), rrk = median(bareRestoreKeeping);
    out << QStringLiteral("median backup: backUpVoqData %1 s, rsync -a %2 s, ratio %3 (target at most 1.15); "
                          "rsync -a -E -H -S %4 s, ratio %5\n")
               .arg(b, 0, 'f', 3)
               .arg(r, 0, 'f', 3)
               .arg(b / r, 0, 'f', 3)
               .arg(rk, 0, 'f', 3)
               .arg(b / rk, 0, 'f', 3);
    out << QStringLiteral("median restore: restoreVoqData %1 s, rsync -a --ignore-existing %2 s, ratio %3 (target at "
                          "most 1.15); with -E -H -S %4 s, ratio %5\n")
               .arg(rv, 0, 'f', 3)
               .arg(rr, 0, 'f', 3)
               .arg(rv / rr, 0, 'f', 3)
               .arg(rrk, 0, 'f', 3)
               .arg(rv / rrk, 0, 'f', 3);
    return 0;
}
