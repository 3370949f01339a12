// Downloads one image with download_class into the download cache of the
// simulated Mac named by TAVIK_SIM_ROOT and verifies its digest, as the
// download window does; prints the time taken and the peak resident memory.
//   bench_download URL DIGEST

#include "core/download/download_class.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>

#include <cstdio>
#include <sys/resource.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_download URL DIGEST\n");
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString item = url + "===>>" + QFileInfo(QUrl(url).path()).fileName() + "===>>" + QString::fromLatin1(argv[2]);

    QElapsedTimer clock;
    clock.start();
    download_class downloader(nullptr);
    bool ok = false;
    QEventLoop loop;
    QObject::connect(&downloader, &download_class::signal_file_download_finished, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(&downloader, &download_class::signal_download_failed, &loop, [&](const QString &message) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        loop.quit();
    });
    downloader.pub_set_download_link(item);
    downloader.pub_start_download();
    loop.exec();
    const double downloaded = clock.elapsed() / 1000.0;
    const bool valid = ok && downloader.pub_hash_local_file();
    const double total = clock.elapsed() / 1000.0;

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("download_class: %s, downloaded in %.2f s, verified at %.2f s, peak memory %ld MiB\n",
                valid ? "verified" : "NOT verified", downloaded, total, usage.ru_maxrss / 1024);
    return valid ? 0 : 1;
}
