#include "core/download/download_item.h"
#include "core/download/manifest_freshness.h"
#include "core/download/manifest_signature.h"
#include "core/download/manifest_validator.h"
#include "helpers/manifest_fixtures.h"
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

const QString kDigest(64, QLatin1Char('a'));

// A release list the updater takes, written by hand as a publisher might:
// %1 stands for the stable entry's extra fields, %2 for the top level's.
QByteArray handWritten(const QByteArray &entryExtra = QByteArray(), const QByteArray &topExtra = QByteArray())
{
    return "{\"base_url\": \"https://releases.example\", \"sequence\": 12, \"valid_until\": \"2099-01-01T00:00:00Z\","
           " \"updaters-universal\": {\"tavik_imager\": {\"channel\": \"stable\", \"url\": \"/r/TAVIK_Imager_5.1.0.dmg\", "
           "\"hash-sha256\": \"" + kDigest.toLatin1() + "\", \"size\": 2048, \"version\": \"5.1.0\"" + entryExtra + "}}"
        + topExtra + "}";
}

struct ToolResult
{
    int status = -1;
    QByteArray output;
};

ToolResult runPublisher(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral(TAVIK_BINARY_DIR "/tools/tavik-publish"), args);
    process.waitForFinished(30000);
    ToolResult result;
    result.output = process.readAllStandardOutput() + process.readAllStandardError();
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace

class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void fromManifest_data();
    void fromManifest();
    void signature_data();
    void signature();
    void validate_data();
    void validate();
    void strictJson_data();
    void strictJson();
    void validatedFields();
    void freshness_data();
    void freshness();
    void store_data();
    void store();
    void admitRecordsTheNewest();
    void publisherStampsFreshness();
    void publisherTool();
    void split_data();
    void split();
    void manifestUrl();
    void followRedirect_data();
    void followRedirect();
    void percentages_data();
    void percentages();
    void minimumSpeed_data();
    void minimumSpeed();
    void encodings_data();
    void encodings();
    void releaseVersion_data();
    void releaseVersion();
    void rangeHeaders_data();
    void rangeHeaders();
    void validators();
};

void TestManifest::fromManifest_data()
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

void TestManifest::fromManifest()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, testing);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QCOMPARE(from_manifest(json, testing, key), expected);
}

void TestManifest::signature_data()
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
    const QByteArray base64 = signature.trimmed();
    QTest::newRow("base64 in 76-character lines, as base64 writes it")
        << kBothChannels << QByteArray(base64.left(76) + "\n" + base64.mid(76) + "\n") << publisher.publicHex << "";
    QTest::newRow("base64 in lines ending in CR LF, indented")
        << kBothChannels << QByteArray("  " + base64.left(40) + "\r\n\t" + base64.mid(40) + "\r\n")
        << publisher.publicHex << "";
    QTest::newRow("lines with a character outside base64")
        << kBothChannels << QByteArray(base64.left(76) + "\n-" + base64.mid(77) + "\n") << publisher.publicHex
        << "the signature is malformed";
    QTest::newRow("the signature twice, on two lines")
        << kBothChannels << QByteArray(base64 + "\n" + base64 + "\n") << publisher.publicHex
        << "the signature is malformed";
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

void TestManifest::signature()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, key);
    QFETCH(QString, problem);
    QCOMPARE(manifest_signature::problem(manifest, signature, key), problem);
}

