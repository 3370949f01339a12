#include "core/download/download_class.h"
#include "core/download/manifest_freshness.h"
#include "helpers/download_fixtures.h"
#include "helpers/http_test_server.h"

#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

using namespace testsupport;

namespace {

struct Outcome
{
    bool finished = false;
    QStringList failures;
};

// Runs one image transfer to its end.
Outcome download(download_class &downloader, const QString &item)
{
    QSignalSpy finished(&downloader, &download_class::signal_file_download_finished);
    QSignalSpy failed(&downloader, &download_class::signal_download_failed);
    downloader.pub_set_download_link(item);
    downloader.pub_start_download();
    (void)QTest::qWaitFor([&] { return finished.count() + failed.count() > 0; }, 60000);
    Outcome outcome;
    outcome.finished = finished.count() == 1;
    for (const QList<QVariant> &args : failed)
        outcome.failures << args.at(0).toString();
    return outcome;
}

struct ManifestOutcome
{
    QString path;
    QStringList failures;
};

ManifestOutcome fetchManifest(download_class &downloader, const QString &url)
{
    QSignalSpy done(&downloader, &download_class::signal_json_file_download_finished);
    QSignalSpy failed(&downloader, &download_class::signal_download_failed);
    downloader.pub_download_json_file(url);
    (void)QTest::qWaitFor([&] { return done.count() + failed.count() > 0; }, 30000);
    ManifestOutcome outcome;
    if (!done.isEmpty())
        outcome.path = done.first().at(0).toString();
    for (const QList<QVariant> &args : failed)
        outcome.failures << args.at(0).toString();
    return outcome;
}

QString part(const QString &path) { return path + ".part"; }

} // namespace

class TestDownload : public QObject
{
    Q_OBJECT

private slots:
    void freshDownloadVerified_data();
    void freshDownloadVerified();
    void changedFileIsHashedAgain();
    void cachedFile_data();
    void cachedFile();
    void httpErrorLeavesNothing_data();
    void httpErrorLeavesNothing();
    void cutTransferResumes_data();
    void cutTransferResumes();
    void serverIgnoringRangesStartsOver();
    void partOfAnotherImageIsNotContinued();
    void cancelDuringSlowTransfer();
    void tlsRules_data();
    void tlsRules();
    void manifest_data();
    void manifest();
    void manifestRedirectToPlainHttpRefused();
    void unsafeCacheFolderRefused_data();
    void unsafeCacheFolderRefused();
    void freshCacheFolderIsPrivate();
    void unverifiedLeftoversRemovedAtStart();
    void manifestChecks_data();
    void manifestChecks();
    void imageLimits_data();
    void imageLimits();
    void stalledImageResumes();
    void resumeContinuesTheDigest_data();
    void resumeContinuesTheDigest();
    void refusedImageRedirectFails();
    void wrongRangeStartsOverNextTime();
    void encodedAnswersRefused_data();
    void encodedAnswersRefused();
    void slowServers_data();
    void slowServers();
    void unusableItemFails();
};

void TestDownload::freshDownloadVerified_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("straight from the release server") << "direct";
    QTest::newRow("\"+\" in the address, \"_\" in the cache") << "plus";
    QTest::newRow("302 to the release server, followed by the network layer") << "302";
    QTest::newRow("300 with a relative target, followed by the downloader") << "300";
    QTest::newRow("slow server, last piece one byte") << "trickle";
}

void TestDownload::freshDownloadVerified()
{
    QFETCH(QString, how);
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer redirector;
    QByteArray content = world.blob;
    QString item = world.item("/images/blob.bin", sha256(content).toUpper());
    QString name = "blob.bin";
    if (how == "plus") {
        content = world.blob.left(3 * 1048576);
        item = world.item("/images/release 1+2.dmg", sha256(content));
        name = "release 1_2.dmg";
    } else if (how == "302") {
        redirector.routes["/moved/blob.bin"] = Route{302, "", {{"Location", (world.serverRoot + "/images/blob.bin").toUtf8()}}};
        item = redirector.url("/moved/blob.bin") + "===>>blob.bin===>>" + sha256(content);
    } else if (how == "trickle") {
        content = world.blob.left(8 * 65536 + 1);
        Route trickle(200, content, {{"ETag", "\"t\""}});
        trickle.slowChunk = 65536;
        trickle.slowIntervalMs = 5;
        redirector.routes["/t/blob.bin"] = trickle;
        item = redirector.url("/t/blob.bin") + "===>>blob.bin===>>" + sha256(content);
    } else if (how == "300") {
        redirector.routes["/a/choose"] = Route{300, "pick one", {{"Location", "../b/blob.bin"}}};
        redirector.routes["/b/blob.bin"] = Route{200, content, {{"ETag", "\"b1\""}}};
        item = redirector.url("/a/choose") + "===>>blob.bin===>>" + sha256(content);
    }

    download_class downloader(nullptr);
    QSignalSpy progress(&downloader, &download_class::signal_progress);
    QSignalSpy hashed(&downloader, &download_class::signal_data_hashed);
    QSignalSpy validated(&downloader, &download_class::signal_hash_validated);
    const Outcome outcome = download(downloader, item);
    QVERIFY2(outcome.finished, qPrintable(outcome.failures.join(", ")));
    const QString path = world.cacheFolder() + name;
    QCOMPARE(downloader.pub_get_download_file_path(), path);
    QCOMPARE(readAll(path), content);
    QVERIFY(!QFileInfo::exists(part(path)));
    QVERIFY(!QFileInfo::exists(path + ".part.validator"));
    QCOMPARE(progress.last().at(0).toInt(), 100);

    progress.clear();
    QVERIFY(downloader.pub_hash_local_file());
    QCOMPARE(validated.count(), 1);
    // Hashed while it arrived: the check reports completion in one step
    // instead of reading the image again.
    QCOMPARE(hashed.count(), 1);
    QCOMPARE(hashed.first(), QList<QVariant>({qint64(content.size()), qint64(content.size())}));
    QCOMPARE(progress.last().at(0).toInt(), 100);
    if (how == "300")
        QCOMPARE(redirector.requests.last().path, QByteArray("/b/blob.bin"));
}

