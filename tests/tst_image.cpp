/*
 * Qt Test suite for how the updater finds, mounts, checks and copies an offline disk image on a
 * simulated Mac. It covers reading hdiutil attach and info output, mounting into fresh private
 * folders, judging an image's layout and installer digest, deciding an image's origin from signed
 * release lists, and taking read-only private copies before anything is attached. initTestCase
 * must run first: it points HOME at a temporary folder and builds one sample release there, and
 * the later tests reuse it through release and releaseDmg. Tests that need a machine build a
 * testsupport::SimulatedMac, whose tools the code under test calls; environment variables such as
 * MACSIM_ATTACH_LAYOUT steer it.
 */
#include "core/image/image_attachments.h"
#include "core/image/private_image.h"
#include "core/image/release_versions.h"
#include "core/image/source_image.h"
#include "core/base/progress_text.h"
#include "core/download/release_origin.h"
#include "tools/publish/publish_keys.h"
#include "core/update/update_engine.h"
#include "core/image/image_source.h"
#include "core/image/mounted_image.h"
#include "core/disk/tool_output.h"

#include "helpers/manifest_fixtures.h"
#include "helpers/recording_front_end.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

using testsupport::writeFile;

// Registers SignedList with the meta-type system so that QList<release_origin::SignedList> can be
// a QTest data column in origin_data and be read back by QFETCH.
Q_DECLARE_METATYPE(release_origin::SignedList)

namespace {

// Refusal text for an image whose launcher script is missing or has another digest; %1 takes the
// reference digest the check used, so each expectation fills it with the digest that was passed
// in, upper case included.
const QString kLayoutMessage = QStringLiteral(
    "The source dmg does not meet specification.\nIt should contain a file named \"launcher100.sh\" with a "
    "sha256 value of \"%1\"");
// In every refusal these tests check, this line follows kLayoutMessage as the second message.
const QString kCode3 = QStringLiteral("Please select a valid source dmg. (Code 3)");

// Gets a file's SHA-256 by running the external sha256sum tool rather than computing it
// in-process, so the digest is independent of the code under test.
QString sha256sumOf(const QString &path)
{
    const testsupport::ToolRun run = testsupport::runTool(QStringLiteral("sha256sum"), {path});
    // sha256sum prints the 64 hex digits first and the file name after them, so only the first 64
    // bytes are kept; on a non-zero exit the result is empty, which is why verdict checks that it
    // has 64 characters before using it.
    return run.exitCode == 0 ? QString::fromLatin1(run.out.left(64)) : QString();
}

QString row(const QString &device, const QString &hint)
{
    // Builds one line of an hdiutil table: the device padded to 20 columns, a tab, the hint padded
    // to 31 columns and a trailing tab, ready for a volume column. For example, row("/dev/disk6",
    // "") is the node, 10 spaces, a tab, 31 spaces and a tab, which is a bare whole-disk line with
    // no hint.
    return device.leftJustified(20) + QLatin1Char('\t') + hint.leftJustified(31) + QLatin1Char('\t');
}

uid_t nobody()
{
    // Looks up the uid of the "nobody" account, which serves as "another user" when folders and
    // files are chowned away from the test's user.
    const passwd *entry = ::getpwnam("nobody");
    // If the account is missing, a fixed uid is used instead, so the chown calls still get a uid
    // other than root's.
    return entry ? entry->pw_uid : uid_t(65534);
}

// The mount table's line for a mount point, or an empty string.
QString mountLineOf(const testsupport::SimulatedMac &mac, const QString &mountPoint)
{
    // Asks the simulated Mac's mount tool for its table rather than reading the host's, so only
    // mounts made by the simulator are seen.
    const QString table = QString::fromUtf8(mac.tool(QStringLiteral("mount")).out);
    // Matching " on <mount point> (" anchors the path on both sides, so a mount point that is only
    // a prefix of another cannot match; the "(" starts the option list that holds the file system
    // and "read-only".
    for (const QString &line : table.split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral(" on ") + mountPoint + QStringLiteral(" (")))
            return line;
    return QString();
}

// The private folders of image copies in the cache folder.
QStringList copyFolders(const QString &cache)
{
    // Hidden and system entries are listed too, so a leftover copy folder is counted whatever its
    // name or flags; an empty list means no private copy folder remains.
    return QDir(cache).entryList({private_image::folderPrefix() + QLatin1Char('*')},
                                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

mode_t modeOf(const QString &path)
{
    struct stat info;
    // lstat reports a link's own mode rather than its target's; a path that cannot be read gives
    // 0, so any mask comparison against 0400 or 0700 fails for it.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : mode_t(0);
}

} // namespace

// Qt Test runs each private slot as one test in the order declared, after initTestCase. A slot
// named foo_data fills a table, and foo then runs once for each of its rows.
class TestImage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void attachedDevice_data();
    void attachedDevice();
    void mountsEachAttachLayout_data();
    void mountsEachAttachLayout();
    void plantedMountFolderIsNeverUsed_data();
    void plantedMountFolderIsNeverUsed();
    void privateMountFolder();
    void failedMountIsRejected_data();
    void failedMountIsRejected();
    void modeImages_data();
    void modeImages();
    void modeImageMayBeAFolder();
    void verdict_data();
    void verdict();
    void wholeDisksOfImage_data();
    void wholeDisksOfImage();
    void mountedImageHandle_data();
    void mountedImageHandle();
    void unrelatedImageStaysAttached();
    void origin_data();
    void origin();
    void swapWhileReadInstallsTheCheckedImage();
    void privateCopy();
    void privateCopyRefusesUnsafeCache_data();
    void privateCopyRefusesUnsafeCache();
    void downloadedImageSealed_data();
    void downloadedImageSealed();
    void sideFiles_data();
    void sideFiles();
    void imageNotAFile_data();
    void imageNotAFile();
    void builtInDigestIsTheReleasedOne();

private:
    // Temporary HOME for the whole run, removed when the test object goes away; anything
    // home-relative that the code under test writes lands inside it.
    QTemporaryDir home;
    // Folder of the sample release that initTestCase builds; sideFiles and
    // swapWhileReadInstallsTheCheckedImage copy its downloads.json and downloads.json.sig from
    // here.
    QString release;
    // Path of the sample release's dmg, which most tests attach or copy.
    QString releaseDmg;
};