// --- The one validator ------------------------------------------------
void TestManifest::validate_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("problem"); // empty: taken

    const QByteArray good = handWritten();
    QTest::newRow("a list the publisher signed") << good << "";
    QTest::newRow("white space after it") << QByteArray(good + "\n\t \r\n") << "";
    QTest::newRow("with notes") << handWritten(", \"notes\": \"Faster backup.\\nNew drive check.\"") << "";
    QTest::newRow("both channels")
        << testsupport::releaseList("https://r", testsupport::releaseEntry("stable", "/a.dmg", kDigest),
                                    testsupport::releaseEntry("testing", "/t.dmg", kDigest, 3, "5.1-beta"))
        << "";
    QTest::newRow("text after the object") << QByteArray(good + "x")
                                           << QString("text follows the JSON object (at byte %1)").arg(good.size());
    QTest::newRow("a second object after it") << QByteArray(good + "{}")
                                              << QString("text follows the JSON object (at byte %1)").arg(good.size());
    QTest::newRow("a key twice at the top")
        << handWritten("", ", \"sequence\": 13") << "the key \"sequence\" appears twice";
    QTest::newRow("a key twice in an entry, once escaped")
        << handWritten(", \"\\u0075rl\": \"/testing/other.dmg\"")
        << "the key \"updaters-universal.tavik_imager.url\" appears twice";
    QTest::newRow("the channel's entry twice")
        << QByteArray(good).replace("}}}", "}, \"tavik_imager\": {}}}")
        << "the key \"updaters-universal.tavik_imager\" appears twice";
    QTest::newRow("a key twice in an ignored object")
        << handWritten("", ", \"extra\": {\"a\": 1, \"a\": 2}") << "the key \"extra.a\" appears twice";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << "it is not a JSON object";
    QTest::newRow("not JSON") << QByteArray("<html>gateway timeout</html>") << "it is not a JSON object";
    QTest::newRow("cut short") << good.left(good.size() - 2) << QString("it is not valid JSON: \",\" or \"}\" was expected (at byte %1)").arg(good.size() - 2);
    QTest::newRow("a byte order mark") << QByteArray("\xEF\xBB\xBF" + good) << "it begins with a byte order mark";
    QTest::newRow("not UTF-8") << handWritten(", \"notes\": \"caf\xE9\"") << "it is not well-formed UTF-8 text";
    QTest::newRow("raw line break in a string")
        << handWritten(", \"notes\": \"a\nb\"") << QString("it is not valid JSON: a control character stands "
                                                           "unescaped in a string (at byte %1)").arg(handWritten(", \"notes\": \"a\nb\"").indexOf('\n'));
    QTest::newRow("a number with a leading zero")
        << QByteArray(good).replace("\"size\": 2048", "\"size\": 02048")
        << QString("it is not valid JSON: \",\" or \"}\" was expected (at byte %1)").arg(good.indexOf("2048") + 1);
    QByteArray deep = "{\"a\": ";
    for (int i = 0; i < 40; ++i)
        deep += "[";
    QTest::newRow("nested too deep") << deep << QString("it is not valid JSON: nested deeper than 32 levels (at byte %1)").arg(6 + 31);
    const QString unsignedFreshness = "it carries no signed \"sequence\" and \"valid_until\", so nothing says how "
                                      "new it is or until when it holds (unsigned freshness); the publisher must "
                                      "sign it again with both";
    QTest::newRow("no sequence") << QByteArray(good).replace("\"sequence\": 12, ", "") << unsignedFreshness;
    QTest::newRow("no expiry")
        << QByteArray(good).replace("\"valid_until\": \"2099-01-01T00:00:00Z\",", "") << unsignedFreshness;
    QTest::newRow("sequence 0") << QByteArray(good).replace("\"sequence\": 12", "\"sequence\": 0")
                                << "its \"sequence\" is not a whole number from 1";
    QTest::newRow("sequence as text") << QByteArray(good).replace("\"sequence\": 12", "\"sequence\": \"12\"")
                                      << "its \"sequence\" is not a whole number from 1";
    QTest::newRow("fractional sequence") << QByteArray(good).replace("\"sequence\": 12", "\"sequence\": 12.5")
                                         << "its \"sequence\" is not a whole number from 1";
    const QString notUtc = "its \"valid_until\" is not a UTC time such as 2027-01-31T00:00:00Z";
    QTest::newRow("expiry with a zone offset")
        << QByteArray(good).replace("00:00:00Z", "00:00:00+01:00") << notUtc;
    QTest::newRow("expiry on a day that does not exist")
        << QByteArray(good).replace("2099-01-01", "2099-02-30") << notUtc;
    QTest::newRow("expiry as a date only") << QByteArray(good).replace("T00:00:00Z", "") << notUtc;
    const QString entry = "its entry \"tavik_imager\": ";
    QTest::newRow("no size") << QByteArray(good).replace(", \"size\": 2048", "")
                             << entry + "its \"size\" is not a whole number of bytes from 1";
    QTest::newRow("size 0") << QByteArray(good).replace("\"size\": 2048", "\"size\": 0")
                            << entry + "its \"size\" is not a whole number of bytes from 1";
    QTest::newRow("size past 2^53") << QByteArray(good).replace("\"size\": 2048", "\"size\": 1e17")
                                    << entry + "its \"size\" is not a whole number of bytes from 1";
    QTest::newRow("short digest") << QByteArray(good).replace(kDigest.toLatin1(), "abcd")
                                  << entry + "its \"hash-sha256\" is not 64 hexadecimal digits";
    QTest::newRow("entry of another channel")
        << QByteArray(good).replace("\"channel\": \"stable\"", "\"channel\": \"testing\"")
        << entry + "it says it is for the \"testing\" channel, not \"stable\"";
    QTest::newRow("entry without its channel") << QByteArray(good).replace("\"channel\": \"stable\", ", "")
                                               << entry + "it names no \"channel\"";
    QTest::newRow("no version") << QByteArray(good).replace(", \"version\": \"5.1.0\"", "")
                                << entry + "its \"version\" is missing or does not read as a release (such as 5.1.0)";
    QTest::newRow("escape in the version") << QByteArray(good).replace("\"5.1.0\"", "\"5.1\\u001b[2J\"")
                                           << entry + "its \"version\" is missing or does not read as a release (such as 5.1.0)";
    QTest::newRow("url naming no file") << QByteArray(good).replace("/r/TAVIK_Imager_5.1.0.dmg", "/r/")
                                        << entry + "its \"url\" names no file";
    QTest::newRow("control character in the url")
        << QByteArray(good).replace("/r/TAVIK", "/r/\\r\\nTAVIK") << entry + "its \"url\" holds a control character";
    QTest::newRow("notes not text") << handWritten(", \"notes\": 5") << entry + "its \"notes\" are not text";
    QTest::newRow("notes too long") << handWritten(", \"notes\": \"" + QByteArray(4001, 'n') + "\"")
                                    << entry + "its \"notes\" are longer than 4000 characters";
    QTest::newRow("no base address") << QByteArray(good).replace("\"base_url\": \"https://releases.example\", ", "")
                                     << "its \"base_url\" is not an http or https address";
    QTest::newRow("base address of another scheme")
        << QByteArray(good).replace("https://releases.example", "file:///etc") << "its \"base_url\" is not an http or https address";
    QTest::newRow("no entry") << QByteArray(good).replace("\"tavik_imager\"", "\"other\"")
                              << "it names no release: \"updaters-universal\" has no \"tavik_imager\" or \"tavik_imager-dev\" entry";
    QTest::newRow("no updaters-universal") << QByteArray(good).replace("updaters-universal", "updaters")
                                           << "its \"updaters-universal\" is missing or not an object";
}