void TestDownload::changedFileIsHashedAgain()
{
    DownloadWorld world;
    QVERIFY(world.ready);
    download_class downloader(nullptr);
    QVERIFY(download(downloader, world.item("/images/blob.bin", sha256(world.blob))).finished);
    // Someone changes the image after the transfer: the digest taken on
    // the way in no longer speaks for it.
    QFile file(downloader.pub_get_download_file_path());
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.seek(4096);
    file.write("X");
    file.close();
    QSignalSpy hashed(&downloader, &download_class::signal_data_hashed);
    QVERIFY(!downloader.pub_hash_local_file());
    QVERIFY(hashed.count() > 1); // read from disk, with progress
}

void TestDownload::cachedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("valid");
    const QByteArray content = randomBytes(3 * 1048576, 3);
    QTest::newRow("right digest, upper case") << content << sha256(content).toUpper() << true;
    QTest::newRow("wrong digest") << content << sha256("other") << false;
    QTest::newRow("empty digest") << content << QString() << false;
    QTest::newRow("missing file, empty digest") << QByteArray() << QString() << false;
}

void TestDownload::cachedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QFETCH(bool, valid);
    DownloadWorld world;
    download_class downloader(nullptr);
    downloader.pub_set_download_link("http://127.0.0.1:9/x.dmg===>>x.dmg===>>" + expected);
    if (!content.isEmpty())
        writeFile(world.cacheFolder() + "x.dmg", content);
    QSignalSpy progress(&downloader, &download_class::signal_progress);
    QSignalSpy hashed(&downloader, &download_class::signal_data_hashed);
    QSignalSpy validated(&downloader, &download_class::signal_hash_validated);
    QCOMPARE(downloader.pub_hash_local_file(), valid);
    QCOMPARE(validated.count(), valid ? 1 : 0);
    if (content.isEmpty())
        return;
    // Whole percentages only, from the disk: 33, 66, 100 for three chunks.
    QCOMPARE(progress.count(), 3);
    QCOMPARE(progress.at(0).at(0).toInt(), 33);
    QCOMPARE(progress.last().at(0).toInt(), 100);
    QCOMPARE(hashed.last(), QList<QVariant>({qint64(content.size()), qint64(content.size())}));
}

void TestDownload::httpErrorLeavesNothing_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("404 from the release server") << 404;
    QTest::newRow("403 from another server") << 403;
}

void TestDownload::httpErrorLeavesNothing()
{
    QFETCH(int, status);
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer other;
    other.routes["/gone.dmg"] = Route{status, "forbidden\n"};
    const QString item = status == 404 ? world.item("/images/gone.dmg", sha256("x"))
                                       : other.url("/gone.dmg") + "===>>gone.dmg===>>" + sha256("x");
    download_class downloader(nullptr);
    const Outcome outcome = download(downloader, item);
    QVERIFY(!outcome.finished);
    QCOMPARE(outcome.failures, QStringList{"Download failed - Code: 1"});
    QVERIFY(!QFileInfo::exists(world.cacheFolder() + "gone.dmg"));
    QVERIFY(!QFileInfo::exists(world.cacheFolder() + "gone.dmg.part"));
}

void TestDownload::cutTransferResumes_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("range honoured: only the rest is fetched") << "resume";
    QTest::newRow("image changed on the server: starts over") << "changed";
}

void TestDownload::cutTransferResumes()
{
    QFETCH(QString, then);
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer cutter;
    Route relay;
    relay.relayTo = world.hostPort();
    relay.cutAfter = 3 * 1048576 + 12345;
    cutter.routes["/images/blob.bin"] = relay;

    const QString digest = sha256(world.blob);
    download_class downloader(nullptr);
    const Outcome cut = download(downloader, cutter.url("/images/blob.bin") + "===>>blob.bin===>>" + digest);
    QCOMPARE(cut.failures, QStringList{"Download failed - Code: 1"});
    const QString path = world.cacheFolder() + "blob.bin";
    QVERIFY(!QFileInfo::exists(path));
    const qint64 kept = QFileInfo(part(path)).size();
    QVERIFY2(kept > 0 && kept <= relay.cutAfter, qPrintable(QString::number(kept)));
    QCOMPARE(readAll(part(path)), world.blob.left(int(kept)));

    if (then == "changed") {
        // A new validator: nginx's ETag follows the modification time.
        QVERIFY(runTool("touch", {"-d", "2030-01-01", world.releaseFile("/images/blob.bin")}).exitCode == 0);
    }
    download_class second(nullptr);
    QSignalSpy received(&second, &download_class::signal_data_downloaded);
    const Outcome resumed = download(second, world.item("/images/blob.bin", digest));
    QVERIFY2(resumed.finished, qPrintable(resumed.failures.join(", ")));
    QVERIFY(!QFileInfo::exists(part(path)));
    QCOMPARE(readAll(path), world.blob);
    QSignalSpy hashed(&second, &download_class::signal_data_hashed);
    QVERIFY(second.pub_hash_local_file());
    QCOMPARE(hashed.count(), 1); // the digest covered the kept bytes too

    const QString last = world.accessLog().last();
    if (then == "resume") {
        QVERIFY2(last.contains("\" 206 " + QString::number(world.blob.size() - kept) + " "), qPrintable(last));
        // Progress counts the whole image, starting from what was kept.
        QVERIFY(received.first().at(0).toLongLong() >= kept);
        QCOMPARE(received.last().at(1).toLongLong(), qint64(world.blob.size()));
    } else {
        QVERIFY2(last.contains("\" 200 " + QString::number(world.blob.size()) + " "), qPrintable(last));
    }
}

