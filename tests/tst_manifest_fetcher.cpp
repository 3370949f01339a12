#include "core/download/download_class.h"
#include "core/download/manifest_fetcher.h"
#include "core/download/manifest_freshness.h"
#include "helpers/download_fixtures.h"
#include "helpers/http_test_server.h"

#include <QSignalSpy>
#include <QtTest>

using namespace testsupport;

// The release list's fetcher on its own, with no image fetcher in the
// process, and beside the image transfer of the downloader that owns it.
class TestManifestFetcher : public QObject
{
    Q_OBJECT

private slots:
    void fetchesOnItsOwn_data();
    void fetchesOnItsOwn();
    void endsItsOwnTransfer_data();
    void endsItsOwnTransfer();
    void imageKeepsItsStallWatchWhileTheListIsFetched();
};

void TestManifestFetcher::fetchesOnItsOwn_data()
{
    QTest::addColumn<bool>("leftovers");
    QTest::newRow("no cache folder yet: made private") << false;
    QTest::newRow("unverified leftovers of an earlier fetch") << true;
}

void TestManifestFetcher::fetchesOnItsOwn()
{
    QFETCH(bool, leftovers);
    DownloadWorld world;
    QVERIFY(world.ready);
    QVERIFY(!QFileInfo::exists(world.cacheFolder()));
    if (leftovers) {
        QVERIFY(QDir().mkpath(world.cacheFolder()));
        writeFile(world.cacheFolder() + "downloads.json.part", "{}");
        writeFile(world.cacheFolder() + "downloads.json.sig.part", "x");
    }
    manifest_fetcher fetcher(nullptr);
    QVERIFY(QFileInfo(world.cacheFolder()).isDir());
    if (!leftovers) // made for nobody but the owner
        QCOMPARE(int(QFileInfo(world.cacheFolder()).permissions() & 0x0077), 0);
    QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files), QStringList());

    HttpTestServer server;
    const QByteArray json = readAll(world.releaseFile("/downloads.json"));
    serveSigned(server, "/downloads.json", json);
    QSignalSpy done(&fetcher, &manifest_fetcher::signal_json_file_download_finished);
    QSignalSpy failed(&fetcher, &manifest_fetcher::signal_download_failed);
    fetcher.pub_download_json_file(server.url("/downloads.json"));
    QTRY_VERIFY_WITH_TIMEOUT(done.count() + failed.count() > 0, 30000);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().at(0).toString(), world.cacheFolder() + "downloads.json");
    QCOMPARE(readAll(world.cacheFolder() + "downloads.json"), json);
    QCOMPARE(readAll(world.cacheFolder() + "downloads.json.sig"), testSignature(json));
    QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files),
             (QStringList{"downloads.json", "downloads.json.sig", manifest_freshness::kStoreName}));
}

void TestManifestFetcher::endsItsOwnTransfer_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("cause");
    QTest::newRow("cancelled") << "cancel" << "Download cancelled - Code: 2"
                               << int(download_failure::cause::cancelled);
    QTest::newRow("nothing arrives for its stall limit")
        << "stall" << "The server stopped sending: nothing arrived for 1 seconds Code: 2"
        << int(download_failure::cause::stalled);
}

void TestManifestFetcher::endsItsOwnTransfer()
{
    QFETCH(QString, how);
    QFETCH(QString, failure);
    QFETCH(int, cause);
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer server;
    serveSigned(server, "/downloads.json", readAll(world.releaseFile("/downloads.json")));
    server.routes["/downloads.json"].stallAfter = 10;
    manifest_fetcher fetcher(nullptr);
    // Long enough that only a cancel ends the "cancel" row.
    fetcher.pub_set_stall_limit_ms(how == "stall" ? 1000 : 60000);
    QSignalSpy done(&fetcher, &manifest_fetcher::signal_json_file_download_finished);
    QSignalSpy failed(&fetcher, &manifest_fetcher::signal_download_failed);
    fetcher.pub_download_json_file(server.url("/downloads.json"));
    if (how == "cancel") {
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests.isEmpty(), 10000);
        fetcher.pub_cancel_download();
    }
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() > 0, 10000);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).toString(), failure);
    QCOMPARE(int(fetcher.pub_failure_cause()), cause);
    QCOMPARE(done.count(), 0);
    QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files), QStringList()); // nothing unverified stays
}

void TestManifestFetcher::imageKeepsItsStallWatchWhileTheListIsFetched()
{
    // One downloader, two transfers: the image's server sends the answer's
    // head and then nothing, the release list arrives meanwhile, and the
    // image still fails after its stall limit instead of waiting for ever.
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer server;
    const QByteArray json = readAll(world.releaseFile("/downloads.json"));
    serveSigned(server, "/downloads.json", json);
    const QByteArray content = randomBytes(1048576, 31);
    Route quiet(200, content, {{"ETag", "\"q\""}});
    quiet.stallAfter = 0;
    server.routes["/img.dmg"] = quiet;

    download_class downloader(nullptr);
    downloader.pub_set_stall_limit_ms(2000);
    QSignalSpy finished(&downloader, &download_class::signal_file_download_finished);
    QSignalSpy listed(&downloader, &download_class::signal_json_file_download_finished);
    QSignalSpy failed(&downloader, &download_class::signal_download_failed);
    downloader.pub_set_download_link(server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(content) + "===>>"
                                     + QString::number(content.size()));
    downloader.pub_start_download();
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests.isEmpty(), 10000);

    downloader.pub_download_json_file(server.url("/downloads.json"));
    QTRY_VERIFY_WITH_TIMEOUT(!listed.isEmpty() || !failed.isEmpty(), 10000);
    QCOMPARE(listed.count(), 1);
    QCOMPARE(listed.first().at(0).toString(), world.cacheFolder() + "downloads.json");
    QCOMPARE(readAll(world.cacheFolder() + "downloads.json"), json);

    QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 10000);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).toString(), QString("The server stopped sending: nothing arrived for 2 seconds - Code: 1"));
    QCOMPARE(downloader.pub_failure_cause(), download_failure::cause::stalled);
    QCOMPARE(finished.count(), 0);
}

QTEST_GUILESS_MAIN(TestManifestFetcher)
#include "tst_manifest_fetcher.moc"