void TestManifest::validate()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, problem);
    const manifest_validator::Checked checked = manifest_validator::validate(json);
    QCOMPARE(checked.problem, problem);
    QCOMPARE(checked.manifest.has_value(), problem.isEmpty());

    // The publisher's check refuses exactly what the updater refuses, and
    // says why in the same words.
    QTemporaryDir dir;
    const QString path = dir.path() + "/downloads.json";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    file.close();
    QFile key(QStringLiteral(TAVIK_TEST_KEY_FILE));
    QVERIFY(key.open(QIODevice::ReadOnly));
    QFile signature(path + ".sig");
    QVERIFY(signature.open(QIODevice::WriteOnly));
    signature.write(publish_keys::sign(json, key.readAll()));
    signature.close();
    const ToolResult verified = runPublisher({"verify", QStringLiteral(TAVIK_SOURCE_DIR "/sim/test-keys/publisher.pub"), path});
    QVERIFY2(verified.status == (problem.isEmpty() ? 0 : 1), verified.output.constData());
    if (problem.isEmpty())
        QVERIFY2(verified.output.startsWith("verified: " + path.toUtf8()), verified.output.constData());
    else
        QVERIFY2(verified.output.contains(("the updater refuses " + path + ": " + problem).toUtf8()),
                 verified.output.constData());
}