void TestDownload::serverIgnoringRangesStartsOver()
{
    DownloadWorld world;
    HttpTestServer server;
    const QByteArray content = randomBytes(4 * 1048576, 11);
    Route cut{200, content, {{"ETag", "\"v1\""}}};
    cut.cutAfter = 1048576 + 7;
    server.routes["/img.dmg"] = cut;
    const QString item = server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(content);
    download_class downloader(nullptr);
    QCOMPARE(download(downloader, item).failures, QStringList{"Download failed - Code: 1"});
    QVERIFY(QFileInfo(part(world.cacheFolder() + "img.dmg")).size() > 0);

    server.routes["/img.dmg"] = Route{200, content, {{"ETag", "\"v1\""}}}; // no ranges
    QVERIFY(download(downloader, item).finished);
    QCOMPARE(server.requests.last().headers.value("if-range"), QByteArray("\"v1\""));
    QVERIFY(server.requests.last().headers.value("range").startsWith("bytes="));
    QCOMPARE(readAll(world.cacheFolder() + "img.dmg"), content);
    QVERIFY(downloader.pub_hash_local_file());
}

void TestDownload::partOfAnotherImageIsNotContinued()
{
    DownloadWorld world;
    HttpTestServer server;
    const QByteArray content = randomBytes(2 * 1048576, 12);
    Route cut{200, content, {{"ETag", "\"v1\""}}, true};
    cut.cutAfter = 1048576;
    server.routes["/img.dmg"] = cut;
    download_class downloader(nullptr);
    download(downloader, server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(content));
    QVERIFY(QFileInfo::exists(part(world.cacheFolder() + "img.dmg")));
    // The manifest now names another image under the same name.
    const QByteArray other = randomBytes(2 * 1048576, 13);
    server.routes["/img.dmg"] = Route{200, other, {{"ETag", "\"v1\""}}, true};
    QVERIFY(download(downloader, server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(other)).finished);
    QVERIFY(!server.requests.last().headers.contains("range"));
    QVERIFY(downloader.pub_hash_local_file());
}

void TestDownload::cancelDuringSlowTransfer()
{
    DownloadWorld world;
    HttpTestServer server;
    Route slow{200, randomBytes(4 * 1048576, 5), {{"ETag", "\"s\""}}};
    slow.slowChunk = 16384;
    slow.slowIntervalMs = 20;
    server.routes["/slow.dmg"] = slow;
    download_class downloader(nullptr);
    QSignalSpy failed(&downloader, &download_class::signal_download_failed);
    QSignalSpy received(&downloader, &download_class::signal_data_downloaded);
    downloader.pub_set_download_link(server.url("/slow.dmg") + "===>>slow.dmg===>>" + sha256(slow.body));
    downloader.pub_start_download();
    QTRY_VERIFY_WITH_TIMEOUT(received.count() > 2, 20000);
    QVERIFY(QFileInfo::exists(part(world.cacheFolder() + "slow.dmg")));
    downloader.pub_cancel_download();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
    QCOMPARE(failed.first().at(0).toString(), QString("Download cancelled - Code: 1"));
    QVERIFY(QDir(world.cacheFolder()).entryList(QDir::Files).isEmpty());
}

void TestDownload::tlsRules_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("trusted certificate") << true << "/img.dmg" << true;
    QTest::newRow("unknown certificate refused") << false << "/img.dmg" << false;
    QTest::newRow("redirect down to plain HTTP refused") << true << "/down" << false;
}

void TestDownload::tlsRules()
{
    QFETCH(bool, trusted);
    QFETCH(QString, route);
    QFETCH(bool, succeeds);
    DownloadWorld world;
    QVERIFY(world.ready);
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    TestCertificate certificate(world.base, trusted);
    QVERIFY(certificate.ok);
    HttpTestServer server;
    QVERIFY(server.useTls(certificate.cert, certificate.key));
    const QByteArray content = world.blob.left(1048576);
    server.routes["/img.dmg"] = Route{200, content};
    server.routes["/down"] = Route{302, "", {{"Location", (world.serverRoot + "/images/blob.bin").toUtf8()}}};
    download_class downloader(nullptr);
    const Outcome outcome = download(downloader, server.url(route) + "===>>img.dmg===>>" + sha256(content));
    QSslConfiguration::setDefaultConfiguration(saved);
    QCOMPARE(outcome.finished, succeeds);
    if (!succeeds) {
        QCOMPARE(outcome.failures, QStringList{"Download failed - Code: 1"});
        QVERIFY(!world.accessLog().join('\n').contains("blob.bin"));
    }
}