void TestImage::initTestCase()
{
    QVERIFY(home.isValid());
    // HOME is set before the release is built and before any code under test runs, so every
    // home-relative path they work out lies inside the temporary folder.
    qputenv("HOME", QFile::encodeName(home.path()));
    release = home.path() + QStringLiteral("/release");
    // Builds a sample release with the simulator's release command; the run fails at once with the
    // tool's stderr if it does not exit cleanly.
    const testsupport::ToolRun run = testsupport::runTool(
        testsupport::macsimPath(), {QStringLiteral("release"), release, QStringLiteral("--steps"), QStringLiteral("0")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // The release layout puts the dmg under releases/ with the version in its name; the isFile
    // check stops the suite here if that assumption fails.
    releaseDmg = release + QStringLiteral("/releases/TAVIK_Imager_5.0.0.dmg");
    QVERIFY(QFileInfo(releaseDmg).isFile());
}

// --- The attach-output reader ------------------------------------------
void TestImage::attachedDevice_data()
{
    // output is the text of an attach run, and device is the node attachedDeviceToMount must pick
    // from it, or an empty string when none qualifies.
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("device");

    // The first rows are attach output captured from real runs and kept as fixture files; the rest
    // are tables built with row().
    QTest::newRow("real APFS image") << testsupport::fixture("hdiutil-attach-apfs-1.txt") << "/dev/disk4s1";
    QTest::newRow("real APFS image after checksum lines")
        << testsupport::fixture("hdiutil-attach-apfs-3.txt") << "/dev/disk7s1";
    QTest::newRow("real HFS image, Apple partition map")
        << testsupport::fixture("hdiutil-attach-hfs-2.txt") << "/dev/disk4s2";
    QTest::newRow("real HFS image, GUID map") << testsupport::fixture("hdiutil-attach-hfs-3.txt") << "/dev/disk3s1";
    QTest::newRow("real -nomount, tab separated")
        << testsupport::fixture("hdiutil-attach-nomount-hfs-1.txt") << "/dev/disk3s2";
    QTest::newRow("real failed -verbose attach")
        << testsupport::fixture("hdiutil-attach-verbose-fail-1.txt") << "";

    // The image's own partition-map, EFI and APFS-hint rows come first, then a container disk; the
    // container's slice disk5s1 is the expected pick, not any row of disk4.
    const QString table = row("/dev/disk4", "GUID_partition_scheme") + "\n" + row("/dev/disk4s1", "EFI") + "\n"
                          + row("/dev/disk4s2", "Apple_APFS") + "\n"
                          + row("/dev/disk5", "EF57347C-0000-11AA-AA11-0030654") + "\n"
                          + row("/dev/disk5s1", "41504653-0000-11AA-AA11-0030654") + "\n";
    QTest::newRow("image rows, then container") << table << "/dev/disk5s1";
    // The same rows with the container listed first still give disk5s1, so the pick does not
    // depend on row order.
    QTest::newRow("container rows first")
        << row("/dev/disk5", "EF57347C-0000-11AA-AA11-0030654") + "\n"
               + row("/dev/disk5s1", "41504653-0000-11AA-AA11-0030654") + "\n"
               + row("/dev/disk4", "GUID_partition_scheme") + "\n" + row("/dev/disk4s1", "EFI") + "\n"
               + row("/dev/disk4s2", "Apple_APFS")
        << "/dev/disk5s1";
    // A whole-disk line with an empty hint is taken as the device when no slice qualifies.
    QTest::newRow("a bare whole-disk line alone") << row("/dev/disk6", "") << "/dev/disk6";
    // A chatter line before the table does not hide the bare whole-disk line after it.
    QTest::newRow("bare whole-disk line") << "Attaching\xe2\x80\xa6\n" + row("/dev/disk6", "") + "\n" << "/dev/disk6";
    // Trailing lines of one word or of verbose diagnostics are not read as table rows.
    QTest::newRow("single-word chatter after the table")
        << table + "Finishing\xe2\x80\xa6\n" << "/dev/disk5s1";
    QTest::newRow("-verbose chatter after the table")
        << table + "DI_kextWaitQuiet: IOServiceWaitQuiet took 0.000009 seconds\nDIHLDiskImageAttach() returned 0\n"
        << "/dev/disk5s1";
    // A /dev node that does not start the line, as in "attached as /dev/disk9s1", is not taken as
    // a device.
    QTest::newRow("a node in the middle of a line is not a device")
        << row("/dev/disk4", "GUID_partition_scheme") + "\nattached as /dev/disk9s1\n" << "";
    // The first word must be a complete disk node: "disk5s1x", "disks1" and a bare "disk" are all
    // rejected, so none of these three lines yields a device.
    QTest::newRow("first word only looks like a node")
        << "/dev/disk5s1x  41504653-0000-11AA-AA11-0030654\n/dev/disks1  Apple_HFS\n/dev/disk  Apple_HFS\n" << "";
    // Partition-map, EFI and APFS-hint rows on their own yield no device: none of them is a volume
    // to mount.
    QTest::newRow("only partition-map, EFI and APFS rows")
        << row("/dev/disk4", "GUID_partition_scheme") + "\n" + row("/dev/disk4s1", "EFI") + "\n"
               + row("/dev/disk4s2", "Apple_APFS")
        << "";
    // Empty output and blank lines both give an empty string rather than a failure.
    QTest::newRow("empty output") << "" << "";
    QTest::newRow("blank lines only") << "\n  \n\t\n" << "";
}

void TestImage::attachedDevice()
{
    QFETCH(QString, output);
    QFETCH(QString, device);
    // The reader is a free function over text, so these rows need no simulated Mac.
    QCOMPARE(tool_output::attachedDeviceToMount(output), device);
}

// --- Mounting on the simulated Mac -------------------------------------

// Every layout of attach output the simulator prints leads to its volume,
// mounted read-only at a private folder.
void TestImage::mountsEachAttachLayout_data()
{
    // layout is a name the simulator reads from MACSIM_ATTACH_LAYOUT to choose how it prints
    // attach output; fileSystem is what the mount table must then show for the volume.
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("fileSystem");
    QTest::newRow("standard") << "standard" << "apfs";
    QTest::newRow("container first") << "container-first" << "apfs";
    QTest::newRow("no EFI partition") << "no-efi" << "apfs";
    // Only the bare whole-disk layout mounts as hfs; every other layout mounts the APFS volume.
    QTest::newRow("bare whole disk") << "bare-disk" << "hfs";
    QTest::newRow("-verbose chatter after the table") << "verbose-trailer" << "apfs";
}

void TestImage::mountsEachAttachLayout()
{
    QFETCH(QString, layout);
    QFETCH(QString, fileSystem);
    // The "hfs-drive" setup starts a simulated Mac; ready is false if it could not be prepared,
    // and the test stops there.
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    // The variable is set just around the mount and unset right after it, with no check in between
    // that could return early, so later tests always get the default layout.
    qputenv("MACSIM_ATTACH_LAYOUT", layout.toLatin1());
    ImageSource source;
    const QString mountPoint = source.mountDmgImage(releaseDmg);
    qunsetenv("MACSIM_ATTACH_LAYOUT");

    // Whatever the layout, the mount point is a new folder under the simulated tmp whose name
    // starts with mode_root_.
    QVERIFY(mountPoint.startsWith(mac.tmp() + QStringLiteral("/mode_root_")));
    const QString line = mountLineOf(mac, mountPoint);
    // The option list begins with the file system, so "(apfs, " or "(hfs, " proves which one was
    // mounted.
    QVERIFY2(line.contains(QStringLiteral("(%1, ").arg(fileSystem)), qPrintable(line));
    QVERIFY2(line.contains(QStringLiteral("read-only")), qPrintable(line));
    // Beyond being mounted, the volume must actually carry the mode images and the launcher
    // script.
    QVERIFY(ImageSource::containsModeImages(mountPoint));
    QVERIFY(QFileInfo(mountPoint + QStringLiteral("/launcher100.sh")).isFile());
}

// Folders of the old, guessable names made in advance by another user,
// full of a release of their own, are never used.
void TestImage::plantedMountFolderIsNeverUsed_data()
{
    // imageMounts picks between the real release and a file of junk bytes that cannot attach, so
    // the planted folders are checked both when a mount succeeds and when it fails.
    QTest::addColumn<bool>("imageMounts");
    QTest::newRow("image mounts") << true;
    QTest::newRow("image does not attach") << false;
}

void TestImage::plantedMountFolderIsNeverUsed()
{
    QFETCH(bool, imageMounts);
    // Giving a folder to another user needs root, so without it the test is skipped rather than
    // failed.
    if (::geteuid() != 0)
        QSKIP("making another user's folder needs root");
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    QStringList planted;
    // Plants folders for every second from one before now to five after, covering each
    // mode_root_<seconds> name that naming by timestamp alone could pick while the test runs.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (qint64 second = now - 1; second <= now + 5; ++second) {
        const QString folder = mac.tmp() + QStringLiteral("/mode_root_%1").arg(second);
        // Each planted folder looks like a valid image: every mode image plus a launcher that only
        // echoes "planted".
        for (const QString &name : source_image::modeImageNames())
            writeFile(folder + QLatin1Char('/') + name, "planted");
        writeFile(folder + QStringLiteral("/launcher100.sh"), "echo planted\n");
        // Each planted folder is owned by nobody and writable by all, so none of them is the test
        // user's own folder.
        QVERIFY(::chown(QFile::encodeName(folder).constData(), nobody(), nobody()) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        planted << folder;
    }
    const QString notAnImage = home.path() + QStringLiteral("/not-an-image.dmg");
    // 4096 'x' bytes form a file with a .dmg name that is not a disk image.
    writeFile(notAnImage, QByteArray(4096, 'x'));

    ImageSource source;
    const QString mountPoint = source.mountDmgImage(imageMounts ? releaseDmg : notAnImage);
    // The returned folder is none of the planted ones, yet it still sits directly in the simulated
    // tmp with the mode_root_ prefix.
    QVERIFY(!planted.contains(mountPoint));
    QVERIFY(QFileInfo(mountPoint).fileName().startsWith(QStringLiteral("mode_root_")));
    QCOMPARE(QFileInfo(mountPoint).path(), mac.tmp());

    struct stat info{};
    QCOMPARE(::lstat(QFile::encodeName(mountPoint).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    // The folder belongs to the effective user running the test, which no planted folder does.
    QCOMPARE(info.st_uid, ::geteuid());
    if (imageMounts) {
        QFile script(mountPoint + QStringLiteral("/launcher100.sh"));
        QVERIFY(script.open(QIODevice::ReadOnly));
        // With the real image mounted, the launcher comes from the release, not from a planted
        // folder.
        QVERIFY(script.readAll().contains("Installer of the sample release 5.0.0"));
    } else {
        // When nothing mounts, the fresh folder stays empty with mode 0700, and checking it
        // refuses the image with both messages, built with the built-in digest.
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        QVERIFY(QDir(mountPoint).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        const ImageSource::Verdict verdict = ImageSource::checkSourceImage(mountPoint);
        QVERIFY(!verdict.accepted);
        QCOMPARE(verdict.told, (QStringList{kLayoutMessage.arg(source_image::installerReferenceDigest()), kCode3}));
    }
}

void TestImage::privateMountFolder()
{
    QTemporaryDir tmp;
    const QString folder = tmp.path() + QLatin1Char('/');
    // Two calls in the same parent must both create a folder and give two different names. The
    // parent is passed with a trailing slash.
    const ImageSource::MountFolder first = ImageSource::makePrivateMountFolder(folder);
    const ImageSource::MountFolder second = ImageSource::makePrivateMountFolder(folder);
    QVERIFY(first.created && second.created);
    QVERIFY(first.path != second.path);
    // Names have the form mode_root_<digits>_<lowercase letters or digits>, so two folders made in
    // the same second still differ.
    QVERIFY(QRegularExpression(QStringLiteral("^mode_root_[0-9]+_[0-9a-z]+$"))
                .match(QFileInfo(first.path).fileName())
                .hasMatch());
    struct stat info{};
    QCOMPARE(::lstat(QFile::encodeName(first.path).constData(), &info), 0);
    // The folder is made private to its owner: permission bits exactly 0700.
    QCOMPARE(info.st_mode & 07777, mode_t(0700));

    // When the parent does not exist, created is false, but path still holds the name that would
    // have been used, and nothing is made on disk.
    const ImageSource::MountFolder nowhere =
        ImageSource::makePrivateMountFolder(tmp.path() + QStringLiteral("/missing/"));
    QVERIFY(!nowhere.created);
    QVERIFY(nowhere.path.startsWith(tmp.path() + QStringLiteral("/missing/mode_root_")));
    QVERIFY(!QFileInfo::exists(nowhere.path));
}

// An image that does not mount is found empty and refused, with both messages.
void TestImage::failedMountIsRejected_data()
{
    // Three ways an image fails to mount; "missing" writes no file at all.
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing file") << "missing";
    QTest::newRow("not a disk image") << "garbage";
    QTest::newRow("image cut short: attaches, then fails to mount") << "truncated";
}

void TestImage::failedMountIsRejected()
{
    QFETCH(QString, kind);
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    // Each kind gets its own file name under HOME, so the rows do not interfere with each other.
    const QString dmg = home.path() + QStringLiteral("/broken-%1.dmg").arg(kind);
    if (kind == QLatin1String("garbage")) {
        writeFile(dmg, QByteArray(4096, 'x'));
    } else if (kind == QLatin1String("truncated")) {
        // The five mode images are whole; the script that follows them is cut.
        QFile full(releaseDmg);
        QVERIFY(full.open(QIODevice::ReadOnly));
        const QByteArray bytes = full.readAll();
        // Finds the first place the bytes "launcher100.sh" appear in the release dmg; the copy
        // keeps everything up to 612 bytes past it. For example, if the name starts at offset N,
        // the broken file is N+612 bytes long.
        const int script = bytes.indexOf("launcher100.sh");
        QVERIFY(script > 0);
        writeFile(dmg, bytes.left(script + 512 + 100));
    }

    ImageSource source;
    const QString mountPoint = source.mountDmgImage(dmg);
    // Even when mounting fails, a fresh private folder is returned, and nothing is mounted on it.
    QVERIFY(mountPoint.startsWith(mac.tmp() + QStringLiteral("/mode_root_")));
    QVERIFY(mountLineOf(mac, mountPoint).isEmpty());
    QVERIFY(!ImageSource::containsModeImages(mountPoint));
    // The empty folder is judged like any image and refused with both messages.
    const ImageSource::Verdict verdict = ImageSource::checkSourceImage(mountPoint);
    QVERIFY(!verdict.accepted);
    QCOMPARE(verdict.told, (QStringList{kLayoutMessage.arg(source_image::installerReferenceDigest()), kCode3}));

    // In an update the operator is shown both, in order, as warnings, and
    // the run goes back to the start. (A missing image is refused before
    // anything is attached: imageNotAFile.)
    if (kind == QLatin1String("missing"))
        return;
    // A recording front end stands in for the operator: it keeps each question, text and notice,
    // and answers questions from answers in order.
    RecordingFrontEnd front;
    front.answers = {true}; // the image of unknown origin is used all the same
    update_flow::Engine engine(front);
    update_flow::Request request;
    // An offline run with this image as the source; no download is attempted.
    request.offline = true;
    request.imagePath = dmg;
    const update_flow::Result result = engine.run(request);
    // The run ends as Refused and goes back to the start; summary is printed if it does not.
    QVERIFY2(result.kind == update_flow::Result::Kind::Refused && result.backToStart, qPrintable(result.summary));
    // The single question is the one about the image's unknown origin, answered yes by answers.
    QCOMPARE(front.questions.size(), 1);
    // texts and notices line up one by one: both refusal messages are shown as warnings, in order.
    QCOMPARE(front.texts, (QStringList{kLayoutMessage.arg(source_image::installerReferenceDigest()), kCode3}));
    QCOMPARE(front.notices, (QList<update_flow::Result::Notice>{update_flow::Result::Notice::Warning,
                                                                 update_flow::Result::Notice::Warning}));
}

// --- Validation --------------------------------------------------------
void TestImage::modeImages_data()
{
    // present is the subset of mode image names written as files; complete says whether
    // containsModeImages must find all of them.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<bool>("complete");
    const QStringList all = source_image::modeImageNames();
    QTest::newRow("all five") << all << true;
    // all.mid(1) drops the first name, all.mid(0, 4) drops the last, and all.mid(0, 2) +
    // all.mid(3) drops the third, so each row leaves exactly one name out.
    QTest::newRow("no mode-a") << QStringList(all.mid(1)) << false;
    QTest::newRow("no mode-m") << QStringList(all.mid(0, 4)) << false;
    QTest::newRow("no mode-c") << QStringList(all.mid(0, 2) + all.mid(3)) << false;
    QTest::newRow("none") << QStringList() << false;
}

void TestImage::modeImages()
{
    QFETCH(QStringList, present);
    QFETCH(bool, complete);
    QTemporaryDir image;
    for (const QString &name : present)
        writeFile(image.filePath(name));
    QCOMPARE(ImageSource::containsModeImages(image.path()), complete);
}

void TestImage::modeImageMayBeAFolder()
{
    QTemporaryDir image;
    const QStringList names = source_image::modeImageNames();
    for (const QString &name : names.mid(0, 4))
        writeFile(image.filePath(name));
    // The last mode image is made as a folder, and the image still counts as complete, so the
    // check accepts a folder as well as a file for a mode image.
    QVERIFY(QDir().mkpath(image.filePath(names.last())));
    QVERIFY(ImageSource::containsModeImages(image.path()));
}

// The verdict and the messages, in order, for the layouts an image may have.
// The script's digest stands in for the built-in one where a row says so.
void TestImage::verdict_data()
{
    // modeImages is how many names, from the start of modeImageNames, are written; script and
    // reference choose the launcher file and the digest it is checked against.
    QTest::addColumn<int>("modeImages");
    QTest::addColumn<QString>("script"); // "", "fixture" or "other"
    QTest::addColumn<QString>("reference"); // "built-in", "fixture" or "FIXTURE"
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("messages");

    // The rows show the rule: all five mode images accept an image whatever its script, and
    // otherwise the script's digest must equal the reference digest, ignoring case.
    QTest::newRow("mode-a to mode-d only, no script") << 4 << "" << "built-in" << false << true;
    // A wrong script is still accepted, because the five mode images alone are enough.
    QTest::newRow("five mode images and a wrong script") << 5 << "other" << "built-in" << true << false;
    QTest::newRow("five mode images, no script") << 5 << "" << "built-in" << true << false;
    QTest::newRow("script with the matching digest") << 0 << "fixture" << "fixture" << true << false;
    QTest::newRow("matching digest given in upper case") << 0 << "fixture" << "FIXTURE" << true << false;
    QTest::newRow("script with another digest") << 0 << "other" << "fixture" << false << true;
    QTest::newRow("no script, digest of the fixture") << 4 << "" << "fixture" << false << true;
    // The fixture script checked against the built-in digest is refused: the fixture's digest
    // differs from the built-in one.
    QTest::newRow("real script, built-in digest") << 0 << "fixture" << "built-in" << false << true;
}

void TestImage::verdict()
{
    QFETCH(int, modeImages);
    QFETCH(QString, script);
    QFETCH(QString, reference);
    QFETCH(bool, accepted);
    QFETCH(bool, messages);

    // The fixture launcher is read from the source tree, located through the TAVIK_SOURCE_DIR
    // macro.
    const QString fixture = QStringLiteral(TAVIK_SOURCE_DIR "/tests/fixtures/image/launcher100.sh");
    const QString fixtureDigest = sha256sumOf(fixture);
    // Guards against a failed sha256sum run, which would give an empty digest and make every row
    // meaningless.
    QCOMPARE(fixtureDigest.size(), 64);

    QTemporaryDir image;
    // mid(0, modeImages) writes the first N names; with 0, no mode image is written.
    for (const QString &name : source_image::modeImageNames().mid(0, modeImages))
        writeFile(image.filePath(name));
    if (script == QLatin1String("fixture"))
        QVERIFY(QFile::copy(fixture, image.filePath(QStringLiteral("launcher100.sh"))));
    else if (script == QLatin1String("other"))
        writeFile(image.filePath(QStringLiteral("launcher100.sh")), "#!/bin/sh\nexit 0\n");

    // The built-in digest is the default; the "fixture" rows swap in the fixture's digest, or its
    // upper-case form to show that case is ignored.
    QString digest = source_image::installerReferenceDigest();
    if (reference == QLatin1String("fixture"))
        digest = fixtureDigest;
    else if (reference == QLatin1String("FIXTURE"))
        digest = fixtureDigest.toUpper();

    const ImageSource::Verdict verdict = ImageSource::checkSourceImage(image.path(), digest);
    QCOMPARE(verdict.accepted, accepted);
    // The expected message is built with the same digest that was passed in, so its %1 shows that
    // digest exactly as given.
    const QStringList expected =
        messages ? QStringList{kLayoutMessage.arg(digest), kCode3} : QStringList();
    QCOMPARE(verdict.told, expected);
}

// --- Attachments of one image file -------------------------------------
void TestImage::wholeDisksOfImage_data()
{
    // info is hdiutil info text; image is the file whose attachments are wanted; disks are the
    // whole-disk nodes expected, in order.
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QStringList>("disks");
    // A preamble like the real tool's, before any image section.
    const QString head = QStringLiteral("framework       : 671\ndriver          : 10.14v671\n");
    const QString rule = QStringLiteral("================================================\n");
    // One image's section: a rule line, its image-path and other fields, the partition rows of its
    // own disk, and then a container disk9 whose slice carries the volume column. disk9 appears in
    // every section, yet only the image's own whole disk is expected, so only that disk is
    // reported for the image.
    auto section = [&](const QString &path, const QString &disk, const QString &volume) {
        return rule + QStringLiteral("image-path      : ") + path + QStringLiteral("\nshadow-path     : <none>\n"
               "image-type      : UDIF read-only compressed (zlib)\nprocess ID      : 511\n")
            + row(QStringLiteral("/dev/") + disk, QStringLiteral("GUID_partition_scheme")) + QLatin1Char('\n')
            + row(QStringLiteral("/dev/") + disk + QStringLiteral("s1"), QStringLiteral("EFI")) + QLatin1Char('\n')
            + row(QStringLiteral("/dev/") + disk + QStringLiteral("s2"), QStringLiteral("Apple_APFS")) + QLatin1Char('\n')
            + row(QStringLiteral("/dev/disk9"), QStringLiteral("EF57347C-0000-11AA-AA11-0030654")) + QLatin1Char('\n')
            + row(QStringLiteral("/dev/disk9s1"), QStringLiteral("41504653-0000-11AA-AA11-0030654")) + volume
            + QLatin1Char('\n');
    };
    const QString ours = home.path() + QStringLiteral("/Downloads/TAVIK_Imager_5.0.0.dmg");
    const QString theirs = home.path() + QStringLiteral("/Private/TAVIK_Imager_5.0.0.dmg");
    QTest::newRow("nothing attached") << head << ours << QStringList();
    QTest::newRow("our image") << head + section(ours, "disk5", "/private/var/tmp/mode_root_1") << ours
                               << QStringList{"/dev/disk5"};
    // Same file name, same volume name, another folder: nothing is reported, because matching is
    // on the image's path, not on its name or volume.
    QTest::newRow("an image of the same name elsewhere, with the same volume name")
        << head + section(theirs, "disk5", "/Volumes/TAVIK_Imager_5.0.0") << ours << QStringList();
    // Two attachments of the same file are both reported, in the order they appear, and the other
    // image's disk is left out.
    QTest::newRow("ours among others, twice")
        << head + section(theirs, "disk5", "/Volumes/TAVIK_Imager_5.0.0") + section(ours, "disk7", "")
               + section(ours, "disk11", "")
        << ours << QStringList{"/dev/disk7", "/dev/disk11"};
    // A path through "/../" that names the same file matches, so paths are compared after being
    // resolved.
    QTest::newRow("the same file by another spelling")
        << head + section(home.path() + QStringLiteral("/Downloads/../Downloads/TAVIK_Imager_5.0.0.dmg"), "disk5", "")
        << ours << QStringList{"/dev/disk5"};
    // A path that only begins like ours, with ".old" appended, does not match.
    QTest::newRow("a path that only begins like ours")
        << head + section(ours + QStringLiteral(".old"), "disk5", "") << ours << QStringList();
}

void TestImage::wholeDisksOfImage()
{
    QFETCH(QString, info);
    QFETCH(QString, image);
    QFETCH(QStringList, disks);
    QCOMPARE(image_attachments::wholeDisksOfImage(info, image), disks);
}

// The handle on a mounted image: ejected once when its holder is done,
// however it ends; handed on whole by release(), after which it leaves
// the image to the one it was handed to.
void TestImage::mountedImageHandle_data()
{
    // use is a space-separated list of steps applied to the handle; attachedAfter is whether the
    // volume is still mounted once the handle is gone; ejects is how many eject calls reached
    // hdiutil.
    QTest::addColumn<QString>("use");
    QTest::addColumn<bool>("attachedAfter"); // once the handle is gone
    QTest::addColumn<int>("ejects");         // hdiutil ejects it ran
    QTest::newRow("dropped") << "none" << false << 1;
    QTest::newRow("ejected, then dropped") << "eject" << false << 1;
    QTest::newRow("ejected twice") << "eject eject" << false << 1;
    QTest::newRow("released") << "release" << true << 0;
    QTest::newRow("released, then ejected") << "release eject" << true << 0;
    QTest::newRow("ejected, then released") << "eject release" << false << 1;
}

void TestImage::mountedImageHandle()
{
    QFETCH(QString, use);
    QFETCH(bool, attachedAfter);
    QFETCH(int, ejects);
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    // The machine's hdiutil, writing down each eject it is asked for.
    const QString ejectsFile = mac.scratch() + QStringLiteral("/ejects");
    QVERIFY(mac.replaceTool(mac_tools::Tool::Hdiutil,
                            QStringLiteral("#!/bin/sh\n"
                                           "[ \"$1\" = eject ] && echo \"$2\" >> '%1'\n"
                                           "exec '%2/bin/hdiutil' \"$@\"\n")
                                .arg(ejectsFile, mac.root)
                                .toUtf8()));
    ImageSource source;
    // The volume is mounted before the handle exists, so the handle only takes over ejecting it.
    const QString mountPoint = source.mountDmgImage(releaseDmg);
    QVERIFY(!mountLineOf(mac, mountPoint).isEmpty());
    QStringList released;
    {
        // The handle lives only inside this block; its destructor at the closing brace is where an
        // image that was neither ejected nor released gets ejected.
        MountedImage image(source, mountPoint);
        QCOMPARE(image.path(), mountPoint);
        for (const QString &step : use.split(QLatin1Char(' ')))
            if (step == QLatin1String("eject"))
                image.eject();
            else if (step == QLatin1String("release"))
                released << image.release();
    }
    QCOMPARE(!mountLineOf(mac, mountPoint).isEmpty(), attachedAfter);
    // The path is handed on only while the image is still there.
    if (use.contains(QLatin1String("release")))
        QCOMPARE(released, QStringList{use.startsWith(QLatin1String("release")) ? mountPoint : QString()});
    QFile asked(ejectsFile);
    // A missing ejectsFile means no eject ran at all.
    const QByteArray ejected = asked.open(QIODevice::ReadOnly) ? asked.readAll() : QByteArray();
    QCOMPARE(ejected.count('\n'), ejects);
    // Every eject recorded was for this mount point and no other.
    for (const QString &path : QString::fromUtf8(ejected).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QCOMPARE(path, mountPoint);
    // Where the handle released the image, the test ejects it itself, so no mount lingers after
    // the test.
    if (attachedAfter)
        source.ejectMountedImage(mountPoint);
}

void TestImage::unrelatedImageStaysAttached()
{
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    // The operator's own image: another file, whose volume has the release's name.
    const QString theirs = mac.scratch() + QStringLiteral("/mine/TAVIK_Imager_5.0.0.dmg");
    QVERIFY(QDir().mkpath(QFileInfo(theirs).path()));
    QVERIFY(QFile::copy(releaseDmg, theirs));
    // The operator's copy is attached and mounted, so its volume appears under the release's name.
    QCOMPARE(mac.tool(QStringLiteral("hdiutil"), {QStringLiteral("attach"), theirs}).exitCode, 0);
    // The release itself is attached without mounting, as a leftover would be.
    QCOMPARE(mac.tool(QStringLiteral("hdiutil"), {QStringLiteral("attach"), QStringLiteral("-nomount"), releaseDmg}).exitCode, 0);
    const QString info = QString::fromUtf8(mac.tool(QStringLiteral("hdiutil"), {QStringLiteral("info")}).out);
    QVERIFY2(info.contains(QStringLiteral("image-path      : ") + releaseDmg), qPrintable(info));
    // hdiutil info shows exactly one attachment of the release, so the eject below has exactly one
    // thing to remove.
    QCOMPARE(image_attachments::wholeDisksOfImage(info, releaseDmg).size(), 1);

    ImageSource source;
    // Ejects only the attachments whose image-path is the release; the operator's attachment and
    // its mounted volume stay.
    source.ejectAttachedCopiesOfImage(releaseDmg);
    const QString after = QString::fromUtf8(mac.tool(QStringLiteral("hdiutil"), {QStringLiteral("info")}).out);
    QVERIFY2(!after.contains(releaseDmg), qPrintable(after));
    QVERIFY2(after.contains(QStringLiteral("image-path      : ") + theirs), qPrintable(after));
    QVERIFY(!mountLineOf(mac, mac.volumes() + QStringLiteral("/TAVIK_Imager_5.0.0")).isEmpty());
}

// --- Where an offline image comes from ------------------------------------
void TestImage::origin_data()
{
    // Columns: the image's digest, the lists at hand, the publisher key to verify with, the
    // channel asked, the newest sequence seen before, and the expected verdict and reason.
    QTest::addColumn<QString>("digest");
    QTest::addColumn<QList<release_origin::SignedList>>("lists");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("testing");     // the channel asked
    QTest::addColumn<qint64>("newestSeen"); // 0: no list seen yet
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("reason");

    // Static key pairs are made once and shared by every row, so all rows use the same publisher
    // and stranger keys.
    static const publish_keys::KeyPair publisher = publish_keys::make_key_pair();
    static const publish_keys::KeyPair stranger = publish_keys::make_key_pair();
    // Digests made of one repeated hex letter, 64 characters long like a real SHA-256 in hex.
    const QString digest(64, QLatin1Char('a'));
    const QString testingDigest(64, QLatin1Char('b'));
    // Builds a release list with a stable entry for stableDigest and a testing entry that always
    // carries the testing digest, plus the given sequence and expiry.
    auto list = [](qint64 sequence, const QString &validUntil, const QString &stableDigest) {
        return testsupport::releaseList("https://r", testsupport::releaseEntry("stable", "/a.dmg", stableDigest, 5, "5.0.0", "Notes"),
                                        testsupport::releaseEntry("testing", "/t.dmg", QString(64, QLatin1Char('b')), 5, "5.1.0-testing"),
                                        sequence, validUntil);
    };
    // The stable digest is written in upper case, yet the lower-case digest is found in row 597,
    // so matching ignores case.
    const QByteArray manifest = list(10, "2099-01-01T00:00:00Z", digest.toUpper());
    const QByteArray signature = publish_keys::sign(manifest, publisher.privatePem);
    // The same signed bytes under two labels; the label is spliced into each reason, as in "the
    // signed release list " followed by the label.
    const release_origin::SignedList beside{"/media/downloads.json", manifest, signature};
    const release_origin::SignedList cached{"of the last online update", manifest, signature};
    // A list whose expiry lies before the fixed clock set in origin.
    const QByteArray expired = list(10, "2020-01-01T00:00:00Z", digest);
    // Removes the sequence key by plain text replacement, which works only while
    // testsupport::releaseList writes exactly "\"sequence\": 10,".
    const QByteArray noFreshness = QByteArray(manifest).replace("\"sequence\": 10,", "");
    // The sequence key appears twice, with two different values.
    const QByteArray duplicated = QByteArray(manifest).replace("\"sequence\": 10,", "\"sequence\": 10, \"sequence\": 11,");
    // Needs no capture: publisher is a static local, which a lambda may use directly.
    auto signedList = [](const QString &where, const QByteArray &json) {
        return release_origin::SignedList{where, json, publish_keys::sign(json, publisher.privatePem)};
    };

    QTest::newRow("named by the list beside it") << digest << QList<release_origin::SignedList>{beside}
                                                 << publisher.publicHex << false << qint64(0) << true
                                                 << "the signed release list /media/downloads.json names this image for the stable channel";
    // newestSeen of 10 equals the list's own sequence and is accepted, so only a strictly newer
    // sequence already seen makes a list too old.
    QTest::newRow("testing build named by the cached list, testing asked")
        << testingDigest << QList<release_origin::SignedList>{cached} << publisher.publicHex << true << qint64(10) << true
        << "the signed release list of the last online update names this image for the testing channel";
    // The testing build's digest with the stable channel asked is refused: the entry that names it
    // belongs to the testing channel.
    QTest::newRow("testing build for the stable channel")
        << testingDigest << QList<release_origin::SignedList>{cached} << publisher.publicHex << false << qint64(0) << false
        << "no release list signed by the publisher names this image (of the last online update names this image "
           "for the testing channel only, not for stable)";
    // With 11 seen before, the list's sequence 10 is older, and the list is refused.
    QTest::newRow("older than the newest seen")
        << digest << QList<release_origin::SignedList>{beside} << publisher.publicHex << false << qint64(11) << false
        << "no release list signed by the publisher names this image (/media/downloads.json names this image but "
           "is refused: it is older (sequence 10) than the newest this Mac has already seen for the stable channel "
           "(sequence 11); an older release list is never used again)";
    QTest::newRow("expired")
        << digest << QList<release_origin::SignedList>{signedList("/media/downloads.json", expired)}
        << publisher.publicHex << false << qint64(0) << false
        << "no release list signed by the publisher names this image (/media/downloads.json names this image but "
           "is refused: it expired at 2020-01-01T00:00:00Z (now NOW); the release server must publish a newer one)";
    // Without its sequence, the list is signed but lacks signed freshness, and is refused for
    // that.
    QTest::newRow("without a signed sequence")
        << digest << QList<release_origin::SignedList>{signedList("/media/downloads.json", noFreshness)}
        << publisher.publicHex << false << qint64(0) << false
        << "no release list signed by the publisher names this image (/media/downloads.json is signed but refused: "
           "it carries no signed \"sequence\" and \"valid_until\", so nothing says how new it is or until when it "
           "holds (unsigned freshness); the publisher must sign it again with both)";
    QTest::newRow("a key given twice")
        << digest << QList<release_origin::SignedList>{signedList("/media/downloads.json", duplicated)}
        << publisher.publicHex << false << qint64(0) << false
        << "no release list signed by the publisher names this image (/media/downloads.json is signed but refused: "
           "the key \"sequence\" appears twice)";
    // An empty list of lists gives its own reason, not the "no release list signed" one.
    QTest::newRow("no list at hand") << digest << QList<release_origin::SignedList>{} << publisher.publicHex << false
                                     << qint64(0) << false
                                     << "no signed release list is at hand: none lies beside the image, and no "
                                        "online update has fetched one";
    QTest::newRow("list without its signature")
        << digest << QList<release_origin::SignedList>{{"/media/downloads.json", manifest, QByteArray()}}
        << publisher.publicHex << false << qint64(0) << false
        << "no release list signed by the publisher names this image (/media/downloads.json: the release server "
           "sent no signature)";
    // Digest 'c' is named by no list. The reasons for each list are joined with "; ", in the order
    // the lists were given.
    QTest::newRow("list signed by someone else, then a signed list not naming it")
        << QString(64, QLatin1Char('c'))
        << QList<release_origin::SignedList>{{"/media/downloads.json", manifest, publish_keys::sign(manifest, stranger.privatePem)}, cached}
        << publisher.publicHex << false << qint64(0) << false
        << "no release list signed by the publisher names this image (/media/downloads.json: the signature does "
           "not match the release list; of the last online update is signed but does not name this image)";
    // An empty digest stands for an image that could not be read.
    QTest::newRow("image unreadable") << QString() << QList<release_origin::SignedList>{beside} << publisher.publicHex
                                      << false << qint64(0) << false << "the image could not be read to compute its digest";
    // An empty key refuses everything, whatever the lists say.
    QTest::newRow("build without a key") << digest << QList<release_origin::SignedList>{beside} << QByteArray() << false
                                         << qint64(0) << false
                                         << "this updater was built without the publisher's key, so it verifies no image";
}

void TestImage::origin()
{
    QFETCH(QString, digest);
    QFETCH(QList<release_origin::SignedList>, lists);
    QFETCH(QByteArray, key);
    QFETCH(bool, testing);
    QFETCH(qint64, newestSeen);
    QFETCH(bool, verified);
    QFETCH(QString, reason);
    release_origin::Freshness freshness;
    // The channel follows the testing column; the clock is fixed so expiry checks give the same
    // result on every run.
    freshness.channel = testing ? manifest_validator::Channel::Testing : manifest_validator::Channel::Stable;
    freshness.now = QDateTime::fromString("2026-12-13T09:00:00Z", Qt::ISODate);
    // newestSeen is set only when positive; leaving it unset stands for no list seen yet.
    if (newestSeen > 0)
        freshness.newestSeen = newestSeen;
    const release_origin::Verdict verdict = release_origin::decide(digest, lists, key, freshness);
    QCOMPARE(verdict.verified, verified);
    // The reason holds the clock's time where a row writes NOW, in the same ISO form as the fixed
    // clock.
    QCOMPARE(verdict.reason, QString(reason).replace("NOW", "2026-12-13T09:00:00Z"));
    if (verified) {
        // The entry that names the image gives its release and notes.
        QCOMPARE(verdict.version, testing ? QString("5.1.0-testing") : QString("5.0.0"));
        QCOMPARE(verdict.notes, testing ? QString() : QString("Notes"));
        QCOMPARE(verdict.sequence, qint64(10));
    }
}

// --- What was checked is what is attached ------------------------------

// A foreign image renamed over the picked one as soon as the updater has
// opened it: the whole update still checks, attaches and installs the
// image it opened, the foreign installer never runs, and the private copy
// is gone at the end while the operator's folder is left as it was.
void TestImage::swapWhileReadInstallsTheCheckedImage()
{
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    const QString foreignRelease = mac.scratch() + QStringLiteral("/foreign");
    // A second release with another version gives a foreign image whose digest differs.
    const testsupport::ToolRun made = testsupport::runTool(
        testsupport::macsimPath(),
        {QStringLiteral("release"), foreignRelease, QStringLiteral("--version"), QStringLiteral("6.6.6"),
         QStringLiteral("--steps"), QStringLiteral("0")});
    QVERIFY2(made.exitCode == 0, made.err.constData());
    // The operator's folder: the genuine image with its signed list, and
    // the foreign image someone with write access to it holds ready.
    const QString shared = mac.scratch() + QStringLiteral("/shared");
    QVERIFY(QDir().mkpath(shared));
    const QString picked = shared + QStringLiteral("/TAVIK_Imager_5.0.0.dmg");
    QVERIFY(QFile::copy(releaseDmg, picked));
    QVERIFY(QFile::copy(release + QStringLiteral("/downloads.json"), shared + QStringLiteral("/downloads.json")));
    QVERIFY(QFile::copy(release + QStringLiteral("/downloads.json.sig"), shared + QStringLiteral("/downloads.json.sig")));
    // The foreign file sits next to the shared folder, not inside it: the path is the folder's
    // name with ".foreign.dmg" appended.
    const QString foreign = shared + QStringLiteral(".foreign.dmg");
    QVERIFY(QFile::copy(foreignRelease + QStringLiteral("/releases/TAVIK_Imager_6.6.6.dmg"), foreign));
    const QString genuineDigest = sha256sumOf(picked);
    const QString foreignDigest = sha256sumOf(foreign);
    QVERIFY(genuineDigest != foreignDigest);

    RecordingFrontEnd front;
    front.answers = {true};
    update_flow::Engine engine(front);
    int swaps = 0;
    // The hook runs once the updater has opened the picked file for its private copy. rename then
    // puts the foreign image under the picked name, and swaps counts successful renames, which
    // proves the hook ran exactly once.
    engine.image().setCopyOpened([&] {
        swaps += ::rename(QFile::encodeName(foreign).constData(), QFile::encodeName(picked).constData()) == 0;
    });
    update_flow::Request request;
    request.offline = true;
    request.imagePath = picked;
    const update_flow::Result result = engine.run(request);

    QCOMPARE(swaps, 1);
    QVERIFY2(result.kind == update_flow::Result::Kind::Updated, qPrintable(result.summary));
    // Verified without a question about its origin; the operator
    // confirmed the release the checked image brings.
    QCOMPARE(front.questions.size(), 1);
    // The question names 5.0.0, the genuine release's version, not the foreign 6.6.6.
    QVERIFY2(front.questions.first().contains(QStringLiteral("Release to be installed: 5.0.0")),
             qPrintable(front.questions.first()));
    // The drive reports the release the genuine image brings.
    QCOMPARE(release_versions::releaseOnDrive(mac.volumes() + QStringLiteral("/TAVIK VOQ")), QStringLiteral("5.0.0"));
    // The foreign image stays where it was put, as the operator's file;
    // the private copy and its folder are gone.
    QCOMPARE(sha256sumOf(picked), foreignDigest);
    QCOMPARE(copyFolders(mac.tmp() + QStringLiteral("/TAVIK_IMAGER_Updater")), QStringList());
    // The progress line reports the genuine image's full size as both the part read and the total.
    QVERIFY(front.statusLines.contains(QStringLiteral("Reading the image into a private copy: %1 of %1")
                                           .arg(progress_text::bytes(QFileInfo(releaseDmg).size()))));
}

// The private copy: read through the one open file, the operator's alone,
// read-only, in a private folder of the cache; removed with its folder,
// but never a file put in its place.
void TestImage::privateCopy()
{
    testsupport::SimulatedMac mac(QStringLiteral("no-drive"));
    QVERIFY(mac.ready);
    // The cache path ends in a slash; checks below compare against it through cleanPath.
    const QString cache = mac.tmp() + QStringLiteral("/TAVIK_IMAGER_Updater/");
    const QString picked = mac.scratch() + QStringLiteral("/TAVIK_Imager_5.0.0.dmg");
    QVERIFY(QFile::copy(releaseDmg, picked));
    const QString genuine = sha256sumOf(picked);
    // A killed run's folder is cleared by the next copy.
    QVERIFY(QDir().mkpath(cache + QStringLiteral("image-old")));
    // The cache is made 0700 because take refuses a cache other users may write to, as
    // privateCopyRefusesUnsafeCache shows.
    QVERIFY(::chmod(QFile::encodeName(cache).constData(), 0700) == 0);
    writeFile(cache + QStringLiteral("image-old/TAVIK_Imager_4.0.0.dmg"), "left over");
    QVERIFY(QFile::link(releaseDmg, cache + QStringLiteral("image-old/a link")));

    private_image::Hooks hooks;
    // The picked file is deleted right after it is opened; the copy still has the genuine digest,
    // so it is read through the open file, not through the name.
    hooks.opened = [&] { QVERIFY(QFile::remove(picked)); };
    private_image::Copy copy = private_image::take(picked, cache, hooks);
    QVERIFY2(copy.made(), qPrintable(copy.error()));
    QCOMPARE(copy.digest(), genuine);
    QCOMPARE(sha256sumOf(copy.path()), genuine);
    QCOMPARE(QFileInfo(copy.path()).fileName(), QStringLiteral("TAVIK_Imager_5.0.0.dmg"));
    // The copy is read-only for its owner (0400), inside a folder private to its owner (0700).
    QCOMPARE(modeOf(copy.path()) & 07777, mode_t(0400));
    QCOMPARE(modeOf(QFileInfo(copy.path()).path()) & 07777, mode_t(0700));
    QCOMPARE(QFileInfo(QFileInfo(copy.path()).path()).path(), QDir::cleanPath(cache));
    // The copy's folder is a direct child of the cache, and it is the only copy folder there.
    QCOMPARE(copyFolders(cache), QStringList{QFileInfo(QFileInfo(copy.path()).path()).fileName()});
    QVERIFY(QFileInfo(releaseDmg).isFile());
    // Read through the file opened, though its name went before the first read.
    QVERIFY(!QFileInfo::exists(picked));

    // Something put in the copy's place is left alone (made while the
    // copy still exists, so that it is another file).
    const QString path = copy.path();
    // The other file is written while the copy still exists, so it cannot reuse the copy's file;
    // rename then puts it under the copy's name.
    writeFile(path + QStringLiteral(".other"), "not the copy");
    QCOMPARE(::rename(QFile::encodeName(path + QStringLiteral(".other")).constData(), QFile::encodeName(path).constData()), 0);
    QString problem;
    // remove sees that the file at the path is no longer its copy: it returns false, says why, and
    // leaves the file alone.
    QVERIFY(!copy.remove(&problem));
    QCOMPARE(problem, QStringLiteral("%1 is no longer the private copy of the image; it was left alone").arg(path));
    QVERIFY(QFileInfo::exists(path));
    // The test removes the substitute itself.
    QVERIFY(QFile::remove(path));

    // Removed on request: the copy and its folder, and said so.
    writeFile(picked, "another image");
    {
        private_image::Copy third = private_image::take(picked, cache);
        QVERIFY2(third.made(), qPrintable(third.error()));
        const QString folder = QFileInfo(third.path()).path();
        QString none;
        // A successful remove returns true, leaves the message empty, deletes the folder, and
        // made() turns false.
        QVERIFY(third.remove(&none));
        QCOMPARE(none, QString());
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(!third.made());
    }

    // Moved away, a copy goes with its folder when its holder goes.
    writeFile(picked, "another image");
    {
        private_image::Copy second = private_image::take(picked, cache);
        QVERIFY2(second.made(), qPrintable(second.error()));
        // Moving the copy leaves the source empty; the copy goes with its folder when holder is
        // destroyed at the closing brace.
        private_image::Copy holder = std::move(second);
        QVERIFY(!second.made());
        QVERIFY(QFileInfo::exists(holder.path()));
    }
    // The operator's file is untouched by the removals.
    QCOMPARE(QFileInfo(picked).size(), qint64(13));
    // The folder left behind above went with the second copy's start.
    QCOMPARE(copyFolders(cache), QStringList());
}

// A cache folder that is not the operator's alone gets no copy.
void TestImage::privateCopyRefusesUnsafeCache_data()
{
    // kind says how the cache is made unfit; why is the reason the error must give.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("a link") << "link" << "it is a link";
    QTest::newRow("another user's") << "nobody" << "it belongs to another user";
    QTest::newRow("writable by all") << "0777" << "other users may write to it";
    QTest::newRow("a file") << "file" << "it is not a folder";
}

void TestImage::privateCopyRefusesUnsafeCache()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString cache = dir.path() + QStringLiteral("/cache");
    const QString elsewhere = dir.path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    if (kind == QLatin1String("link")) {
        // The cache is a link to elsewhere; elsewhere must still be empty at the end, so take
        // never writes through the link.
        QVERIFY(QFile::link(elsewhere, cache));
    } else if (kind == QLatin1String("file")) {
        writeFile(cache, "x");
    } else {
        QVERIFY(QDir().mkpath(cache));
        if (kind == QLatin1String("nobody"))
            QVERIFY(::chown(QFile::encodeName(cache).constData(), nobody(), gid_t(-1)) == 0);
        else
            QVERIFY(::chmod(QFile::encodeName(cache).constData(), 0777) == 0);
    }
    const private_image::Copy copy = private_image::take(releaseDmg, cache);
    QVERIFY(!copy.made());
    // The error names the cache path and the reason, and asks for the folder to be removed.
    QCOMPARE(copy.error(), QStringLiteral("The download folder %1 cannot be used: %2. Remove it and try again.")
                               .arg(cache, why));
    QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// The downloaded image is attached only as a file of ours, in the private
// cache, and is made read-only.
void TestImage::downloadedImageSealed_data()
{
    QTest::addColumn<QString>("kind");
    // problem is empty when the image is accepted; %1 is replaced by the image path and %2 by the
    // cache.
    QTest::addColumn<QString>("problem"); // %1 the image, %2 the cache
    QTest::newRow("ours") << "ours" << "";
    QTest::newRow("another user's") << "nobody"
                                    << "The downloaded image %1 belongs to another user, so it is not used. Remove "
                                       "it and try again.";
    QTest::newRow("a link") << "link"
                            << "The downloaded image cannot be used: %1 is a link, which the updater does not "
                               "follow: put the file itself there.";
    QTest::newRow("a named pipe") << "fifo"
                                  << "The downloaded image cannot be used: %1 is a named pipe (FIFO), not a file: "
                                     "remove it and put the file itself there.";
    QTest::newRow("outside the cache") << "outside" << "The downloaded image %1 is not in the download folder %2.";
    QTest::newRow("cache writable by all") << "open cache"
                                           << "The download folder %2 cannot be used: other users may write to "
                                              "it. Remove it and try again.";
}

void TestImage::downloadedImageSealed()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString cache = dir.path() + QStringLiteral("/cache");
    QVERIFY(QDir().mkpath(cache));
    // The cache is private (0700) in every row except "open cache", which makes it writable by
    // all.
    QVERIFY(::chmod(QFile::encodeName(cache).constData(), kind == QLatin1String("open cache") ? 0777 : 0700) == 0);
    QString image = cache + QStringLiteral("/TAVIK_Imager_5.0.0.dmg");
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::copy(releaseDmg, dir.path() + QStringLiteral("/real.dmg")));
        // The image path is a link to a real copy outside the cache.
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/real.dmg"), image));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(image).constData(), 0600), 0);
    } else {
        if (kind == QLatin1String("outside"))
            image = dir.path() + QStringLiteral("/TAVIK_Imager_5.0.0.dmg");
        QVERIFY(QFile::copy(releaseDmg, image));
        // The image is first made 0644, so the 0400 checked after sealing proves sealDownloaded
        // changed it.
        QVERIFY(::chmod(QFile::encodeName(image).constData(), 0644) == 0);
        if (kind == QLatin1String("nobody"))
            QVERIFY(::chown(QFile::encodeName(image).constData(), nobody(), gid_t(-1)) == 0);
    }
    // Placeholders are filled with replace rather than arg: some messages hold only %2, and arg
    // would put the image path there.
    QCOMPARE(private_image::sealDownloaded(image, cache + QLatin1Char('/')),
             QString(problem).replace(QLatin1String("%1"), image).replace(QLatin1String("%2"), cache));
    if (problem.isEmpty())
        QCOMPARE(modeOf(image) & 07777, mode_t(0400));
}

// --- Side files beside an offline image ---------------------------------

// What lies beside the image in the place of its release list or
// signature is read only as a regular file: a pipe never blocks the run,
// a link is not followed, and the operator reads what was refused.
void TestImage::sideFiles_data()
{
    // Each column says what lies at the side file's path: a copied file, a named pipe, a link, a
    // device, or a file over the size limit.
    QTest::addColumn<QString>("manifest"); // what lies at downloads.json: file, fifo, link, large
    QTest::addColumn<QString>("signature"); // the same for downloads.json.sig
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("refusal");  // %1 the folder

    QTest::newRow("signed list beside the image") << "file" << "file" << true << "";
    QTest::newRow("named pipe as the signature")
        << "file" << "fifo" << false
        << "%1/downloads.json: %1/downloads.json.sig is a named pipe (FIFO), not a file: remove it and put the "
           "file itself there";
    QTest::newRow("link to the real signature")
        << "file" << "link" << false
        << "%1/downloads.json: %1/downloads.json.sig is a link, which the updater does not follow: put the file "
           "itself there";
    QTest::newRow("named pipe as the list")
        << "fifo" << "file" << false
        << "%1/downloads.json: %1/downloads.json is a named pipe (FIFO), not a file: remove it and put the file "
           "itself there";
    QTest::newRow("link to the real list")
        << "link" << "file" << false
        << "%1/downloads.json: %1/downloads.json is a link, which the updater does not follow: put the file "
           "itself there";
    QTest::newRow("a device as the signature")
        << "file" << "device" << false
        << "%1/downloads.json: %1/downloads.json.sig is a device, not a file: remove it and put the file itself "
           "there";
    QTest::newRow("list over the size limit")
        << "large" << "file" << false
        << "%1/downloads.json: %1/downloads.json is larger than 1048576 bytes (1048577 bytes), too large for what "
           "it should hold; it was not read";
    QTest::newRow("signature over the size limit")
        << "file" << "large" << false
        << "%1/downloads.json: %1/downloads.json.sig is larger than 4096 bytes (4097 bytes), too large for what "
           "it should hold; it was not read";
}

void TestImage::sideFiles()
{
    QFETCH(QString, manifest);
    QFETCH(QString, signature);
    QFETCH(bool, verified);
    QFETCH(QString, refusal);
    testsupport::SimulatedMac mac(QStringLiteral("no-drive"));
    QVERIFY(mac.ready);
    const QString folder = mac.scratch() + QStringLiteral("/stick");
    const QString real = mac.scratch() + QStringLiteral("/real");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(real));
    const QString image = folder + QStringLiteral("/TAVIK_Imager_5.0.0.dmg");
    QVERIFY(QFile::copy(releaseDmg, image));
    // Puts one side file in the folder as the kind asked. "large" writes limit+1 spaces, such as
    // 1048577 bytes for the list, which the refusal quotes. Any other kind copies the real file
    // into real and links to it.
    auto place = [&](const QString &name, const QString &what, qint64 limit) {
        const QString path = folder + QLatin1Char('/') + name;
        const QString source = release + QLatin1Char('/') + name;
        if (what == QLatin1String("file"))
            return QFile::copy(source, path);
        if (what == QLatin1String("fifo"))
            return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
        if (what == QLatin1String("device")) // the null device's numbers, as on Linux
            return ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0644, makedev(1, 3)) == 0;
        if (what == QLatin1String("large")) {
            writeFile(path, QByteArray(int(limit + 1), ' '));
            return true;
        }
        return QFile::copy(source, real + QLatin1Char('/') + name) && QFile::link(real + QLatin1Char('/') + name, path);
    };
    // The list may hold up to 1048576 bytes and the signature up to 4096, the limits the refusal
    // messages name.
    QVERIFY(place(QStringLiteral("downloads.json"), manifest, 1048576));
    QVERIFY(place(QStringLiteral("downloads.json.sig"), signature, 4096));

    RecordingFrontEnd front;
    update_flow::Engine engine(front);
    const update_flow::Engine::Origin origin = engine.confirmImageOrigin(image, false);
    QCOMPARE(origin.accepted, verified);
    QCOMPARE(origin.verified, verified);
    // copied is true in every row, so the private copy is made even when the side files are
    // refused.
    QVERIFY(origin.copied);
    if (verified) {
        // A verified image asks the operator no question about its origin.
        QCOMPARE(front.questions, QStringList());
        // What is attached is the private copy: the image's bytes, in a
        // private folder of the cache of its own.
        const QString cache = mac.tmp() + QStringLiteral("/TAVIK_IMAGER_Updater");
        // The path to attach is the private copy in a copy folder of its own, directly in the
        // cache, with the image's file name and its bytes.
        const QString copyFolder = QFileInfo(origin.attach).path();
        QCOMPARE(QFileInfo(copyFolder).path(), cache);
        QCOMPARE(copyFolders(cache), QStringList{QFileInfo(copyFolder).fileName()});
        QCOMPARE(QFileInfo(origin.attach).fileName(), QFileInfo(image).fileName());
        QCOMPARE(sha256sumOf(origin.attach), sha256sumOf(image));
        return;
    }
    // A refused origin gives nothing to attach, and one question that quotes the reason.
    QCOMPARE(origin.attach, QString());
    QCOMPARE(front.questions.size(), 1);
    const QString expected = QStringLiteral("no release list signed by the publisher names this image (%1)")
                                 .arg(refusal.arg(folder));
    QVERIFY2(front.questions.first().contains(expected), qPrintable(front.questions.first()));
}

// An image that is not a regular file is not copied, not attached, and
// the operator is told what lies there.
void TestImage::imageNotAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why"); // %1 the image path
    QTest::newRow("a named pipe") << "fifo"
                                  << "%1 is a named pipe (FIFO), not a file: remove it and put the file itself there";
    QTest::newRow("a link") << "link" << "%1 is a link, which the updater does not follow: put the file itself there";
    QTest::newRow("a folder") << "folder" << "%1 is a folder, not a file";
    QTest::newRow("missing") << "missing" << "%1 does not exist";
}

