// The private copy of an offline image (private_image::take: one read of the
// image, hashed and written to the copy) against `cp` of the same file and
// against hashing it alone (FileHasher::computeHash, what checking the image
// cost before the copy), on a file held in the page cache, in interleaved
// rounds. The bytes the process reads and writes (/proc/self/io) show that
// the copy costs one read of the image: the copy is the hash's read.
// Target: bytes read by take 1.0 x the image (plus the few KiB of /proc read
// to count them). Times and processor times are reported beside cp's and the
// hash's; cp copies inside the kernel (copy_file_range), which a copy that
// must see every byte to hash it cannot.
//
//   bench_private_copy [BYTES] [ROUNDS] [FOLDER]   (defaults: 2147483648, 5, the temporary folder)

#include "bench/bench_support.h"
#include "core/base/filehasher.h"
#include "core/image/private_image.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <functional>
#include <vector>

#include <sys/resource.h>

namespace {

using bench_support::out;
using bench_support::writeFile;

// A field of /proc/self/io ("rchar", "wchar") or /proc/self/status ("VmHWM", KiB).
qint64 procField(const char *file, const QByteArray &name)
{
    QFile status(QString::fromLatin1(file));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

double seconds(const std::function<bool()> &run, bool *ok)
{
    QElapsedTimer timer;
    timer.start();
    *ok = run() && *ok;
    return double(timer.nsecsElapsed()) / 1e9;
}

// Processor time (user + system) in seconds of this process, or of its
// children that were waited for.
double cpuSeconds(int who)
{
    struct rusage usage;
    if (::getrusage(who, &usage) != 0)
        return 0;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Drops the written copies from the page cache's dirty list before the next
// step, so that no step pays for the one before.
void settle()
{
    QProcess::execute(QStringLiteral("sync"), {});
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 size = args.size() > 1 ? args.at(1).toLongLong() : qint64(2147483648LL);
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 5;
    QTemporaryDir dir(args.size() > 3 ? args.at(3) + QStringLiteral("/bench-copy-XXXXXX")
                                      : QDir::tempPath() + QStringLiteral("/bench-copy-XXXXXX"));
    if (size <= 0 || rounds <= 0 || !dir.isValid()) {
        out() << "usage: bench_private_copy [BYTES] [ROUNDS] [FOLDER]\n";
        return 2;
    }
    const QString image = dir.filePath(QStringLiteral("TAVIK_Imager_9.9.9.dmg"));
    const QString cache = dir.filePath(QStringLiteral("cache"));
    const QString cpTarget = dir.filePath(QStringLiteral("cp-copy.dmg"));
    out() << "Writing " << size << " bytes to " << image << " ..." << Qt::endl;
    if (!writeFile(image, size)) {
        out() << "cannot write the image\n";
        return 1;
    }
    // Warm-up: the image comes into the page cache.
    const QString reference = FileHasher::computeHash(image);
    settle();

    std::vector<double> takeTimes, cpTimes, hashTimes, takeCpu, cpCpu, hashCpu;
    qint64 takeRead = 0, takeWritten = 0, peakTake = 0;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        // The order changes every round, so that none always runs first.
        const int first = round % 3;
        for (int step = 0; step < 3; ++step) {
            const int which = (first + step) % 3;
            if (which == 0) {
                resetPeakResident();
                const qint64 readBefore = procField("/proc/self/io", "rchar");
                const qint64 writtenBefore = procField("/proc/self/io", "wchar");
                private_image::Copy copy;
                const double cpuBefore = cpuSeconds(RUSAGE_SELF);
                takeTimes.push_back(seconds(
                    [&] {
                        copy = private_image::take(image, cache);
                        return copy.made() && copy.digest() == reference;
                    },
                    &ok));
                takeCpu.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
                takeRead = procField("/proc/self/io", "rchar") - readBefore;
                takeWritten = procField("/proc/self/io", "wchar") - writtenBefore;
                peakTake = qMax(peakTake, procField("/proc/self/status", "VmHWM"));
                if (!copy.made())
                    out() << "take failed: " << copy.error() << "\n";
                copy.remove();
            } else if (which == 1) {
                const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
                cpTimes.push_back(seconds(
                    [&] { return QProcess::execute(QStringLiteral("cp"), {image, cpTarget}) == 0; }, &ok));
                cpCpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - cpuBefore);
                QFile::remove(cpTarget);
            } else {
                const double cpuBefore = cpuSeconds(RUSAGE_SELF);
                hashTimes.push_back(seconds([&] { return FileHasher::computeHash(image) == reference; }, &ok));
                hashCpu.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
            }
            settle();
        }
    }

    const double mib = double(size) / 1048576.0;
    const double tTake = median(takeTimes), tCp = median(cpTimes), tHash = median(hashTimes);
    out().setRealNumberNotation(QTextStream::FixedNotation);
    out().setRealNumberPrecision(1);
    out() << "Image: " << mib << " MiB in the page cache; medians of " << rounds << " interleaved rounds\n";
    out() << "  private copy + SHA-256 (take)  " << QString::number(tTake, 'f', 3) << " s  " << mib / tTake << " MiB/s\n";
    out() << "  cp                             " << QString::number(tCp, 'f', 3) << " s  " << mib / tCp << " MiB/s\n";
    out() << "  SHA-256 alone (computeHash)    " << QString::number(tHash, 'f', 3) << " s  " << mib / tHash << " MiB/s\n";
    out().setRealNumberPrecision(3);
    out() << "take / cp:                  " << tTake / tCp << "\n";
    out() << "take / hash alone:          " << tTake / tHash << "\n";
    out() << "take / (cp + hash alone):   " << tTake / (tCp + tHash) << "\n";
    const double cTake = median(takeCpu), cCp = median(cpCpu), cHash = median(hashCpu);
    out() << "Processor time (user + system), medians: take " << cTake << " s, cp " << cCp << " s, hash alone "
          << cHash << " s; take / (cp + hash alone): " << cTake / (cCp + cHash) << "\n";
    out() << "Bytes read by take:    " << takeRead << " = " << double(takeRead) / double(size)
          << " x the image   (target: one read, 1.0 x)\n";
    out() << "Bytes written by take: " << takeWritten << " = " << double(takeWritten) / double(size) << " x the image\n";
    out() << "Peak resident memory during take: " << peakTake << " KiB\n";
    out() << "Digests agree: " << (ok ? "yes" : "NO") << " (" << reference << ")\n";
    return ok ? 0 : 1;
}