void TestDownload::manifest_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("failure"); // empty: fetched
    QTest::newRow("from the release server") << "nginx" << "";
    QTest::newRow("behind a relative redirect") << "/old/downloads.json" << "";
    QTest::newRow("redirect loop stopped") << "/loop/downloads.json" << "Download failed Code: 2";
    QTest::newRow("missing") << "/none/downloads.json" << "Download failed Code: 2";
}

void TestDownload::manifest()
{
    QFETCH(QString, route);
    QFETCH(QString, failure);
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer server;
    const QByteArray json = readAll(world.releaseFile("/downloads.json"));
    server.routes["/old/downloads.json"] = Route{301, "", {{"Location", "../new/downloads.json"}}};
    serveSigned(server, "/new/downloads.json", json);
    server.routes["/old/downloads.json.sig"] = Route{301, "", {{"Location", "../new/downloads.json.sig"}}};
    server.routes["/loop/downloads.json"] = Route{302, "", {{"Location", "downloads.json"}}};
    const QString url = route == "nginx" ? world.serverRoot + "/downloads.json" : server.url(route);
    download_class downloader(nullptr);
    const ManifestOutcome outcome = fetchManifest(downloader, url);
    if (failure.isEmpty()) {
        QCOMPARE(outcome.failures, QStringList());
        QCOMPARE(outcome.path, world.cacheFolder() + "downloads.json");
        QCOMPARE(readAll(outcome.path), json);
        QCOMPARE(readAll(outcome.path + ".sig"), readAll(world.releaseFile("/downloads.json.sig")));
    } else {
        QCOMPARE(outcome.failures, QStringList{failure});
        QVERIFY(!QFileInfo::exists(world.cacheFolder() + "downloads.json"));
    }
    if (route.startsWith("/loop"))
        QCOMPARE(server.requests.size(), 11); // the first request and ten redirects
}

void TestDownload::manifestRedirectToPlainHttpRefused()
{
    DownloadWorld world;
    QVERIFY(world.ready);
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    TestCertificate certificate(world.base, true);
    HttpTestServer secure;
    QVERIFY(secure.useTls(certificate.cert, certificate.key));
    secure.routes["/downloads.json"] = Route{302, "", {{"Location", (world.serverRoot + "/downloads.json").toUtf8()}}};
    download_class downloader(nullptr);
    const ManifestOutcome outcome = fetchManifest(downloader, secure.url("/downloads.json"));
    QSslConfiguration::setDefaultConfiguration(saved);
    QCOMPARE(outcome.failures, QStringList{"Download failed Code: 2"});
    QCOMPARE(secure.requests.size(), 1);
    QVERIFY(!world.accessLog().join('\n').contains("downloads.json"));
}

void TestDownload::unsafeCacheFolderRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("owned by nobody") << "nobody" << "it belongs to another user";
    QTest::newRow("a link") << "link" << "it is a link";
    QTest::newRow("writable by all") << "open" << "other users may write to it";
    QTest::newRow("a file") << "file" << "it is not a folder";
}

void TestDownload::unsafeCacheFolderRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    if (kind == "nobody" && ::geteuid() != 0)
        QSKIP("making a folder belong to nobody needs root");
    DownloadWorld world;
    QVERIFY(world.ready);
    const QString folder = QDir::cleanPath(world.cacheFolder());
    if (kind == "link") {
        QDir().mkpath(world.base + "/elsewhere");
        QVERIFY(QFile::link(world.base + "/elsewhere", folder));
    } else if (kind == "file") {
        writeFile(folder, "x");
    } else {
        QVERIFY(QDir().mkpath(folder));
        if (kind == "nobody")
            QVERIFY(giveToNobody(folder));
        else
            QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
    }
    download_class downloader(nullptr);
    const QString message = "The download folder " + folder + " cannot be used: " + reason
        + ". Remove it and try again.";
    QCOMPARE(downloader.pub_cache_folder_problem(), message);
    QCOMPARE(fetchManifest(downloader, world.serverRoot + "/downloads.json").failures, QStringList{message});
    QCOMPARE(download(downloader, world.item("/images/blob.bin", sha256(world.blob))).failures,
             QStringList{message});
    QVERIFY(world.accessLog().isEmpty());
}

void TestDownload::freshCacheFolderIsPrivate()
{
    DownloadWorld world;
    download_class downloader(nullptr);
    QFileInfo info(world.cacheFolder());
    QVERIFY(info.isDir());
    QCOMPARE(int(info.permissions() & 0x0077), 0); // nobody but the owner
    QCOMPARE(downloader.pub_cache_folder_problem(), QString());
}

void TestDownload::unverifiedLeftoversRemovedAtStart()
{
    DownloadWorld world;
    QDir().mkpath(world.cacheFolder());
    writeFile(world.cacheFolder() + "downloads.json", "{}");
    writeFile(world.cacheFolder() + "downloads.json.sig", "x");
    writeFile(world.cacheFolder() + "downloads.json.part", "{}");
    writeFile(world.cacheFolder() + "downloads.json.sig.part", "x");
    download_class downloader(nullptr);
    // The verified manifest of an earlier run stays: it vouches for offline images.
    QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files), (QStringList{"downloads.json", "downloads.json.sig"}));
}

