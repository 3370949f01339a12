// What the backup costs beyond the copy itself. A simulated field drive whose
// main volume holds 1 GiB in 10,000 files is backed up through backUpVoqData
// (drive gate's volume, space check, rsync, logging), and the same content is
// copied with a bare "rsync -a" and with "cp -a", each into a fresh folder,
// several rounds in turn; the medians are compared. Target: backUpVoqData
// within 5 per cent of the bare rsync.
//
//   bench_backup [ROUNDS] [FILES] [BYTES_PER_FILE]

#include "TavikImagerUpdater/data_backup.h"
#include "TavikImagerUpdater/tavikimagerupdater.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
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

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QStringList args = application.arguments();
    const int rounds = args.value(1, QStringLiteral("3")).toInt();
    const int files = args.value(2, QStringLiteral("10000")).toInt();
    const qint64 perFile = args.value(3, QStringLiteral("107374")).toLongLong();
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
    QByteArray block(int(perFile), Qt::Uninitialized);
    QRandomGenerator random(7);
    for (int i = 0; i < files; ++i) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), int(block.size() / 4));
        const QString folder = QStringLiteral("%1/Recordings/%2").arg(volume).arg(i / 100, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        QFile file(QStringLiteral("%1/take %2.bin").arg(folder).arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size()) {
            out << "cannot write the volume's content\n";
            return 1;
        }
    }
    ::sync();
    out << QStringLiteral("main volume: %1 files of %2 bytes (%3 MiB)\n")
               .arg(files)
               .arg(perFile)
               .arg(double(files) * perFile / 1048576.0, 0, 'f', 0);

    TavikImagerUpdater updater;
    if (!updater.checkFieldDrive().isDrive()) {
        out << "the drive gate found no drive\n";
        return 1;
    }

    // One copy first, so that every measured round reads from the cache alike.
    const QString warm = dir.path() + QStringLiteral("/warm");
    runTool(QStringLiteral("rsync"), {QStringLiteral("-a"), volume + QLatin1Char('/'), warm});
    dropFolder(warm);

    QVector<double> backup, rsync, cp, check;
    for (int round = 0; round < rounds; ++round) {
        const QString home = dir.path() + QStringLiteral("/home");
        QDir().mkpath(home);
        qputenv("HOME", QFile::encodeName(home));
        bool backedUp = false;
        backup << seconds([&] { backedUp = updater.backUpVoqData(); });
        if (!backedUp) {
            out << "backUpVoqData failed\n";
            return 1;
        }
        check << seconds([&] {
            const std::optional<data_backup::FreeSpace> free = data_backup::freeSpaceAt(home);
            data_backup::fitsWithMargin(data_backup::spaceToCopy(volume, free ? free->blockSize : 4096),
                                        free ? free->available : 0);
        });
        dropFolder(home);

        const QString bare = dir.path() + QStringLiteral("/rsync");
        rsync << seconds([&] { runTool(QStringLiteral("rsync"), {QStringLiteral("-a"), volume + QLatin1Char('/'), bare}); });
        dropFolder(bare);

        const QString copy = dir.path() + QStringLiteral("/cp");
        cp << seconds([&] { runTool(QStringLiteral("cp"), {QStringLiteral("-a"), volume + QStringLiteral("/."), copy}); });
        dropFolder(copy);

        out << QStringLiteral("round %1: backUpVoqData %2 s, rsync -a %3 s, cp -a %4 s\n")
                   .arg(round + 1)
                   .arg(backup.last(), 0, 'f', 3)
                   .arg(rsync.last(), 0, 'f', 3)
                   .arg(cp.last(), 0, 'f', 3);
        out.flush();
    }

    const double b = median(backup), r = median(rsync), c = median(cp), s = median(check);
    out << QStringLiteral("median: backUpVoqData %1 s, rsync -a %2 s, cp -a %3 s\n")
               .arg(b, 0, 'f', 3)
               .arg(r, 0, 'f', 3)
               .arg(c, 0, 'f', 3);
    out << QStringLiteral("ratio backUpVoqData / rsync -a: %1 (overhead %2 %)\n")
               .arg(b / r, 0, 'f', 3)
               .arg(100.0 * (b - r) / r, 0, 'f', 1);
    out << QStringLiteral("ratio cp -a / rsync -a: %1\n").arg(c / r, 0, 'f', 3);
    out << QStringLiteral("space check alone: %1 ms, %2 % of rsync -a (target: overhead under 5 %)\n")
               .arg(s * 1000.0, 0, 'f', 1)
               .arg(100.0 * s / r, 0, 'f', 2);
    return 0;
}