void TestManifest::strictJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("problem"); // empty: strict JSON

    QByteArray levels32 = "{\"a\": ";
    levels32 += QByteArray(31, '[') + QByteArray(31, ']') + "}";
    QByteArray levels33 = "{\"a\": ";
    levels33 += QByteArray(32, '[') + QByteArray(32, ']') + "}";
    QTest::newRow("32 levels") << levels32 << "";
    QTest::newRow("33 levels") << levels33 << "it is not valid JSON: nested deeper than 32 levels (at byte 37)";
    const QByteArray object = "{\"a\": ";
    QTest::newRow("32 levels of objects") << QByteArray(object.repeated(32) + "1" + QByteArray(32, '}')) << "";
    QTest::newRow("33 levels of objects") << QByteArray(object.repeated(33) + "1" + QByteArray(33, '}'))
                                          << "it is not valid JSON: nested deeper than 32 levels (at byte 192)";
    QTest::newRow("literals") << QByteArray("{\"a\": [true, false, null], \"b\": -0.5e+3}") << "";
    QTest::newRow("a literal misspelt") << QByteArray("{\"a\": tru}")
                                        << "it is not valid JSON: unexpected character (at byte 6)";
    QTest::newRow("a comma before the brace") << QByteArray("{\"a\": 1, }")
                                              << "it is not valid JSON: a key was expected (at byte 9)";
    QTest::newRow("a comma before the bracket") << QByteArray("{\"a\": [1, ]}")
                                                << "it is not valid JSON: unexpected character (at byte 10)";
    QTest::newRow("an exponent with capitals") << QByteArray("{\"a\": 2E9}") << "";
    QTest::newRow("an exponent without digits") << QByteArray("{\"a\": 1e}")
                                                << "it is not valid JSON: a number has no digits in its exponent (at byte 8)";
    QTest::newRow("a key escaped in capitals and written out")
        << QByteArray("{\"\\u00E9\": 1, \"\xC3\xA9\": 2}") << QString::fromUtf8("the key \"\xC3\xA9\" appears twice");
    QTest::newRow("a key as a surrogate pair and written out")
        << QByteArray("{\"\\ud83d\\ude80\": 1, \"\xF0\x9F\x9A\x80\": 2}")
        << QString::fromUtf8("the key \"\xF0\x9F\x9A\x80\" appears twice");
    QTest::newRow("an escape with a letter past F")
        << QByteArray("{\"\\u00G1\": 1}") << "it is not valid JSON: a \\u escape holds a non-hexadecimal digit (at byte 4)";
    QTest::newRow("the same key in two objects") << QByteArray("{\"a\": {\"k\": 1}, \"b\": {\"k\": 2}}") << "";
}

void TestManifest::strictJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, problem);
    QCOMPARE(manifest_validator::strict_json_problem(json), problem);
}

void TestManifest::validatedFields()
{
    const manifest_validator::Checked checked =
        manifest_validator::validate(handWritten(", \"notes\": \"What is new\"").replace("TAVIK_Imager_5.1.0", "a+b"));
    QVERIFY2(checked.manifest, qPrintable(checked.problem));
    const manifest_validator::Entry *entry = checked.manifest->entry(manifest_validator::Channel::Stable);
    QVERIFY(entry);
    QVERIFY(!checked.manifest->entry(manifest_validator::Channel::Testing));
    QCOMPARE(checked.manifest->sequence, qint64(12));
    QCOMPARE(manifest_validator::utc_text(checked.manifest->validUntil), QString("2099-01-01T00:00:00Z"));
    QCOMPARE(checked.manifest->base(manifest_validator::Channel::Stable), QString("https://releases.example"));
    QCOMPARE(entry->fileName, QString("a_b.dmg"));
    QCOMPARE(entry->digest, kDigest);
    QCOMPARE(entry->size, qint64(2048));
    QCOMPARE(entry->version, QString("5.1.0"));
    QCOMPARE(entry->notes, QString("What is new"));
}

