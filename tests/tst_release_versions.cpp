// Which release is on the drive and which one an image brings: the property
// list reader, the installer script's release, the fallbacks to the image's
// file name and to "unknown", and the confirmation that names both.

#include "testsupport.h"

#include "core/image/release_versions.h"
#include "core/update/update_texts.h"
#include "platform/bundleinfo.h"

#include <optional>

using namespace testsupport;

namespace {

// Each _data slot lists rows of input and expected result, and its partner slot fetches one row
// and compares it. Optional results are turned into kNone so that an absent value and an empty
// string stay apart. Rows that write files each get their own folder, named by the row's tag,
// under the single QTemporaryDir. initTestCase points HOME inside that folder before any row runs,
// which fixes the backup path the confirmation names.
const char kPlistHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n";

// Wraps a dictionary's text in the XML head and the closing plist tag, so each row writes only the
// part it tests; the dict argument may itself be malformed, which several rows rely on.
QByteArray plist(const QByteArray &dict)
{
    return kPlistHead + dict + "</plist>\n";
}

// Marks an absent value in the expected columns; no tested value is spelled this way, so an empty
// result and no result are told apart.
const QString kNone = QStringLiteral("(none)");

} // namespace

class TestReleaseVersions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plistStringValue_data();
    void plistStringValue();
    void releaseOfInstallerScript_data();
    void releaseOfInstallerScript();
    void releaseInImage_data();
    void releaseInImage();
    void releaseOfTheSampleRelease();
    void releaseOnDrive_data();
    void releaseOnDrive();
    void releaseOnNoVolume();
    void confirmationNamesBothReleases_data();
    void confirmationNamesBothReleases();
    void compareReleases_data();
    void compareReleases();
    void notesExcerpt_data();
    void notesExcerpt();

private:
    // Holds every file the tests write; as a QTemporaryDir member it is removed with its contents
    // when the test object goes.
    QTemporaryDir work;
};

void TestReleaseVersions::initTestCase()
{
    QVERIFY(work.isValid());
    // The backup folder named by the confirmation lies in a home of the test's own.
    qputenv("HOME", QFile::encodeName(work.path() + "/home"));
    QVERIFY(QDir().mkpath(work.path() + "/home"));
}

void TestReleaseVersions::plistStringValue_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // kNone for no value

    const QByteArray field = plist("<dict>\n\t<key>CFBundleName</key>\n\t<string>TAVIK VOQ</string>\n"
                                   "\t<key>CFBundleShortVersionString</key>\n\t<string>4.2.0</string>\n</dict>\n");
    QTest::newRow("field application") << field << "CFBundleShortVersionString" << "4.2.0";
    QTest::newRow("the other key") << field << "CFBundleName" << "TAVIK VOQ";
    QTest::newRow("missing key") << field << "NSHumanReadableCopyright" << kNone;
    // An empty string element is still a value: it comes back as "" and not as none.
    QTest::newRow("empty value") << plist("<dict><key>CFBundleShortVersionString</key><string></string></dict>")
                                 << "CFBundleShortVersionString" << "";
    // Only a string element counts; an integer under the key gives none rather than its text.
    QTest::newRow("not a string") << plist("<dict><key>CFBundleShortVersionString</key><integer>4</integer></dict>")
                                  << "CFBundleShortVersionString" << kNone;
    // Only keys of the top dictionary are matched: the key inside Other is skipped, even though it
    // is the only key of that name.
    QTest::newRow("key of a nested dictionary only")
        << plist("<dict><key>Other</key><dict><key>CFBundleShortVersionString</key><string>9.9</string></dict>"
                 "<key>CFBundleName</key><string>TAVIK VOQ</string></dict>")
        << "CFBundleShortVersionString" << kNone;
    // After skipping a whole nested dictionary, the reader still finds a later top-level key.
    QTest::newRow("value after a nested dictionary")
        << plist("<dict><key>Other</key><dict><key>A</key><string>x</string></dict>"
                 "<key>CFBundleShortVersionString</key><string>4.3.1</string></dict>")
        << "CFBundleShortVersionString" << "4.3.1";
    // With the same key twice, the first value wins.
    QTest::newRow("first of two") << plist("<dict><key>K</key><string>first</string><key>K</key>"
                                           "<string>second</string></dict>")
                                  << "K" << "first";
    // The document is cut before </dict> and ends in an open string element, after the value has
    // already been passed; the result is still none, so the whole text must parse before any value
    // counts.
    QTest::newRow("malformed after the value") << field.left(field.indexOf("</dict>")) + "<string>"
                                               << "CFBundleShortVersionString" << kNone;
    // Crossed closing tags make the document invalid, so the value inside is not returned.
    QTest::newRow("malformed: tags crossed")
        << plist("<dict><key>CFBundleShortVersionString</key><string>4.2.0</dict></string>")
        << "CFBundleShortVersionString" << kNone;
    // The top element must be a dictionary; keys inside an array are not read.
    QTest::newRow("top level not a dictionary")
        << plist("<array><key>CFBundleShortVersionString</key><string>9.9</string></array>")
        << "CFBundleShortVersionString" << kNone;
    // Without the plist root element the text is not taken as a property list.
    QTest::newRow("not a property list") << QByteArray("<dict><key>K</key><string>v</string></dict>") << "K" << kNone;
    QTest::newRow("empty") << QByteArray() << "K" << kNone;
    // A binary property list is not read; the length is given so the array holds exactly these 11
    // bytes.
    QTest::newRow("binary property list") << QByteArray("bplist00\xd1\x01\x02", 11) << "K" << kNone;
}