void TestDownload::manifestChecks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("failure"); // empty: verified and kept
    const QString mismatch = "The release could not be verified (the signature does not match the release list) Code: 2";
    QTest::newRow("good signature") << "good" << "";
    QTest::newRow("no signature") << "none"
                                  << "The release could not be verified (the release server sent no signature) Code: 2";
    QTest::newRow("signed with another key") << "stranger" << mismatch;
    QTest::newRow("signature of another manifest") << "other" << mismatch;
    QTest::newRow("signed manifest changed by one byte") << "changed" << mismatch;
    QTest::newRow("2 MiB manifest") << "big" << "The release list is larger than 1048576 bytes and was refused Code: 2";
    QTest::newRow("endless manifest") << "endless" << "The release list is larger than 1048576 bytes and was refused Code: 2";
    QTest::newRow("manifest stalls") << "stall" << "The server stopped sending: nothing arrived for 1 seconds Code: 2";
    QTest::newRow("signature stalls") << "sigstall" << "The server stopped sending: nothing arrived for 1 seconds Code: 2";
    // Genuinely signed, and refused all the same.
    const QString refused = "The release could not be verified (the release list is refused: %1) Code: 2";
    QTest::newRow("older than the newest used on this Mac")
        << "old" << refused.arg("it is older (sequence 1) than the newest this Mac has already seen for the stable "
                                "channel (sequence 5); an older release list is never used again");
    QTest::newRow("as new as the newest used") << "same" << "";
    QTest::newRow("expired")
        << "expired" << refused.arg("it expired at 2020-01-01T00:00:00Z (now NOW); the release server must publish "
                                    "a newer one");
    QTest::newRow("no entry for the channel asked")
        << "channel" << refused.arg("it names no release for the testing channel");
    QTest::newRow("without its freshness")
        << "unstamped" << refused.arg("it carries no signed \"sequence\" and \"valid_until\", so nothing says how new "
                                      "it is or until when it holds (unsigned freshness); the publisher must sign "
                                      "it again with both");
    QTest::newRow("a key twice") << "duplicate" << refused.arg("the key \"sequence\" appears twice");
    QTest::newRow("text after the list") << "trailing" << "TRAILING";
    QTest::newRow("record of the newest lists damaged")
        << "damaged" << refused.arg(manifest_freshness::damaged_store_message(
               "CACHE" + QString(manifest_freshness::kStoreName),
               "it is not valid JSON: \",\" or \"}\" was expected (at byte 11)"));
}