void TestManifest::freshness_data()
{
    QTest::addColumn<bool>("testing");
    QTest::addColumn<QString>("now");
    QTest::addColumn<qint64>("newestSeen"); // 0: none seen yet
    QTest::addColumn<QString>("problem");

    QTest::newRow("first list seen") << false << "2098-12-31T23:59:59Z" << qint64(0) << "";
    QTest::newRow("the same list again") << false << "2098-06-01T00:00:00Z" << qint64(12) << "";
    QTest::newRow("newer than the last seen") << false << "2098-06-01T00:00:00Z" << qint64(11) << "";
    QTest::newRow("at its expiry") << false << "2099-01-01T00:00:00Z" << qint64(0) << "";
    QTest::newRow("a second after its expiry")
        << false << "2099-01-01T00:00:01Z" << qint64(0)
        << "it expired at 2099-01-01T00:00:00Z (now 2099-01-01T00:00:01Z); the release server must publish a newer one";
    QTest::newRow("older than the last seen")
        << false << "2098-06-01T00:00:00Z" << qint64(13)
        << "it is older (sequence 12) than the newest this Mac has already seen for the stable channel "
           "(sequence 13); an older release list is never used again";
    QTest::newRow("another channel asked") << true << "2098-06-01T00:00:00Z" << qint64(0)
                                           << "it names no release for the testing channel";
}

void TestManifest::freshness()
{
    QFETCH(bool, testing);
    QFETCH(QString, now);
    QFETCH(qint64, newestSeen);
    QFETCH(QString, problem);
    const manifest_validator::Checked checked = manifest_validator::validate(handWritten());
    QVERIFY(checked.manifest);
    QCOMPARE(manifest_validator::freshness_problem(
                 *checked.manifest, testing ? manifest_validator::Channel::Testing : manifest_validator::Channel::Stable,
                 QDateTime::fromString(now, Qt::ISODate), newestSeen ? std::optional<qint64>(newestSeen) : std::nullopt),
             problem);
}

void TestManifest::store_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("why"); // empty: read

    QTest::newRow("written by the updater") << manifest_freshness::store_text({{"stable", 12}, {"testing", 9}}) << "";
    QTest::newRow("empty record") << QByteArray("{}") << "";
    QTest::newRow("a channel twice") << QByteArray("{\"stable\": 12, \"stable\": 1}")
                                     << "the key \"stable\" appears twice";
    QTest::newRow("cut short") << QByteArray("{\"stable\": 1")
                               << "it is not valid JSON: \",\" or \"}\" was expected (at byte 12)";
    QTest::newRow("an unknown channel") << QByteArray("{\"beta\": 1}")
                                        << "it holds \"beta\", which is not a channel with a sequence";
    QTest::newRow("a sequence as text") << QByteArray("{\"stable\": \"1\"}")
                                        << "it holds \"stable\", which is not a channel with a sequence";
    QTest::newRow("empty file") << QByteArray() << "it is not a JSON object";
}

void TestManifest::store()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, why);
    QString reason;
    const std::optional<manifest_freshness::Store> store = manifest_freshness::parse_store(text, &reason);
    QCOMPARE(reason, why);
    QCOMPARE(store.has_value(), why.isEmpty());
    if (store && !text.isEmpty() && text != "{}")
        QCOMPARE(*store, (manifest_freshness::Store{{"stable", 12}, {"testing", 9}}));
}