void TestReleaseVersions::plistStringValue()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, key);
    QFETCH(QString, value);
    // value_or(kNone) turns an absent result into the marker, so one QString column covers both
    // the found and the missing cases.
    QCOMPARE(bundle_info::plistStringValue(text, key).value_or(kNone), value);
}

void TestReleaseVersions::releaseOfInstallerScript_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("release"); // kNone for none

    // Only a VERSION= assignment at the start of a line is taken, and the quotes around the value
    // are dropped.
    QTest::newRow("quoted") << QByteArray("#!/bin/sh\n# installer\nVERSION=\"5.0.0\"\nEXIT_CODE=0\n") << "5.0.0";
    QTest::newRow("unquoted") << QByteArray("VERSION=5.1.0-testing\n") << "5.1.0-testing";
    // Blanks and a carriage return after the value are trimmed: "6.0"  followed by CR LF gives
    // 6.0.
    QTest::newRow("trailing blanks") << QByteArray("VERSION=\"6.0\"  \r\n") << "6.0";
    QTest::newRow("no assignment") << QByteArray("#!/bin/sh\necho install\n") << kNone;
    // An indented assignment inside a shell block is not read, even though it names a plain
    // release.
    QTest::newRow("indented, inside a block") << QByteArray("if x; then\n  VERSION=\"7.0\"\nfi\n") << kNone;
    // The value must look like a release: a command substitution, blanks inside, an unclosed quote
    // or an empty value give none rather than the raw text.
    QTest::newRow("a command, not a release") << QByteArray("VERSION=\"$(cat /etc/passwd)\"\n") << kNone;
    QTest::newRow("quotes not closed") << QByteArray("VERSION=\"5.0.0\n") << kNone;
    QTest::newRow("empty") << QByteArray("VERSION=\"\"\n") << kNone;
    QTest::newRow("text on the screen") << QByteArray("VERSION=\"5.0 is safe\"\n") << kNone;
    // The variable name must be exactly VERSION; OLD_VERSION does not match.
    QTest::newRow("another variable") << QByteArray("OLD_VERSION=\"4.0\"\n") << kNone;
}

void TestReleaseVersions::releaseOfInstallerScript()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, release);
    QCOMPARE(release_versions::releaseOfInstallerScript(script).value_or(kNone), release);
}