void TestDownload::manifestChecks()
{
    QFETCH(QString, kind);
    QFETCH(QString, failure);
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer server;
    const QByteArray json = readAll(world.releaseFile("/downloads.json"));
    serveSigned(server, "/downloads.json", json);
    if (kind == "none") {
        server.routes.remove("/downloads.json.sig");
    } else if (kind == "stranger") {
        server.routes["/downloads.json.sig"].body = publish_keys::sign(json, publish_keys::make_key_pair().privatePem);
    } else if (kind == "other") {
        server.routes["/downloads.json.sig"].body = testSignature(readAll(world.releaseFile("/downloads.json")).replace("5.0.0", "4.0.0"));
    } else if (kind == "changed") {
        QByteArray changed = json;
        changed[changed.indexOf("5.0.0")] = '6';
        server.routes["/downloads.json"].body = changed;
    } else if (kind == "big") {
        serveSigned(server, "/downloads.json", json + QByteArray(2 * 1048576, ' '));
    } else if (kind == "endless") {
        Route endless(200, randomBytes(64 * 1048576, 3));
        endless.noLength = true;
        endless.slowChunk = 65536;
        endless.slowIntervalMs = 1;
        server.routes["/downloads.json"] = endless;
    } else if (kind == "stall" || kind == "sigstall") {
        Route quiet = server.routes[kind == "stall" ? "/downloads.json" : "/downloads.json.sig"];
        quiet.stallAfter = 10;
        server.routes[kind == "stall" ? "/downloads.json" : "/downloads.json.sig"] = quiet;
    } else if (kind == "expired") {
        QByteArray expired = json;
        const int at = expired.indexOf("\"valid_until\": \"") + 16;
        serveSigned(server, "/downloads.json", expired.replace(at, 20, "2020-01-01T00:00:00Z"));
    } else if (kind == "channel") {
        serveSigned(server, "/downloads.json", releaseList(world.serverRoot, releaseEntry("stable", "/a.dmg", zeroDigest())));
    } else if (kind == "unstamped") {
        serveSigned(server, "/downloads.json", QByteArray(json).replace("\"sequence\": 1,", ""));
    } else if (kind == "duplicate") {
        serveSigned(server, "/downloads.json", QByteArray(json).replace("\"sequence\": 1,", "\"sequence\": 1, \"sequence\": 9,"));
    } else if (kind == "trailing") {
        serveSigned(server, "/downloads.json", json + "{}");
        failure = QString("The release could not be verified (the release list is refused: text follows the JSON "
                          "object (at byte %1)) Code: 2").arg(json.size());
    }
    QVERIFY(json.contains("\"sequence\": 1,"));
    const QString store = world.cacheFolder() + manifest_freshness::kStoreName;
    if (kind == "old" || kind == "same" || kind == "damaged") {
        QVERIFY(QDir().mkpath(world.cacheFolder()));
        QVERIFY(QFile::setPermissions(world.cacheFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        writeFile(store, kind == "old" ? "{\"stable\":5}" : kind == "same" ? "{\"stable\":1}" : "{\"stable\":5");
    }
    failure.replace("CACHE", world.cacheFolder());
    download_class downloader(nullptr);
    downloader.pub_set_testing_channel(kind == "channel");
    downloader.pub_set_stall_limit_ms(1000);
    QElapsedTimer clock;
    clock.start();
    ManifestOutcome outcome = fetchManifest(downloader, server.url("/downloads.json"));
    static const QRegularExpression now("\\(now [0-9T:Z-]+\\)");
    outcome.failures.replaceInStrings(now, "(now NOW)");
    QStringList kept = QDir(world.cacheFolder()).entryList(QDir::Files);
    const bool recorded = kept.removeAll(manifest_freshness::kStoreName) > 0;
    if (failure.isEmpty()) {
        QCOMPARE(outcome.failures, QStringList());
        QCOMPARE(readAll(outcome.path), json);
        QCOMPARE(kept, (QStringList{"downloads.json", "downloads.json.sig"}));
        // The list used is recorded as the newest of its channel.
        QCOMPARE(readAll(store).trimmed(), QByteArray("{\"stable\":1}"));
        return;
    }
    QCOMPARE(outcome.failures, QStringList{failure});
    QCOMPARE(outcome.path, QString());
    QCOMPARE(kept, QStringList()); // nothing unverified stays
    // A refused list changes no record: one seen before stays as it was.
    QCOMPARE(recorded, kind == "old" || kind == "damaged");
    if (kind == "old")
        QCOMPARE(readAll(store), QByteArray("{\"stable\":5}"));
    if (kind == "endless") // stopped once past the limit, not at the end of the body
        QVERIFY(clock.elapsed() < 20000);
}

void TestDownload::imageLimits_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("partKept");
    QTest::newRow("longer than announced") << "longer" << "The server sent more than the 1048576 bytes the release list announces - Code: 1" << false;
    QTest::newRow("endless body") << "endless" << "The server sent more than the 1048576 bytes the release list announces - Code: 1" << false;
    QTest::newRow("shorter than announced") << "shorter" << "Download failed - Code: 1" << false;
    QTest::newRow("no room for it") << "room" << "" << false;
    QTest::newRow("server stops sending") << "stall" << "The server stopped sending: nothing arrived for 1 seconds - Code: 1" << true;
}

void TestDownload::imageLimits()
{
    QFETCH(QString, kind);
    QFETCH(QString, failure);
    QFETCH(bool, partKept);
    DownloadWorld world;
    HttpTestServer server;
    const QByteArray content = randomBytes(1048576, 21);
    qint64 announced = content.size();
    Route route(200, content, {{"ETag", "\"i\""}});
    if (kind == "longer") {
        route.body = content + "more";
    } else if (kind == "endless") {
        route.body = randomBytes(256 * 1048576, 22);
        route.noLength = true;
        route.slowChunk = 65536;
        route.slowIntervalMs = 1;
    } else if (kind == "shorter") {
        announced += 1;
    } else if (kind == "room") {
        announced = qint64(1) << 52;
    } else if (kind == "stall") {
        route.stallAfter = 65536;
    }
    server.routes["/img.dmg"] = route;
    download_class downloader(nullptr);
    downloader.pub_set_stall_limit_ms(1000);
    const Outcome outcome = download(downloader, server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(content)
                                                     + "===>>" + QString::number(announced));
    QVERIFY(!outcome.finished);
    if (kind == "room") {
        const QString folder = QDir::cleanPath(world.cacheFolder());
        const QRegularExpression text("^Not enough free space for the download in " + QRegularExpression::escape(folder)
                                      + ": it needs 4503599627370496 bytes, \\d+ bytes are free - Code: 1$");
        QCOMPARE(outcome.failures.size(), 1);
        QVERIFY2(text.match(outcome.failures.first()).hasMatch(), qPrintable(outcome.failures.first()));
        QCOMPARE(server.requests.size(), 0); // nothing asked, nothing written
    } else {
        QCOMPARE(outcome.failures, QStringList{failure});
    }
    const QString partPath = part(world.cacheFolder() + "img.dmg");
    QCOMPARE(QFileInfo::exists(partPath), partKept);
    QVERIFY(!QFileInfo::exists(world.cacheFolder() + "img.dmg"));
    if (partKept)
        QCOMPARE(readAll(partPath), content.left(65536));
}

void TestDownload::stalledImageResumes()
{
    DownloadWorld world;
    HttpTestServer server;
    const QByteArray content = randomBytes(1048576, 23);
    Route quiet(200, content, {{"ETag", "\"q\""}}, true);
    quiet.stallAfter = 300000;
    server.routes["/img.dmg"] = quiet;
    const QString item = server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(content) + "===>>1048576";
    download_class downloader(nullptr);
    downloader.pub_set_stall_limit_ms(1000);
    QCOMPARE(download(downloader, item).failures,
             QStringList{"The server stopped sending: nothing arrived for 1 seconds - Code: 1"});
    server.routes["/img.dmg"] = Route(200, content, {{"ETag", "\"q\""}}, true);
    QVERIFY(download(downloader, item).finished);
    QCOMPARE(server.requests.last().headers.value("range"), QByteArray("bytes=300000-"));
    QVERIFY(downloader.pub_hash_local_file());
}

void TestDownload::resumeContinuesTheDigest_data()
{
    QTest::addColumn<bool>("touched");
    QTest::newRow("kept part untouched: its digest state is used") << false;
    QTest::newRow("kept part changed since: read again, the change is caught") << true;
}

void TestDownload::resumeContinuesTheDigest()
{
    QFETCH(bool, touched);
    DownloadWorld world;
    HttpTestServer server;
    const QByteArray content = randomBytes(2 * 1048576, 25);
    Route cut(200, content, {{"ETag", "\"r\""}}, true);
    cut.cutAfter = 1048576 + 3;
    server.routes["/img.dmg"] = cut;
    const QString item = server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(content) + "===>>" + QString::number(content.size());
    download_class downloader(nullptr);
    QCOMPARE(download(downloader, item).failures, QStringList{"Download failed - Code: 1"});
    const QString partPath = part(world.cacheFolder() + "img.dmg");
    const QString statePath = world.cacheFolder() + "img.dmg.part.sha256state";
    QVERIFY(QFileInfo::exists(statePath));
    if (touched) {
        // One byte of the kept part changes on disk.
        QFile file(partPath);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(10));
        QVERIFY(file.putChar(char(content.at(10) ^ 0x55)));
        file.close();
    }
    server.routes["/img.dmg"] = Route(200, content, {{"ETag", "\"r\""}}, true);
    QVERIFY(download(downloader, item).finished);
    QVERIFY(server.requests.last().headers.value("range").startsWith("bytes=1048579-"));
    QVERIFY(!QFileInfo::exists(statePath));
    // The digest covers what is on disk, whichever way it was reached.
    QCOMPARE(downloader.pub_hash_local_file(), !touched);
}

