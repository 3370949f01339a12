// A download cut at half and resumed, against the same download uncut:
// serves nothing itself, but relays the release server's answer and cuts it
// after half the image, as a dropped connection does; then the next transfer
// continues from the kept part. Prints the uncut time, the cut and resumed
// times, their sum and its ratio to the uncut one (target <= 1.05).
//   bench_resume URL DIGEST SIZE    (TAVIK_SIM_ROOT names the simulated Mac)

#include "../tests/helpers/http_test_server.h"
#include "core/download/download_class.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>

#include <cstdio>

namespace {

// One transfer and its check; true when the image was verified.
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_resume URL DIGEST SIZE\n");
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    const QString digest = QString::fromLatin1(argv[2]);
    const qint64 size = QByteArray(argv[3]).toLongLong();
    const QString name = QFileInfo(url.path()).fileName();
    const QString tail = "===>>" + name + "===>>" + digest + "===>>" + QString::number(size);
    const QString cache = qEnvironmentVariable("TAVIK_SIM_ROOT") + "/private/var/tmp/TAVIK_IMAGER_Updater/";

    testsupport::HttpTestServer cutter;
    testsupport::Route relay;
    relay.relayTo = url.host() + ':' + QString::number(url.port());
    relay.cutAfter = size / 2;
    cutter.routes[url.path().toUtf8()] = relay;

    // A first transfer warms up the network layer and the page cache, so the
    // timed ones compare like with like.
    fetch(url.toString() + tail, false);
    QFile::remove(cache + name);

    QElapsedTimer clock;
    clock.start();
    const bool uncut = fetch(url.toString() + tail, true);
    const double uncutTime = clock.elapsed() / 1000.0;
    QFile::remove(cache + name);

    clock.restart();
    const bool cutFailed = !fetch(cutter.url(url.path()) + tail, false);
    const double cutTime = clock.elapsed() / 1000.0;
    const qint64 kept = QFileInfo(cache + name + ".part").size();
    clock.restart();
    const bool resumed = fetch(url.toString() + tail, true);
    const double resumeTime = clock.elapsed() / 1000.0;

    std::printf("uncut: %.2f s%s\ncut at %lld bytes: %.2f s, resumed: %.2f s%s\nsum %.2f s, ratio %.2f (target <= 1.05)\n",
                uncutTime, uncut ? "" : " (NOT verified)", static_cast<long long>(kept), cutTime, resumeTime,
                cutFailed && resumed ? "" : " (NOT as expected)", cutTime + resumeTime,
                (cutTime + resumeTime) / uncutTime);
    return uncut && cutFailed && resumed ? 0 : 1;
}
