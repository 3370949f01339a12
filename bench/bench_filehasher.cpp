// Hashing speed and memory of FileHasher::computeHash on a large file held in
// the page cache, against `openssl dgst -sha256` and `sha256sum` on the same
// file in the same run. Each is timed three times after a warm-up read; the best
// time counts. Peak memory (VmHWM) is taken for a small and for the large file,
// and must not grow with the size. Target: at least 0.95 of openssl's throughput.
//
//   bench_filehasher [BYTES] [FOLDER]      (defaults: 2147483648, the temporary folder)

#include "bench/bench_support.h"
#include "core/base/filehasher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <functional>

namespace {

using bench_support::out;
using bench_support::writeFile;

// Peak resident memory in KiB since the last reset.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Best of three, in seconds; result receives the digest of the last run.
double bestSeconds(const std::function<QString()> &run, QString *result)
{
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        *result = run();
        best = qMin(best, double(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

QString toolDigest(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return QString();
    const QString text = QString::fromLatin1(process.readAllStandardOutput()).trimmed();
    // "SHA2-256(path)= digest" or "digest  path"
    const int equals = text.lastIndexOf(QLatin1String("= "));
    return equals >= 0 ? text.mid(equals + 2) : text.section(QLatin1Char(' '), 0, 0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 size = args.size() > 1 ? args.at(1).toLongLong() : qint64(2147483648LL);
    QTemporaryDir dir(args.size() > 2 ? args.at(2) + QStringLiteral("/bench-hash-XXXXXX")
                                      : QDir::tempPath() + QStringLiteral("/bench-hash-XXXXXX"));
    if (size <= 0 || !dir.isValid()) {
        out() << "usage: bench_filehasher [BYTES] [FOLDER]\n";
        return 2;
    }
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    const QString small = dir.filePath(QStringLiteral("small.bin"));
    const qint64 smallSize = qMin<qint64>(size, 64 << 20);
    out() << "Writing " << size << " bytes to " << big << " ..." << Qt::endl;
    if (!writeFile(big, size) || !writeFile(small, smallSize)) {
        out() << "cannot write the test files\n";
        return 1;
    }

    // Warm-up: the file comes into the page cache and the tools into memory.
    FileHasher::computeHash(big);

    resetPeakResident();
    FileHasher::computeHash(small);
    const qint64 peakSmall = peakResidentKiB();
    resetPeakResident();

    QString ours, openssl, coreutils;
    const double tOurs = bestSeconds([&] { return FileHasher::computeHash(big); }, &ours);
    const qint64 peakBig = peakResidentKiB();
    const double tOpenssl = bestSeconds(
        [&] { return toolDigest(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), big}); },
        &openssl);
    const double tSha256sum = bestSeconds([&] { return toolDigest(QStringLiteral("sha256sum"), {big}); }, &coreutils);

    const double mib = double(size) / 1048576.0;
    out().setRealNumberNotation(QTextStream::FixedNotation);
    out().setRealNumberPrecision(1);
    out() << "File: " << mib << " MiB in page cache, best of 3\n";
    out() << "  computeHash           " << QString::number(tOurs, 'f', 3) << "s  " << mib / tOurs << " MiB/s\n";
    out() << "  openssl dgst -sha256  " << QString::number(tOpenssl, 'f', 3) << "s  " << mib / tOpenssl << " MiB/s\n";
    out() << "  sha256sum             " << QString::number(tSha256sum, 'f', 3) << "s  " << mib / tSha256sum << " MiB/s\n";
    out().setRealNumberPrecision(3);
    out() << "Throughput ratio computeHash / openssl:   " << tOpenssl / tOurs << "   (target >= 0.95)\n";
    out() << "Throughput ratio computeHash / sha256sum: " << tSha256sum / tOurs << "\n";
    out() << "Peak resident memory: " << peakSmall << " KiB hashing " << smallSize / 1048576 << " MiB, "
          << peakBig << " KiB hashing " << size / 1048576 << " MiB\n";
    const bool agree = !ours.isEmpty() && ours == openssl && ours == coreutils;
    out() << "Digests agree: " << (agree ? "yes" : "NO") << " (" << ours << ")\n";
    return agree ? 0 : 1;
}