void TestReleaseVersions::releaseInImage_data()
{
    QTest::addColumn<QByteArray>("script"); // launcher100.sh in the mounted image; empty for none
    QTest::addColumn<QString>("imageName");
    QTest::addColumn<bool>("mounted");
    QTest::addColumn<QString>("release");

    // The launcher script in the mounted image wins over the file name: 5.0.0 rather than the 4.9
    // the name says.
    QTest::newRow("the script's release before the file name")
        << QByteArray("VERSION=\"5.0.0\"\n") << "TAVIK_Imager_4.9.dmg" << true << "5.0.0";
    QTest::newRow("script names none: the file name")
        << QByteArray("echo\n") << "TAVIK_Imager_5.2.0.dmg" << true << "5.2.0";
    QTest::newRow("no script: the file name") << QByteArray() << "TAVIK_Imager_5.2.0.dmg" << true << "5.2.0";
    QTest::newRow("not mounted: the file name") << QByteArray() << "TAVIK_Imager_5.3.0.dmg" << false << "5.3.0";
    // With neither source naming a release, the result is the word unknown, not an empty string.
    QTest::newRow("neither") << QByteArray("echo\n") << "release.dmg" << true << "unknown";
    // The part of the file name after the prefix must itself look like a release; markup there
    // gives unknown.
    QTest::newRow("a file name that is no release")
        << QByteArray() << "TAVIK_Imager_<b>big</b>.dmg" << true << "unknown";
}

void TestReleaseVersions::releaseInImage()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, imageName);
    QFETCH(bool, mounted);
    QFETCH(QString, release);
    // Each row gets its own mount folder named by its data tag, so a script written for one row is
    // never seen by another.
    const QString mount = work.path() + "/mount-" + QTest::currentDataTag();
    QVERIFY(QDir().mkpath(mount));
    if (!script.isEmpty())
        writeFile(mount + "/launcher100.sh", script);
    // An empty QString means the image is not mounted; the image path points at no real file, so
    // any release taken from it comes from its name alone.
    QCOMPARE(release_versions::releaseInImage(mounted ? mount : QString(), "/somewhere/" + imageName), release);
}

void TestReleaseVersions::releaseOfTheSampleRelease()
{
    // The simulated release image, unpacked as a mount would show it.
    const QString out = work.path() + "/release";
    // macsim builds a simulated release of version 6.1.0-rc1 with one step under out; its exit
    // status must be 0 before anything is read.
    const ToolRun built = runTool(macsimPath(), {"release", out, "--version", "6.1.0-rc1", "--steps", "1"});
    QVERIFY2(built.exitCode == 0, built.err.constData());
    const QString image = out + "/releases/TAVIK_Imager_6.1.0-rc1.dmg";
    const QString mount = work.path() + "/sample-mount";
    QVERIFY(QDir().mkpath(mount));
    // tar unpacks the simulated image into the mount folder, giving the layout releaseInImage
    // reads from a mounted image.
    QCOMPARE(runTool("tar", {"-xf", image, "-C", mount}).exitCode, 0);
    // Renamed, the image still says what it brings.
    QCOMPARE(release_versions::releaseInImage(mount, out + "/renamed.dmg"), QString("6.1.0-rc1"));
}

void TestReleaseVersions::releaseOnDrive_data()
{
    QTest::addColumn<QString>("scenario"); // a simulated Mac, or empty for a folder of the test's own
    QTest::addColumn<QByteArray>("plistText"); // Info.plist written there; empty for none
    QTest::addColumn<QString>("release");

    // The simulated Mac's drive carries release 4.2.0 in its field application's Info.plist.
    QTest::newRow("simulated drive") << "hfs-drive" << QByteArray() << "4.2.0";
    // Blanks around the value are trimmed: " 5.0.1 " gives 5.0.1.
    QTest::newRow("newer field application")
        << "" << plist("<dict><key>CFBundleShortVersionString</key><string> 5.0.1 </string></dict>") << "5.0.1";
    QTest::newRow("no field application") << "" << QByteArray() << "unknown";
    QTest::newRow("no release in it") << "" << plist("<dict><key>CFBundleName</key><string>x</string></dict>")
                                      << "unknown";
    // A truncated document gives unknown rather than a partial value.
    QTest::newRow("damaged") << "" << QByteArray("<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString")
                             << "unknown";
    // A value that does not look like a release is never shown; the result is unknown.
    QTest::newRow("a stranger's text") << "" << plist("<dict><key>CFBundleShortVersionString</key>"
                                                      "<string>Call 555 now</string></dict>")
                                       << "unknown";
}