void TestManifest::admitRecordsTheNewest()
{
    // The record of the newest lists used: made by the first list, raised
    // by a newer one, and an older one refused; a damaged record refuses
    // every list until it is removed.
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString path = dir.path() + "/" + manifest_freshness::kStoreName;
    const QDateTime now = QDateTime::fromString("2098-06-01T00:00:00Z", Qt::ISODate);
    const auto stable = manifest_validator::Channel::Stable;
    QByteArray list = handWritten();
    QVERIFY(manifest_freshness::admit(list, stable, now, path).manifest);
    QCOMPARE(testsupport_read(path), QByteArray("{\"stable\":12}\n"));
    QCOMPARE(int(QFileInfo(path).permissions() & 0x0077), 0);
    QVERIFY(manifest_freshness::admit(list.replace("\"sequence\": 12", "\"sequence\": 20"), stable, now, path).manifest);
    QCOMPARE(testsupport_read(path), QByteArray("{\"stable\":20}\n"));
    const manifest_freshness::Admitted old = manifest_freshness::admit(handWritten(), stable, now, path);
    QVERIFY(!old.manifest);
    QVERIFY2(old.problem.startsWith("it is older (sequence 12) than the newest"), qPrintable(old.problem));
    QCOMPARE(testsupport_read(path), QByteArray("{\"stable\":20}\n"));

    QFile damaged(path);
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("{\"stable\":2");
    damaged.close();
    const manifest_freshness::Admitted refused = manifest_freshness::admit(list, stable, now, path);
    QVERIFY(!refused.manifest);
    QCOMPARE(refused.problem, manifest_freshness::damaged_store_message(
                                  path, "it is not valid JSON: \",\" or \"}\" was expected (at byte 11)"));
    QVERIFY(refused.problem.contains("Remove that file and try again"));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::link(dir.path() + "/elsewhere", path));
    QVERIFY(!manifest_freshness::admit(list, stable, now, path).manifest);
}

void TestManifest::publisherStampsFreshness()
{
    // The publisher writes the sequence, the expiry, each entry's channel
    // and the notes; the updater takes what it signed.
    QTemporaryDir dir;
    const QString key = dir.path() + "/publisher.pem";
    const QString manifest = dir.path() + "/downloads.json";
    const QString notesFile = dir.path() + "/notes.txt";
    ToolResult made = runPublisher({"keygen", key});
    QCOMPARE(made.status, 0);
    const QByteArray publicKey = made.output.trimmed();
    const QByteArray bare = QByteArray(handWritten())
                                .replace("\"sequence\": 12, \"valid_until\": \"2099-01-01T00:00:00Z\",", "")
                                .replace("\"channel\": \"stable\", ", "");
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    QVERIFY(write(manifest, bare));
    QVERIFY(write(notesFile, "Faster backup.\nA clearer drive check.\n"));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    made = runPublisher({"sign", key, manifest, "--sequence", "41", "--valid-days", "10", "--notes", notesFile});
    QVERIFY2(made.status == 0, made.output.constData());
    const QByteArray signedList = testsupport_read(manifest);
    QCOMPARE(manifest_signature::problem(signedList, testsupport_read(manifest + ".sig"), publicKey), QString());
    const manifest_validator::Checked checked = manifest_validator::validate(signedList);
    QVERIFY2(checked.manifest, qPrintable(checked.problem));
    QCOMPARE(checked.manifest->sequence, qint64(41));
    QVERIFY(checked.manifest->validUntil >= before.addDays(10).addSecs(-1));
    QVERIFY(checked.manifest->validUntil <= QDateTime::currentDateTimeUtc().addDays(10));
    QCOMPARE(checked.manifest->entry(manifest_validator::Channel::Stable)->notes,
             QString("Faster backup.\nA clearer drive check."));
    made = runPublisher({"verify", QString::fromLatin1(publicKey), manifest});
    QVERIFY2(made.status == 0 && made.output.contains("sequence 41") && made.output.contains("stable 5.1.0"),
             made.output.constData());
    // Asked for a channel the list has no entry for: refused, as the updater refuses it.
    made = runPublisher({"verify", QString::fromLatin1(publicKey), manifest, "--channel", "testing"});
    QVERIFY2(made.status == 1 && made.output.contains("it names no release for the testing channel"),
             made.output.constData());
    // Signing again without a sequence makes the next one.
    QCOMPARE(runPublisher({"sign", key, manifest}).status, 0);
    QCOMPARE(manifest_validator::validate(testsupport_read(manifest)).manifest->sequence, qint64(42));
    // Notes for a channel without an entry, a key given twice, bad options: nothing signed.
    const QByteArray before42 = testsupport_read(manifest);
    made = runPublisher({"sign", key, manifest, "--channel", "testing", "--notes", "x"});
    QVERIFY2(made.status == 1 && made.output.contains("no \"tavik_imager-dev\" entry"), made.output.constData());
    QCOMPARE(testsupport_read(manifest), before42);
    QVERIFY(write(manifest, QByteArray(bare).replace("\"size\": 2048", "\"size\": 2048, \"size\": 1")));
    made = runPublisher({"sign", key, manifest});
    QVERIFY2(made.status == 1 && made.output.contains("the key \"updaters-universal.tavik_imager.size\" appears twice"),
             made.output.constData());
    QCOMPARE(runPublisher({"sign", key, manifest, "--valid-days", "0"}).status, 1);
    QCOMPARE(runPublisher({"sign", key, manifest, "--sequence", "x"}).status, 1);
    QCOMPARE(runPublisher({"sign", key, manifest, "--channel", "beta", "--notes", "x"}).status, 1);
}

