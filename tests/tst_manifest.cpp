#include "core/download/download_item.h"
#include "core/download/manifest_signature.h"
#include "tools/publish/publish_keys.h"

#include <QtTest>

using namespace download_item;

namespace {

const QByteArray kBothChannels = "{\n"
    "  \"base_url\": \"https://releases.example\",\n"
    "  \"base_url-dev\": \"https://testing.example\",\n"
    "  \"updaters-universal\": {\n"
    "    \"tavik_imager\": {\"url\": \"/images/release 1+2.dmg\", \"hash-sha256\": \"ABCDEF01\", \"size\": 3145728, \"version\": \"5\"},\n"
    "    \"tavik_imager-dev\": {\"url\": \"/dev/TAVIK_Imager_6.dmg\", \"hash-sha256\": \"deadbeef\", \"size\": 0}\n"
    "  },\n"
    "  \"other\": 1\n"
    "}";

QByteArray testsupport_read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void fromManifest_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("testing");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        QTest::newRow("release channel, + kept in the address, _ in the name")
            << kBothChannels << false << "tavik_imager"
            << "https://releases.example/images/release 1+2.dmg===>>release 1_2.dmg===>>ABCDEF01===>>3145728";
        QTest::newRow("testing channel")
            << kBothChannels << true << "tavik_imager-dev"
            << "https://testing.example/dev/TAVIK_Imager_6.dmg===>>TAVIK_Imager_6.dmg===>>deadbeef===>>0";
        QTest::newRow("base follows the flag, not the key")
            << kBothChannels << true << "tavik_imager"
            << "https://testing.example/images/release 1+2.dmg===>>release 1_2.dmg===>>ABCDEF01===>>3145728";
        QTest::newRow("empty base_url")
            << QByteArray("{\"base_url\": \"\", \"updaters-universal\": {\"tavik_imager\": {\"url\": \"/a.dmg\", \"hash-sha256\": \"00\"}}}")
            << false << "tavik_imager" << QString();
        QTest::newRow("base_url not a string")
            << QByteArray("{\"base_url\": 5, \"updaters-universal\": {\"tavik_imager\": {\"url\": \"/a.dmg\", \"hash-sha256\": \"00\"}}}")
            << false << "tavik_imager" << QString();
        QTest::newRow("missing channel")
            << QByteArray("{\"base_url\": \"https://r\", \"updaters-universal\": {\"tavik_imager-dev\": {\"url\": \"/a.dmg\"}}}")
            << false << "tavik_imager" << QString();
        QTest::newRow("no updaters-universal")
            << QByteArray("{\"base_url\": \"https://r\"}") << false << "tavik_imager" << QString();
        QTest::newRow("not JSON at all") << QByteArray("<html>gateway timeout</html>") << false << "tavik_imager"
                                         << QString();
        QTest::newRow("a JSON array") << QByteArray("[1, 2]") << false << "tavik_imager" << QString();
        QTest::newRow("entry without url or digest")
            << QByteArray("{\"base_url\": \"https://r\", \"updaters-universal\": {\"tavik_imager\": {\"version\": \"1\", \"size\": 5}}}")
            << false << "tavik_imager" << "https://r===>>===>>===>>5";
        QTest::newRow("digest not a string counts as empty")
            << QByteArray("{\"base_url\": \"https://r\", \"updaters-universal\": {\"tavik_imager\": {\"url\": \"/x/a+b+c.dmg\", \"hash-sha256\": 12, \"size\": 7}}}")
            << false << "tavik_imager" << "https://r/x/a+b+c.dmg===>>a_b_c.dmg===>>===>>7";
        // The size bounds the download, so an entry without a usable one names nothing.
        const QByteArray entry = "{\"base_url\": \"https://r\", \"updaters-universal\": {\"tavik_imager\": "
                                 "{\"url\": \"/a.dmg\", \"hash-sha256\": \"00\"%1}}}";
        QTest::newRow("no size") << QString(entry).arg("").toUtf8() << false << "tavik_imager" << QString();
        QTest::newRow("size as text") << QString(entry).arg(", \"size\": \"5\"").toUtf8() << false << "tavik_imager" << QString();
        QTest::newRow("negative size") << QString(entry).arg(", \"size\": -1").toUtf8() << false << "tavik_imager" << QString();
        QTest::newRow("fractional size") << QString(entry).arg(", \"size\": 1.5").toUtf8() << false << "tavik_imager" << QString();
        QTest::newRow("size past 2^53") << QString(entry).arg(", \"size\": 1e17").toUtf8() << false << "tavik_imager" << QString();
        QTest::newRow("largest exact size") << QString(entry).arg(", \"size\": 9007199254740992").toUtf8() << false
                                            << "tavik_imager" << "https://r/a.dmg===>>a.dmg===>>00===>>9007199254740992";
    }

    void fromManifest()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, testing);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(from_manifest(json, testing, key), expected);
    }

    void signature_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("problem"); // empty: verified

        static const publish_keys::KeyPair publisher = publish_keys::make_key_pair();
        static const publish_keys::KeyPair stranger = publish_keys::make_key_pair();
        QVERIFY(!publisher.privatePem.isEmpty() && !stranger.privatePem.isEmpty());
        const QByteArray signature = publish_keys::sign(kBothChannels, publisher.privatePem);
        QByteArray changed = kBothChannels;
        changed[40] = changed.at(40) ^ 0x01;
        const QString mismatch = "the signature does not match the release list";

        QTest::newRow("the publisher's signature") << kBothChannels << signature << publisher.publicHex << "";
        QTest::newRow("raw signature bytes") << kBothChannels << QByteArray::fromBase64(signature.trimmed())
                                             << publisher.publicHex << "";
        QTest::newRow("key in capitals with a line break")
            << kBothChannels << signature << QByteArray(publisher.publicHex.toUpper() + "\n") << "";
        QTest::newRow("no signature") << kBothChannels << QByteArray() << publisher.publicHex
                                      << "the release server sent no signature";
        QTest::newRow("signed with another key")
            << kBothChannels << publish_keys::sign(kBothChannels, stranger.privatePem) << publisher.publicHex << mismatch;
        QTest::newRow("signature of another manifest")
            << kBothChannels << publish_keys::sign("{}", publisher.privatePem) << publisher.publicHex << mismatch;
        QTest::newRow("manifest changed by one byte") << changed << signature << publisher.publicHex << mismatch;
        QTest::newRow("line break added at the end") << QByteArray(kBothChannels + "\n") << signature
                                                     << publisher.publicHex << mismatch;
        QTest::newRow("signature cut short") << kBothChannels << signature.left(40) << publisher.publicHex
                                             << "the signature is malformed";
        QTest::newRow("an HTML page instead") << kBothChannels << QByteArray("<html>not found</html>")
                                              << publisher.publicHex << "the signature is malformed";
        QTest::newRow("no key in the build") << kBothChannels << signature << QByteArray()
                                             << "this updater holds no usable publisher key";
        QTest::newRow("key not hexadecimal") << kBothChannels << signature << QByteArray(64, 'z')
                                             << "this updater holds no usable publisher key";
        const QByteArray big(manifest_signature::kManifestLimit + 1, ' ');
        QTest::newRow("manifest past the limit") << big << publish_keys::sign(big, publisher.privatePem)
                                                 << publisher.publicHex << "the release list is larger than 1048576 bytes";
    }

    void signature()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, key);
        QFETCH(QString, problem);
        QCOMPARE(manifest_signature::problem(manifest, signature, key), problem);
    }

    void publisherTool()
    {
        // The publisher's round: a key pair, a signed manifest, a check; then
        // a manifest changed after signing fails the check.
        QTemporaryDir dir;
        const QString tool = QStringLiteral(TAVIK_BINARY_DIR "/tools/tavik-publish");
        auto run = [&](const QStringList &args, QByteArray *out = nullptr) {
            QProcess process;
            process.start(tool, args);
            process.waitForFinished(30000);
            if (out)
                *out = process.readAllStandardOutput() + process.readAllStandardError();
            return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        };
        const QString key = dir.path() + "/publisher.pem";
        const QString manifest = dir.path() + "/downloads.json";
        QByteArray publicKey, text;
        QCOMPARE(run({"keygen", key}, &publicKey), 0);
        publicKey = publicKey.trimmed();
        QCOMPARE(manifest_signature::public_key_bytes(publicKey).size(), 32);
        QCOMPARE(publish_keys::public_key_of(testsupport_read(key)), publicKey);
        QCOMPARE(int(QFileInfo(key).permissions() & 0x0077), 0);
        QCOMPARE(run({"keygen", key}), 1); // never overwritten
        QFile file(manifest);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kBothChannels);
        file.close();
        QCOMPARE(run({"sign", key, manifest}), 0);
        QCOMPARE(manifest_signature::problem(kBothChannels, testsupport_read(manifest + ".sig"), publicKey), QString());
        QCOMPARE(run({"verify", QString::fromLatin1(publicKey), manifest}, &text), 0);
        QVERIFY(file.open(QIODevice::Append));
        file.write(" ");
        file.close();
        QCOMPARE(run({"verify", QString::fromLatin1(publicKey), manifest}, &text), 1);
        QVERIFY2(text.contains("The release could not be verified: the signature does not match"), text.constData());
        QCOMPARE(run({"describe", manifest}, &text), 0);
        QVERIFY2(text.contains(QByteArray("\"size\": ") + QByteArray::number(kBothChannels.size() + 1)), text.constData());
        QCOMPARE(run({"sign"}), 2);
    }

    void split_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("digest");
        QTest::addColumn<qint64>("size");

        QTest::newRow("three fields") << "https://r/a 1+2.dmg===>>a 1_2.dmg===>>AB" << true << "https://r/a 1+2.dmg"
                                      << "a 1_2.dmg" << "AB" << qint64(-1);
        QTest::newRow("empty digest kept") << "https://r/a===>>a===>>" << true << "https://r/a" << "a" << "" << qint64(-1);
        QTest::newRow("empty item") << "" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("two fields") << "https://r/a===>>a" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("four fields with a size") << "https://r/a===>>a===>>AB===>>1048576" << true << "https://r/a"
                                                 << "a" << "AB" << qint64(1048576);
        QTest::newRow("size zero") << "https://r/a===>>a===>>AB===>>0" << true << "https://r/a" << "a" << "AB" << qint64(0);
        QTest::newRow("size not a number") << "https://r/a===>>a===>>AB===>>x" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("negative size") << "https://r/a===>>a===>>AB===>>-5" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("size with a sign") << "https://r/a===>>a===>>AB===>>+5" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("five fields") << "https://r/a===>>a===>>AB===>>5===>>5" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("NUL in the name") << QString("https://r/a===>>a") + QChar(0) + QString(".dmg===>>AB===>>5") << false
                                         << "" << "" << "" << qint64(-1);
        QTest::newRow("line break in the name") << "https://r/a===>>a\nb.dmg===>>AB" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("escape in the name") << "https://r/a===>>a\x1b[2J.dmg===>>AB" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("DEL in the name") << "https://r/a===>>a\x7f.dmg===>>AB" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("empty file name") << "https://r===>>===>>AB" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("dot") << "https://r/.===>>.===>>AB" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("dot dot") << "https://r/..===>>..===>>AB" << false << "" << "" << "" << qint64(-1);
        QTest::newRow("slash in the name") << "https://r/a===>>../a===>>AB" << false << "" << "" << "" << qint64(-1);
    }

    void split()
    {
        QFETCH(QString, item);
        QFETCH(bool, usable);
        QFETCH(QString, link);
        QFETCH(QString, fileName);
        QFETCH(QString, digest);
        QFETCH(qint64, size);
        const std::optional<Fields> fields = download_item::split(item);
        QCOMPARE(fields.has_value(), usable);
        if (!usable)
            return;
        QCOMPARE(fields->link, link);
        QCOMPARE(fields->fileName, fileName);
        QCOMPARE(fields->digest, digest);
        QCOMPARE(fields->size, size);
    }

    void manifestUrl()
    {
        QCOMPARE(manifest_url("https://releases.example"), QString("https://releases.example/downloads.json"));
    }

    void followRedirect_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("sofar");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::addColumn<QString>("reason");

        QTest::newRow("relative path") << "https://r/a/downloads.json" << "../b/downloads.json" << 0
                                       << "https://r/b/downloads.json" << "";
        QTest::newRow("absolute path") << "http://r:8080/downloads.json" << "/x.json" << 3 << "http://r:8080/x.json"
                                       << "";
        QTest::newRow("other host over HTTPS") << "https://r/a" << "https://s/b" << 9 << "https://s/b" << "";
        QTest::newRow("HTTP up to HTTPS") << "http://r/a" << "https://r/a" << 0 << "https://r/a" << "";
        QTest::newRow("HTTPS down to HTTP") << "https://r/a" << "http://r/a" << 0 << "" << "plain HTTP";
        QTest::newRow("eleventh redirect") << "https://r/a" << "/b" << 10 << "" << "more than 10 redirects";
        QTest::newRow("not a web address") << "https://r/a" << "file:///etc/passwd" << 0 << "" << "unusable";
    }

    void followRedirect()
    {
        QFETCH(QString, current);
        QFETCH(QString, target);
        QFETCH(int, sofar);
        QFETCH(QString, expected);
        QFETCH(QString, reason);
        QString refusal;
        const QUrl next = follow_redirect(QUrl(current), QUrl(target), sofar, &refusal);
        QCOMPARE(next.toString(), expected);
        if (expected.isEmpty())
            QVERIFY2(refusal.contains(reason), qPrintable(refusal));
    }

    void percentages_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("downloaded"); // -1: no progress value
        QTest::addColumn<int>("hashed");

        QTest::newRow("a third: up when downloading, down when hashing") << qint64(1048576) << qint64(3145728) << 34 << 33;
        QTest::newRow("start") << qint64(0) << qint64(3145728) << 0 << 0;
        QTest::newRow("end") << qint64(3145728) << qint64(3145728) << 100 << 100;
        QTest::newRow("one byte in") << qint64(1) << qint64(2147483648LL) << 1 << 0;
        QTest::newRow("unknown total") << qint64(5) << qint64(-1) << -1 << 100;
        QTest::newRow("empty file") << qint64(0) << qint64(0) << -1 << 100;
    }

    void percentages()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, downloaded);
        QFETCH(int, hashed);
        QCOMPARE(download_percentage(done, total).value_or(-1), downloaded);
        QCOMPARE(hash_percentage(done, total), hashed);
    }

    void minimumSpeed_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("bytesPerSecond"); // -1: refused
        QTest::addColumn<int>("windowMs");
        QTest::newRow("floor and window") << QByteArray("1024/60000") << qint64(1024) << 60000;
        QTest::newRow("spaces around") << QByteArray(" 64/500 ") << qint64(64) << 500;
        QTest::newRow("floor off") << QByteArray("0/1000") << qint64(0) << 1000;
        QTest::newRow("empty") << QByteArray() << qint64(-1) << 0;
        QTest::newRow("one number") << QByteArray("1024") << qint64(-1) << 0;
        QTest::newRow("no window") << QByteArray("1024/0") << qint64(-1) << 0;
        QTest::newRow("negative floor") << QByteArray("-1/1000") << qint64(-1) << 0;
        QTest::newRow("window over a day") << QByteArray("1/86400001") << qint64(-1) << 0;
        QTest::newRow("words") << QByteArray("fast/slow") << qint64(-1) << 0;
        QTest::newRow("three parts") << QByteArray("1/2/3") << qint64(-1) << 0;
    }

    void minimumSpeed()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, bytesPerSecond);
        QFETCH(int, windowMs);
        const std::optional<minimum_speed> speed = parse_minimum_speed(value);
        QCOMPARE(speed.has_value(), bytesPerSecond >= 0);
        if (speed) {
            QCOMPARE(speed->bytesPerSecond, bytesPerSecond);
            QCOMPARE(speed->windowMs, windowMs);
        }
    }

    void encodings_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("transfer");
        QTest::addColumn<QString>("problem"); // empty: the bytes as they are
        const QString refused = "The server sent the file encoded as \"%1\", which is refused: the updater takes "
                                "only the file's own bytes";
        QTest::newRow("none") << QByteArray() << QByteArray() << "";
        QTest::newRow("identity") << QByteArray("Identity") << QByteArray() << "";
        QTest::newRow("chunked framing") << QByteArray() << QByteArray("chunked") << "";
        QTest::newRow("gzip") << QByteArray("gzip") << QByteArray() << refused.arg("gzip");
        QTest::newRow("deflate after identity") << QByteArray("identity, deflate") << QByteArray()
                                                << refused.arg("identity, deflate");
        QTest::newRow("brotli") << QByteArray(" br ") << QByteArray() << refused.arg("br");
        QTest::newRow("gzip in transfer") << QByteArray() << QByteArray("gzip, chunked") << refused.arg("gzip, chunked");
        QTest::newRow("chunked is no content encoding") << QByteArray("chunked") << QByteArray()
                                                        << refused.arg("chunked");
    }

    void encodings()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, transfer);
        QFETCH(QString, problem);
        QCOMPARE(encoding_problem(content, transfer), problem);
    }

    void releaseVersion_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("text");
        QTest::newRow("named") << QByteArray(R"({"updaters-universal":{"tavik_imager":{"version":"5.0.0"}}})")
                               << "5.0.0" << "Downloading release 5.0.0...";
        QTest::newRow("none") << QByteArray(R"({"updaters-universal":{"tavik_imager":{}}})") << ""
                              << "Downloading the release...";
        QTest::newRow("another channel's") << QByteArray(R"({"updaters-universal":{"tavik_imager-dev":{"version":"6"}}})")
                                           << "" << "Downloading the release...";
        QTest::newRow("control characters") << QByteArray("{\"updaters-universal\":{\"tavik_imager\":{\"version\":\"5\\u001b[2J\"}}}")
                                            << "" << "Downloading the release...";
        QTest::newRow("not JSON") << QByteArray("5.0.0") << "" << "Downloading the release...";
    }

    void releaseVersion()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, version);
        QFETCH(QString, text);
        QCOMPARE(release_version(json, kReleaseChannel), version);
        QCOMPARE(downloading_text(release_version(json, kReleaseChannel)), text);
    }

    void rangeHeaders_data()
    {
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<qint64>("start"); // -1: not a range
        QTest::newRow("range") << QByteArray("bytes 3145728-8388607/8388608") << qint64(3145728);
        QTest::newRow("from zero") << QByteArray(" bytes 0-9/10 ") << qint64(0);
        QTest::newRow("unsatisfiable") << QByteArray("bytes */10") << qint64(-1);
        QTest::newRow("not a number") << QByteArray("bytes x-9/10") << qint64(-1);
        QTest::newRow("other unit") << QByteArray("items 1-2/3") << qint64(-1);
        QTest::newRow("missing") << QByteArray() << qint64(-1);
    }

    void rangeHeaders()
    {
        QFETCH(QByteArray, contentRange);
        QFETCH(qint64, start);
        QCOMPARE(content_range_start(contentRange).value_or(-1), start);
    }

    void validators()
    {
        QVERIFY(usable_validator("\"5f3a-800000\""));
        QVERIFY(usable_validator("Tue, 03 Mar 2026 10:00:00 GMT"));
        QVERIFY(!usable_validator("W/\"5f3a\""));
        QVERIFY(!usable_validator("  "));
    }
};

QTEST_APPLESS_MAIN(TestManifest)
#include "tst_manifest.moc"