void TestReleaseVersions::releaseOnDrive()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, plistText);
    QFETCH(QString, release);
    // With a scenario, the simulated Mac's own volume is read and the row ends there; the
    // SimulatedMac lives only inside this block.
    if (!scenario.isEmpty()) {
        SimulatedMac mac(scenario);
        QVERIFY(mac.ready);
        QCOMPARE(release_versions::releaseOnDrive(mac.volumes() + "/TAVIK VOQ"), release);
        return;
    }
    const QString volume = work.path() + "/volume-" + QTest::currentDataTag();
    QVERIFY(QDir().mkpath(volume));
    // fieldApplicationInfoPlist names the file releaseOnDrive reads, so the test writes to that
    // exact place without spelling out the layout.
    if (!plistText.isEmpty())
        writeFile(release_versions::fieldApplicationInfoPlist(volume), plistText);
    QCOMPARE(release_versions::releaseOnDrive(volume), release);
}

void TestReleaseVersions::releaseOnNoVolume()
{
    // A drive whose main volume is not mounted has no release to read.
    QCOMPARE(release_versions::releaseOnDrive(QString()), QString("unknown"));
}

void TestReleaseVersions::confirmationNamesBothReleases_data()
{
    QTest::addColumn<QString>("onDrive");
    QTest::addColumn<QString>("inImage");
    QTest::newRow("both known") << "4.2.0" << "5.0.0";
    QTest::newRow("drive unknown") << "unknown" << "5.0.0";
}

void TestReleaseVersions::confirmationNamesBothReleases()
{
    QFETCH(QString, onDrive);
    QFETCH(QString, inImage);
    drive_gate::FieldDrive drive;
    drive.node = "/dev/disk4";
    drive.nameForm = "TAVIK VOQ";
    drive.size = "32.0 GB";
    drive.connection = "USB";
    // Only the image's file name appears after "will be updated with", on a line of its own; its
    // folder is not printed.
    const QString text = update_texts::confirmationText(drive, "/cache/TAVIK_Imager_5.0.0.dmg", onDrive, inImage);
    // The backup folder named is HOME/TAVIK_IMAGER_BACKUP, with HOME set by initTestCase; an
    // unknown drive release is printed as the word unknown.
    QVERIFY2(text.contains("will be updated with\nTAVIK_Imager_5.0.0.dmg\n\nRelease on the drive now: " + onDrive
                           + "\nRelease to be installed: " + inImage + "\n\nIts data will be backed up into "
                           + work.path() + "/home/TAVIK_IMAGER_BACKUP first;"),
             qPrintable(text));
    QVERIFY(text.endsWith("Go on?"));
    // Without notes there is no What is new section.
    QVERIFY(!text.contains("What is new"));
    // The release's notes stand with the versions, shortened.
    const QString withNotes = update_texts::confirmationText(drive, "/cache/TAVIK_Imager_5.0.0.dmg", onDrive,
                                                             inImage, "Faster backup.\n\x1b]0;owned\aNew drive check.");
    // The notes sit between the versions and the backup line. The escape and bell characters are
    // dropped but the visible text between them stays, so ]0;owned remains.
    QVERIFY2(withNotes.contains("\nRelease to be installed: " + inImage + "\n\nWhat is new in " + inImage
                                + ":\nFaster backup.\n]0;ownedNew drive check.\n\nIts data will be backed up"),
             qPrintable(withNotes));
}