void TestManifest::publisherTool()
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
    file.write(handWritten());
    file.close();
    QCOMPARE(run({"sign", key, manifest}), 0);
    const QByteArray signedList = testsupport_read(manifest);
    QCOMPARE(manifest_signature::problem(signedList, testsupport_read(manifest + ".sig"), publicKey), QString());
    QCOMPARE(run({"verify", QString::fromLatin1(publicKey), manifest}, &text), 0);
    QVERIFY(file.open(QIODevice::Append));
    file.write(" ");
    file.close();
    QCOMPARE(run({"verify", QString::fromLatin1(publicKey), manifest}, &text), 1);
    QVERIFY2(text.contains("The release could not be verified: the signature does not match"), text.constData());
    QCOMPARE(run({"describe", manifest}, &text), 0);
    QVERIFY2(text.contains(QByteArray("\"size\": ") + QByteArray::number(signedList.size() + 1)), text.constData());
    QCOMPARE(run({"sign"}), 2);
}

void TestManifest::split_data()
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
    // The cache keeps the release list under these names.
    QTest::newRow("the release list's name") << "https://r/downloads.json===>>downloads.json===>>AB===>>5" << false
                                             << "" << "" << "" << qint64(-1);
    QTest::newRow("its signature's name, in capitals")
        << "https://r/a===>>DOWNLOADS.JSON.SIG===>>AB===>>5" << false << "" << "" << "" << qint64(-1);
    QTest::newRow("its partial download's name")
        << "https://r/a===>>downloads.json.part===>>AB===>>5" << false << "" << "" << "" << qint64(-1);
    QTest::newRow("a name that only ends like it")
        << "https://r/my-downloads.json===>>my-downloads.json===>>AB===>>5" << true << "https://r/my-downloads.json"
        << "my-downloads.json" << "AB" << qint64(5);
}

void TestManifest::split()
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

void TestManifest::manifestUrl()
{
    QCOMPARE(manifest_url("https://releases.example"), QString("https://releases.example/downloads.json"));
}

void TestManifest::followRedirect_data()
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

void TestManifest::followRedirect()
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

void TestManifest::percentages_data()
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

void TestManifest::percentages()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, downloaded);
    QFETCH(int, hashed);
    QCOMPARE(download_percentage(done, total).value_or(-1), downloaded);
    QCOMPARE(hash_percentage(done, total), hashed);
}

void TestManifest::minimumSpeed_data()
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

void TestManifest::minimumSpeed()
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

void TestManifest::encodings_data()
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

void TestManifest::encodings()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, transfer);
    QFETCH(QString, problem);
    QCOMPARE(encoding_problem(content, transfer), problem);
}

void TestManifest::releaseVersion_data()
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

void TestManifest::releaseVersion()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, version);
    QFETCH(QString, text);
    QCOMPARE(release_version(json, kReleaseChannel), version);
    QCOMPARE(downloading_text(release_version(json, kReleaseChannel)), text);
}

void TestManifest::rangeHeaders_data()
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

void TestManifest::rangeHeaders()
{
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, start);
    QCOMPARE(content_range_start(contentRange).value_or(-1), start);
}

void TestManifest::validators()
{
    QVERIFY(usable_validator("\"5f3a-800000\""));
    QVERIFY(usable_validator("Tue, 03 Mar 2026 10:00:00 GMT"));
    QVERIFY(!usable_validator("W/\"5f3a\""));
    QVERIFY(!usable_validator("  "));
}

QTEST_APPLESS_MAIN(TestManifest)
#include "tst_manifest.moc"