void TestDownload::refusedImageRedirectFails()
{
    // A redirect loop on the image ends the transfer as a failure, with
    // nothing left behind, instead of leaving the window waiting.
    DownloadWorld world;
    HttpTestServer server;
    server.routes["/loop.dmg"] = Route{300, "", {{"Location", "loop.dmg"}}};
    download_class downloader(nullptr);
    const Outcome outcome = download(downloader, server.url("/loop.dmg") + "===>>loop.dmg===>>00===>>5");
    QVERIFY(!outcome.finished);
    QCOMPARE(outcome.failures, QStringList{"Download failed - Code: 1"});
    QCOMPARE(server.requests.size(), 11); // the first request and ten redirects
    QVERIFY(QDir(world.cacheFolder()).entryList(QDir::Files).isEmpty());
}

void TestDownload::wrongRangeStartsOverNextTime()
{
    DownloadWorld world;
    HttpTestServer server;
    const QByteArray content = randomBytes(2 * 1048576, 24);
    Route cut(200, content, {{"ETag", "\"w\""}});
    cut.cutAfter = 1048576;
    server.routes["/img.dmg"] = cut;
    const QString item = server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(content) + "===>>" + QString::number(content.size());
    download_class downloader(nullptr);
    QCOMPARE(download(downloader, item).failures, QStringList{"Download failed - Code: 1"});
    const QString partPath = part(world.cacheFolder() + "img.dmg");
    QVERIFY(QFileInfo(partPath).size() > 0);

    // The resume is answered with a 206 for the whole file.
    Route wrong(200, content, {{"ETag", "\"w\""}});
    wrong.wrongRange = true;
    server.routes["/img.dmg"] = wrong;
    QCOMPARE(download(downloader, item).failures, QStringList{"Download failed - Code: 1"});
    QVERIFY(server.requests.last().headers.contains("range"));
    QVERIFY(!QFileInfo::exists(partPath));
    QVERIFY(!QFileInfo::exists(world.cacheFolder() + "img.dmg.part.validator"));

    // The next run asks for the whole image and gets it.
    download_class next(nullptr);
    QVERIFY(download(next, item).finished);
    QVERIFY(!server.requests.last().headers.contains("range"));
    QVERIFY(next.pub_hash_local_file());
}

void TestDownload::encodedAnswersRefused_data()
{
    QTest::addColumn<QString>("target");   // manifest, signature or image
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<bool>("refused");
    QTest::newRow("gzip release list") << "manifest" << QByteArray("gzip") << true;
    QTest::newRow("gzip signature") << "signature" << QByteArray("gzip") << true;
    QTest::newRow("gzip image") << "image" << QByteArray("gzip") << true;
    QTest::newRow("deflate image") << "image" << QByteArray("deflate") << true;
    QTest::newRow("br image") << "image" << QByteArray("br") << true;
    QTest::newRow("the same bytes as identity: kept as sent, never inflated") << "image" << QByteArray("identity")
                                                                               << false;
}

void TestDownload::encodedAnswersRefused()
{
    // A server that answers compressed whatever it is asked: 16 MiB of
    // zeros in a few kilobytes on the wire.
    QFETCH(QString, target);
    QFETCH(QByteArray, encoding);
    QFETCH(bool, refused);
    DownloadWorld world;
    QVERIFY(world.ready);
    const QString zeros = world.base + "/zeros";
    writeFile(zeros, QByteArray(16 * 1048576, '\0'));
    const ToolRun gzip = runTool("gzip", {"-c", "-9", zeros});
    QCOMPARE(gzip.exitCode, 0);
    const QByteArray bomb = gzip.out;
    QVERIFY(bomb.size() < 100000);
    const QList<QPair<QByteArray, QByteArray>> encoded{{"Content-Encoding", encoding}, {"ETag", "\"z\""}};

    HttpTestServer server;
    download_class downloader(nullptr);
    if (target == "image") {
        server.routes["/img.dmg"] = Route(200, bomb, encoded);
        const Outcome outcome = download(downloader, server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(bomb)
                                                         + "===>>" + QString::number(bomb.size()));
        const QString image = world.cacheFolder() + "img.dmg";
        if (refused) {
            QCOMPARE(outcome.failures, QStringList{"The server sent the file encoded as \"" + encoding
                                                   + "\", which is refused: the updater takes only the file's own "
                                                     "bytes - Code: 1"});
            QCOMPARE(downloader.pub_failure_cause(), download_failure::cause::other);
            QCOMPARE(downloader.pub_kept_bytes(), qint64(0));
            QVERIFY(!QFileInfo::exists(image));
            QVERIFY(!QFileInfo::exists(part(image)));
        } else {
            QVERIFY(outcome.finished);
            QCOMPARE(readAll(image), bomb); // the bytes as they came
            QVERIFY(downloader.pub_hash_local_file());
        }
    } else {
        const QByteArray json = readAll(world.releaseFile("/downloads.json"));
        serveSigned(server, "/downloads.json", json);
        const QByteArray path = target == "manifest" ? "/downloads.json" : "/downloads.json.sig";
        server.routes[path] = Route(200, bomb, encoded);
        const ManifestOutcome outcome = fetchManifest(downloader, server.url("/downloads.json"));
        QCOMPARE(outcome.failures, QStringList{"The server sent the file encoded as \"gzip\", which is refused: "
                                               "the updater takes only the file's own bytes Code: 2"});
        QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files), QStringList());
    }
    // Every request asked for the bytes as they are.
    QVERIFY(!server.requests.isEmpty());
    for (const Request &request : server.requests)
        QCOMPARE(request.headers.value("accept-encoding"), QByteArray("identity"));
}