void TestReleaseVersions::compareReleases_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order"); // -1 older, 0 same, 1 newer, 2 cannot be told

    QTest::newRow("older minor") << "3.9.0" << "4.2.0" << -1;
    QTest::newRow("newer major") << "5.0.0" << "4.2.0" << 1;
    // Parts compare as numbers: 10 is greater than 9, although "1" sorts before "9" as text.
    QTest::newRow("numbers, not text") << "4.10.0" << "4.9.0" << 1;
    QTest::newRow("same") << "4.2.0" << "4.2.0" << 0;
    // Missing trailing parts count as zero, so 4.2 equals 4.2.0; leading zeros are ignored too.
    QTest::newRow("missing parts count as 0") << "4.2" << "4.2.0" << 0;
    QTest::newRow("leading zeros") << "4.02.0" << "4.2.0" << 0;
    // Parts longer than any integer type still compare correctly; here the last digits, 9 and 8,
    // decide.
    QTest::newRow("longer numbers than any integer") << "4.99999999999999999999999" << "4.99999999999999999999998" << 1;
    // A suffix after "-" ranks a build before the same numbers without a suffix, but still after a
    // lower release.
    QTest::newRow("testing build before its release") << "5.0.0-testing" << "5.0.0" << -1;
    QTest::newRow("testing build after the last release") << "5.0.0-testing" << "4.2.0" << 1;
    // Suffix parts separated by dots compare as numbers when numeric, so rc.10 comes after rc.9. A
    // numeric part ranks before a word, and a longer suffix comes after its own prefix.
    QTest::newRow("numbered testing builds") << "5.0.0-rc.10" << "5.0.0-rc.9" << 1;
    QTest::newRow("a number before a word") << "5.0.0-1" << "5.0.0-beta" << -1;
    QTest::newRow("longer suffix after") << "5.0.0-rc.1" << "5.0.0-rc" << 1;
    // Anything after "+" is ignored in the comparison.
    QTest::newRow("build suffix ignored") << "5.0.0+7" << "5.0.0+3" << 0;
    // The word unknown, a word in place of numbers, an empty part or trailing text give no order,
    // which the test maps to 2.
    QTest::newRow("unknown drive") << "5.0.0" << "unknown" << 2;
    QTest::newRow("not numbered") << "five" << "4.2.0" << 2;
    QTest::newRow("empty part") << "4..2" << "4.2.0" << 2;
    QTest::newRow("not a release") << "4.2.0; rm" << "4.2.0" << 2;
}

void TestReleaseVersions::compareReleases()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    const std::optional<int> found = release_versions::compareReleases(a, b);
    // No order becomes 2. When there is an order, swapping the arguments must negate it; for 0
    // this checks that the comparison is symmetric.
    QCOMPARE(found ? *found : 2, order);
    if (found) // the other way round, the other answer
        QCOMPARE(*release_versions::compareReleases(b, a), -order);
}

void TestReleaseVersions::notesExcerpt_data()
{
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("short notes as they are") << "Faster backup." << "Faster backup.";
    QTest::newRow("none") << "" << "";
    // Blank lines and control characters alone give an empty excerpt.
    QTest::newRow("only blank lines and controls") << "\n \n\x1b\a\n" << "";
    // Escape and bell are dropped while the printable rest stays; CR LF becomes LF and a tab
    // becomes one space.
    QTest::newRow("controls removed, line breaks kept")
        << "One\x1b[31m red\r\nTwo\ttabbed\x07" << "One[31m red\nTwo tabbed";
    // The right-to-left override U+202E is removed, so the text shows in its stored order.
    QTest::newRow("bidirectional override removed") << QString("Safe\u202Etxt.exe") << "Safetxt.exe";
    // Blank lines are dropped before counting: of eight non-blank lines the first six stay, and
    // "..." marks the cut.
    QTest::newRow("six lines of eight")
        << "1\n2\n\n3\n4\n5\n6\n7\n8" << "1\n2\n3\n4\n5\n6...";
    // Exactly six lines are not cut and get no "...".
    QTest::newRow("exactly six lines") << "1\n2\n3\n4\n5\n6" << "1\n2\n3\n4\n5\n6";
    // 301 characters are cut to 300 plus "..."; exactly 300 are kept whole.
    QTest::newRow("cut at 300 characters") << QString(301, 'x') << QString(300, 'x') + "...";
    QTest::newRow("300 characters kept") << QString(300, 'x') << QString(300, 'x');
    // 299 x's and a character taking two UTF-16 units make 301 units. Cutting at 300 would split
    // the pair, so the whole character goes and the excerpt is 299 x's and "...".
    QTest::newRow("a character outside the basic plane is not split")
        << QString(299, 'x') + QString::fromUtf8("\xF0\x9F\x9A\x80") << QString(299, 'x') + "...";
}

void TestReleaseVersions::notesExcerpt()
{
    QFETCH(QString, notes);
    QFETCH(QString, shown);
    QCOMPARE(release_versions::notesExcerpt(notes), shown);
}

QTEST_GUILESS_MAIN(TestReleaseVersions)
#include "tst_release_versions.moc"