void TestImage::imageNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    testsupport::SimulatedMac mac(QStringLiteral("no-drive"));
    QVERIFY(mac.ready);
    const QString image = mac.scratch() + QStringLiteral("/TAVIK_Imager_5.0.0.dmg");
    // For "missing", nothing is made at the image path.
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(image).constData(), 0644), 0);
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(releaseDmg, image));
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(image));
    RecordingFrontEnd front;
    update_flow::Engine engine(front);
    // The image is refused before any copy or question: nothing is copied, nothing is to be
    // attached, and one text explains why.
    const update_flow::Engine::Origin origin = engine.confirmImageOrigin(image, false);
    QVERIFY(!origin.accepted);
    QVERIFY(!origin.copied);
    QCOMPARE(origin.attach, QString());
    QCOMPARE(front.questions, QStringList());
    // The text names the image and the reason it cannot be read, filled in with the image path.
    QCOMPARE(front.texts, QStringList{QStringLiteral("The image %1 cannot be used.\n\nThe image cannot be read: "
                                                     "%2.\n\nNothing was written to the drive.")
                                          .arg(image, why.arg(image))});
    // No copy folder was made in the cache.
    QCOMPARE(copyFolders(mac.tmp() + QStringLiteral("/TAVIK_IMAGER_Updater")), QStringList());
}

void TestImage::builtInDigestIsTheReleasedOne()
{
    QTemporaryDir image;
    // The built-in reference digest is pinned to this literal, so a change to
    // installerReferenceDigest fails here.
    const QString released = QStringLiteral("50bec3d792c90e940ef97e05f7c998aa505500c177754e9992b7105160e63657");
    QString refusal;
    // An empty folder has neither mode images nor a launcher, so isValidNewSourceDmg refuses it
    // and writes the layout message through the refusal pointer.
    QVERIFY(!ImageSource::isValidNewSourceDmg(image.path(), source_image::installerReferenceDigest(), &refusal));
    QCOMPARE(refusal, kLayoutMessage.arg(released));
    // The verdict checks against it when no other digest is given.
    QCOMPARE(ImageSource::checkSourceImage(image.path()).told, (QStringList{kLayoutMessage.arg(released), kCode3}));
}

// Runs the tests with a QCoreApplication and no GUI; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestImage)
#include "tst_image.moc"
