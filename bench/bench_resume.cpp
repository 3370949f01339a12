// Downloads cut at half and resumed, against the same download uncut, over
// several interleaved rounds: each round times one uncut download with its
// digest, then one cut by the relay (cut_relay, a process of its own, which
// drops the connection after half the image) and its resumption from the
// kept part with its digest. Prints each round and the medians, and the ratio
// of the medians (target <= 1.05).
//   bench_resume URL DIGEST SIZE RELAY_URL [ROUNDS]   (TAVIK_SIM_ROOT names the simulated Mac)

#include "core/download/download_class.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// One transfer and, when asked, its check; true when it ended as expected.
bool fetch(const QString &item, bool check)
{
    download_class downloader(nullptr);
    bool ok = false;
    QEventLoop loop;
    QObject::connect(&downloader, &download_class::signal_file_download_finished, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(&downloader, &download_class::signal_download_failed, &loop, [&] { loop.quit(); });
    downloader.pub_set_download_link(item);
    downloader.pub_start_download();
    loop.exec();
    return ok && (!check || downloader.pub_hash_local_file());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: bench_resume URL DIGEST SIZE RELAY_URL [ROUNDS]\n");
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    const QString digest = QString::fromLatin1(argv[2]);
    const qint64 size = QByteArray(argv[3]).toLongLong();
    const QString relay = QString::fromLocal8Bit(argv[4]);
    const int rounds = argc == 6 ? QByteArray(argv[5]).toInt() : 5;
    const QString name = QFileInfo(url.path()).fileName();
    const QString tail = "===>>" + name + "===>>" + digest + "===>>" + QString::number(size);
    const QString cache = qEnvironmentVariable("TAVIK_SIM_ROOT") + "/private/var/tmp/TAVIK_IMAGER_Updater/";

    // A first transfer warms up the network layer and the page cache, so the
    // timed ones compare like with like.
    fetch(url.toString() + tail, false);
    QFile::remove(cache + name);

    std::vector<double> uncut, cutAndResumed;
    bool allAsExpected = true;
    for (int round = 1; round <= rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const bool whole = fetch(url.toString() + tail, true);
        const double uncutTime = clock.elapsed() / 1000.0;
        QFile::remove(cache + name);

        clock.restart();
        const bool cutFailed = !fetch(relay + url.path() + tail, false);
        const double cutTime = clock.elapsed() / 1000.0;
        const qint64 kept = QFileInfo(cache + name + ".part").size();
        clock.restart();
        const bool resumed = fetch(url.toString() + tail, true);
        const double resumeTime = clock.elapsed() / 1000.0;
        QFile::remove(cache + name);

        const bool expected = whole && cutFailed && kept > 0 && kept < size && resumed;
        allAsExpected = allAsExpected && expected;
        uncut.push_back(uncutTime);
        cutAndResumed.push_back(cutTime + resumeTime);
        std::printf("round %d: uncut %.2f s; cut at %lld bytes %.2f s + resumed %.2f s = %.2f s%s\n", round, uncutTime,
                    static_cast<long long>(kept), cutTime, resumeTime, cutTime + resumeTime,
                    expected ? "" : " (NOT as expected)");
        std::fflush(stdout);
    }
    const double a = median(uncut);
    const double b = median(cutAndResumed);
    std::printf("median uncut %.2f s, median cut + resumed %.2f s, ratio %.3f (target <= 1.05)\n", a, b, b / a);
    return allAsExpected ? 0 : 1;
}