void TestDownload::slowServers_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("failure"); // a pattern
    const QString slow = "^The server sent too slowly: \\d+ bytes arrived in \\d+ s, under the 1\\.0 KB a second a "
                         "download needs";
    QTest::newRow("image: a byte every 20 ms") << "image" << slow + " - Code: 1$";
    QTest::newRow("release list: a byte every 20 ms") << "manifest" << slow + " Code: 2$";
    QTest::newRow("release list: fast enough, but past its deadline")
        << "late-manifest" << "^The release list did not arrive within 1 s Code: 2$";
    QTest::newRow("signature: past the deadline of both")
        << "late-signature" << "^The release list did not arrive within 1 s Code: 2$";
}

void TestDownload::slowServers()
{
    // One byte every 20 ms never trips the stall limit; the least speed
    // (lowered to 1 KB a second over 1 s) or the release list's deadline
    // (lowered to 1 s) ends the transfer. Either verdict is far from the
    // server's pace, so the outcome does not depend on timing.
    QFETCH(QString, target);
    QFETCH(QString, failure);
    DownloadWorld world;
    QVERIFY(world.ready);
    HttpTestServer server;
    download_class downloader(nullptr);
    if (target == "image" || target == "manifest")
        downloader.pub_set_minimum_speed(1024, 1000);
    else
        downloader.pub_set_manifest_deadline_ms(1000);
    Route drip(200, randomBytes(1048576, 41), {{"ETag", "\"d\""}}, true);
    drip.slowChunk = 1;
    drip.slowIntervalMs = 20;
    if (target.startsWith("late")) {
        // 800 bytes a second, under the floor but judged only over a
        // minute; 200 KB would take minutes.
        drip.slowChunk = 16;
    }
    QStringList failures;
    if (target == "image") {
        server.routes["/img.dmg"] = drip;
        const Outcome outcome = download(downloader, server.url("/img.dmg") + "===>>img.dmg===>>"
                                                         + sha256(drip.body) + "===>>1048576");
        QVERIFY(!outcome.finished);
        failures = outcome.failures;
        QCOMPARE(downloader.pub_failure_cause(), download_failure::cause::too_slow);
        // What arrived stays for the next transfer to continue from.
        const QString partPath = part(world.cacheFolder() + "img.dmg");
        QVERIFY(downloader.pub_kept_bytes() > 0);
        QCOMPARE(QFileInfo(partPath).size(), downloader.pub_kept_bytes());
        QCOMPARE(readAll(partPath), drip.body.left(int(downloader.pub_kept_bytes())));
        const qint64 kept = downloader.pub_kept_bytes();
        server.routes["/img.dmg"] = Route(200, drip.body, {{"ETag", "\"d\""}}, true);
        QVERIFY(download(downloader, server.url("/img.dmg") + "===>>img.dmg===>>" + sha256(drip.body)
                                         + "===>>1048576").finished);
        QCOMPARE(server.requests.last().headers.value("range"), "bytes=" + QByteArray::number(kept) + "-");
        QVERIFY(downloader.pub_hash_local_file());
    } else {
        const QByteArray json = readAll(world.releaseFile("/downloads.json"));
        serveSigned(server, "/downloads.json", json);
        if (target == "late-manifest" || target == "manifest") {
            drip.body = json + QByteArray(200000, ' ');
            server.routes["/downloads.json"] = drip;
        } else {
            drip.body = server.routes["/downloads.json.sig"].body + QByteArray(200000, '\n');
            server.routes["/downloads.json.sig"] = drip;
        }
        const ManifestOutcome outcome = fetchManifest(downloader, server.url("/downloads.json"));
        failures = outcome.failures;
        QCOMPARE(outcome.path, QString());
        QCOMPARE(downloader.pub_failure_cause(), download_failure::cause::too_slow);
        QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files), QStringList());
    }
    QCOMPARE(failures.size(), 1);
    QVERIFY2(QRegularExpression(failure).match(failures.first()).hasMatch(), qPrintable(failures.first()));
}

void TestDownload::unusableItemFails()
{
    DownloadWorld world;
    download_class downloader(nullptr);
    const Outcome outcome = download(downloader, QString());
    QCOMPARE(outcome.failures, QStringList{"The release server named no usable download - Code: 1"});
    QCOMPARE(downloader.pub_get_download_file_path(), QString());
    QVERIFY(!downloader.pub_hash_local_file());
}

QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
