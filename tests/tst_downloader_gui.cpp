/*
 * Qt Test suite that drives downloader_gui through real release_download runs against local
 * fixtures (DownloadWorld, HttpTestServer) and checks the window's state flags, labels, cached
 * files and the message boxes that BoxCatcher collects. Each run test builds a world, points the
 * updater at a server through the ServerRoot environment guard, creates the window and calls
 * runShown, which makes the window the observer of a fresh release_download and runs it to its
 * end. Assertions then read the window and the cache folder. The environment guards are set up
 * before runShown and are only cleared when the test function returns. The last tests call
 * download_failure, progress_text and download_item functions directly, without a run.
 */
#include "core/base/progress_text.h"
#include "core/base/window_titles.h"
#include "core/download/download_failure.h"
#include "core/download/download_item.h"
#include "core/download/manifest_freshness.h"
#include "core/download/release_download.h"
#include "gui/downloader_gui.h"
#include "helpers/download_fixtures.h"
#include "helpers/http_test_server.h"
#include "ui_downloader_gui.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QtTest>

#include <unistd.h>

using namespace testsupport;

namespace {

// Points the window at a release server while it lives.
class ServerRoot
{
public:
    // qputenv sets the variable for the whole process, so every run started while this object
    // lives sees the root. The destructor unsets the variable rather than restoring an earlier
    // value.
    explicit ServerRoot(const QString &root) { qputenv("TAVIK_RELEASE_SERVER_ROOT", root.toUtf8()); }
    ~ServerRoot() { qunsetenv("TAVIK_RELEASE_SERVER_ROOT"); }
};

QByteArray manifest(const QString &base, const QString &url, const QString &digest, qint64 size = 1,
                    const QString &version = QString())
{
    // Builds a release list with a single "stable" entry. An empty version falls back to 5.0.0 and
    // the size defaults to 1, so manifest(root, "/a.dmg", zeroDigest()) describes a 5.0.0 image of
    // 1 byte at /a.dmg.
    return releaseList(base, releaseEntry("stable", url, digest, size,
                                          version.isEmpty() ? QStringLiteral("5.0.0") : version));
}

// Sets an environment variable while it lives.
class Environment
{
public:
    // Only the pointer is stored, so name must outlive the guard; the string literal passed in
    // cutDownload does.
    Environment(const char *name, const QByteArray &value) : name(name) { qputenv(name, value); }
    ~Environment() { qunsetenv(name); }

private:
    const char *name;
};

// Snapshot of the window's four public state queries, so that one QCOMPARE checks them together
// and reports all four on a mismatch.
struct Flags
{
    bool ended, cancelled, completed, hashValid;
    bool operator==(const Flags &o) const
    {
        // Fields are compared one by one; there is no ordering, only equality.
        return ended == o.ended && cancelled == o.cancelled && completed == o.completed && hashValid == o.hashValid;
    }
};

Flags flags(downloader_gui &window)
{
    // The queries are read in the same order as the Flags fields, because the braces fill ended,
    // cancelled, completed and hashValid by position.
    return {window.pub_is_run_ended(), window.pub_is_cancelled(), window.pub_is_run_completed(),
            window.pub_is_hash_valid()};
}

// Runs the release's download as the update does, shown in window.
DownloadOutcome runShown(downloader_gui &window, bool testing = false, int stallLimitMs = -1)
{
    // The flag selects the channel. A stallLimitMs of zero or less, such as the default -1, keeps
    // the download's own limit.
    release_download download(testing);
    if (stallLimitMs > 0)
        download.setStallLimitMs(stallLimitMs);
    // The window is attached before run(), so it receives every progress and failure callback of
    // this run. Events are processed while run() works, which is what lets the QTimers in cancel
    // and quietManifest fire during a run.
    download.setObserver(&window);
    return download.run();
}

char *toString(const Flags &f)
{
    // QCOMPARE finds this overload for Flags and prints both sides when they differ. qstrdup is
    // used because Qt Test frees the returned string with delete[].
    return qstrdup(QStringLiteral("ended %1 cancelled %2 completed %3 hash valid %4")
                       .arg(f.ended).arg(f.cancelled).arg(f.completed).arg(f.hashValid).toUtf8().constData());
}

} // namespace

// Each private slot is a test function; the matching _data slot supplies its rows.
class TestDownloaderGui : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void onlineRun_data();
    void onlineRun();
    void cachedCopy_data();
    void cachedCopy();
    void failedRuns_data();
    void failedRuns();
    void cancel_data();
    void cancel();
    void quietManifest_data();
    void quietManifest();
    void cutDownload_data();
    void cutDownload();
    void failureCause_data();
    void failureCause();
    void failureMessage_data();
    void failureMessage();
    void sizeLabel_data();
    void sizeLabel();
    void parseJson();
};

// Checks the window as built, before any run: title, modality, window hints, layout values from
// the form, and empty labels.
void TestDownloaderGui::form()
{
    DownloadWorld world;
    QVERIFY(world.ready);
    ServerRoot root(world.serverRoot);
    // The second argument is the testing-channel choice, the same value onlineRun passes as
    // testing.
    downloader_gui window(nullptr, false);
    Ui::downloader_gui *ui = window.form();
    QCOMPARE(window.objectName(), QString("downloader_gui"));
    QCOMPARE(window.windowTitle(), window_titles::title(window_titles::kDownloading));
    QCOMPARE(window.windowModality(), Qt::ApplicationModal);
    QVERIFY(window.isModal());
    // A title bar with a close button only (Qt adds the system menu hint itself).
    const Qt::WindowFlags shown = window.windowFlags();
    // The customized hint set keeps the title bar and the close button. The next check makes sure
    // no minimize, maximize or help button was added.
    QVERIFY(shown.testFlag(Qt::CustomizeWindowHint) && shown.testFlag(Qt::WindowTitleHint)
            && shown.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!shown.testFlag(Qt::WindowMinimizeButtonHint) && !shown.testFlag(Qt::WindowMaximizeButtonHint)
            && !shown.testFlag(Qt::WindowContextHelpButtonHint));
    QCOMPARE(ui->verticalLayout->spacing(), 4);
    QCOMPARE(ui->verticalLayout->contentsMargins(), QMargins(4, 4, 4, 4));
    // The text label sits first with stretch 1 and takes the spare width, while label_speed to its
    // right stays at a fixed 150 px.
    QCOMPARE(ui->horizontalLayout->indexOf(ui->label), 0);
    QCOMPARE(ui->horizontalLayout->stretch(0), 1);
    QCOMPARE(ui->horizontalLayout->indexOf(ui->label_speed), 1);
    QCOMPARE(ui->label_speed->minimumWidth(), 150);
    QCOMPARE(ui->label_speed->maximumWidth(), 150);
    QCOMPARE(ui->label_speed->frameShape(), QFrame::NoFrame);
    QCOMPARE(ui->label_speed->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    QCOMPARE(ui->horizontalLayout_2->indexOf(ui->progressBar), 0);
    QCOMPARE(ui->horizontalLayout_2->indexOf(ui->pushButton_cancel), 1);
    QCOMPARE(ui->pushButton_cancel->text(), QString("Cancel"));
    QCOMPARE(ui->progressBar->value(), 0);
    QCOMPARE(ui->progressBar->minimum(), 0);
    QCOMPARE(ui->progressBar->maximum(), 100);
    QVERIFY(!ui->progressBar->invertedAppearance());
    QCOMPARE(ui->label->text(), QString());
    QCOMPARE(ui->label_speed->text(), QString());
    // Nothing has run yet, so every state flag is still false.
    QCOMPARE(flags(window), (Flags{false, false, false, false}));
}

void TestDownloaderGui::onlineRun_data()
{
    QTest::addColumn<bool>("testing");
    QTest::addColumn<QString>("image");
    // Each channel has its own folder on the server; the testing image also carries a -testing
    // suffix in its name.
    QTest::newRow("release channel") << false << "/releases/TAVIK_Imager_5.0.0.dmg";
    QTest::newRow("testing channel") << true << "/testing/TAVIK_Imager_5.0.0-testing.dmg";
}

void TestDownloaderGui::onlineRun()
{
    QFETCH(bool, testing);
    QFETCH(QString, image);
    DownloadWorld world;
    QVERIFY(world.ready);
    ServerRoot root(world.serverRoot);
    BoxCatcher boxes;
    downloader_gui window(nullptr, testing);
    window.show();
    // The window is shown first, so its progress updates go to a visible dialog as in the update.
    runShown(window, testing);
    // A good run is ended, not cancelled, completed, and has a valid hash.
    QCOMPARE(flags(window), (Flags{true, false, true, true}));
    // The image is stored in the cache folder under its plain file name, for example
    // TAVIK_Imager_5.0.0.dmg.
    const QString path = world.cacheFolder() + QFileInfo(image).fileName();
    QCOMPARE(window.pub_get_validated_file_paths(), QStringList{path});
    QCOMPARE(readAll(path), readAll(world.releaseFile(image)));
    // The label's last text is the checking message, so the check is the final step after the
    // transfer.
    QCOMPARE(window.form()->label->text(), QString("Checking the downloaded release..."));
    QCOMPARE(window.form()->progressBar->value(), 100);
    const qint64 size = QFileInfo(path).size();
    // The size label ends showing the full amount, the file's size of its own size.
    QCOMPARE(window.form()->label_speed->text(), progress_text::amount(size, size));
    QCOMPARE(boxes.texts, QStringList());
    // The image GET is the last request logged, so it comes after the manifest was fetched.
    QVERIFY(world.accessLog().last().contains("GET " + image));
}

void TestDownloaderGui::cachedCopy_data()
{
    QTest::addColumn<bool>("intact");
    QTest::newRow("right digest: not downloaded again") << true;
    QTest::newRow("wrong digest: removed, the next run downloads it") << false;
}

// A copy is placed in the cache before the run. Its content decides whether the check accepts it
// or removes it.
void TestDownloaderGui::cachedCopy()
{
    QFETCH(bool, intact);
    DownloadWorld world;
    QVERIFY(world.ready);
    ServerRoot root(world.serverRoot);
    const QString image = "/releases/TAVIK_Imager_5.0.0.dmg";
    const QString path = world.cacheFolder() + "TAVIK_Imager_5.0.0.dmg";
    const QByteArray content = readAll(world.releaseFile(image));
    BoxCatcher boxes;
    downloader_gui window(nullptr, false);
    // The copy is written after the window exists but before the run, so the run finds it already
    // in place.
    writeFile(path, intact ? content : "a damaged copy");
    runShown(window);
    QCOMPARE(boxes.texts, intact ? QStringList()
                                 : QStringList{download_failure::operator_message(download_failure::cause::digest_mismatch)});
    // In both rows the image is not requested: a damaged copy is removed and reported, not
    // replaced within the same run.
    QVERIFY(!world.accessLog().join('\n').contains("GET " + image)); // not fetched
    QCOMPARE(window.form()->label->text(), QString("Checking the downloaded release..."));
    // completed and hashValid both follow intact; ended is true in either case.
    QCOMPARE(flags(window), (Flags{true, false, intact, intact}));
    QCOMPARE(QFileInfo::exists(path), intact);
    if (intact)
        return;
    // After the failed check no file path is handed on as validated.
    QCOMPARE(window.pub_get_validated_file_paths(), QStringList());
    // The same window is reused, and its flags now reflect the second run, which downloads the
    // image again.
    runShown(window);
    QCOMPARE(flags(window), (Flags{true, false, true, true}));
    QVERIFY(world.accessLog().last().contains("GET " + image));
    QCOMPARE(readAll(path), content);
}

void TestDownloaderGui::failedRuns_data()
{
    QTest::addColumn<QString>("kind");
    // messages lists every box the run is expected to show, in order; an empty list means no box
    // at all.
    QTest::addColumn<QStringList>("messages");
    const QString notFound = download_failure::operator_message(download_failure::cause::not_found);
    QTest::newRow("image missing on the server") << "404" << QStringList{notFound};
    // %1 is filled with each row's reason for refusing the release list.
    const QString refused = "The download failed: the release could not be verified (the release list is refused: "
                            "%1). Check the internet connection and try again, or use the Offline Update with an "
                            "image you already have.";
    QTest::newRow("manifest without the channel")
        << "nochannel" << QStringList{refused.arg("it names no release for the stable channel")};
    QTest::newRow("manifest not served") << "nomanifest" << QStringList{notFound};
    QTest::newRow("manifest without a signature")
        << "unsigned"
        << QStringList{"The download failed: the release could not be verified (the release server sent no "
                       "signature). Check the internet connection and try again, or use the Offline Update with "
                       "an image you already have."};
    // The NUL row and the CR/LF row expect the same text, since both put a control character in
    // the entry's url.
    const QString control = refused.arg("its entry \"tavik_imager\": its \"url\" holds a control character");
    QTest::newRow("NUL in the image's name") << "nul" << QStringList{control};
    QTest::newRow("control character in the image's name") << "control" << QStringList{control};
    // This row starts with no message; failedRuns appends the folder message, because the folder
    // path is known only at run time.
    QTest::newRow("cache folder of another user") << "nobody" << QStringList();
}

void TestDownloaderGui::failedRuns()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, messages);
    // giveToNobody changes the folder's owner, which only root may do, so the row is skipped for
    // other users.
    if (kind == "nobody" && ::geteuid() != 0)
        QSKIP("making a folder belong to nobody needs root");
    DownloadWorld world;
    QVERIFY(world.ready);
    // Routes are set per row below. With no route at all, as in the nomanifest row, the manifest
    // request ends as not_found.
    HttpTestServer server;
    if (kind == "404")
        serveSigned(server, "/downloads.json", manifest(world.serverRoot, "/releases/gone.dmg", zeroDigest()));
    else if (kind == "nochannel")
        serveSigned(server, "/downloads.json",
                    releaseList("http://x", QJsonObject(), releaseEntry("testing", "/t.dmg", zeroDigest())));
    else if (kind == "unsigned")
        server.routes["/downloads.json"] = Route(200, manifest(world.serverRoot, "/releases/a.dmg", zeroDigest()));
    else if (kind == "nul")
        serveSigned(server, "/downloads.json", manifest(world.serverRoot, QString("/releases/a") + QChar(0) + ".dmg", zeroDigest()));
    else if (kind == "control")
        serveSigned(server, "/downloads.json", manifest(world.serverRoot, "/releases/a\r\n.dmg", zeroDigest()));
    else if (kind == "nobody") {
        // The folder is created before it is handed over, so the run finds it present but owned by
        // someone else.
        QVERIFY(QDir().mkpath(world.cacheFolder()));
        QVERIFY(giveToNobody(world.cacheFolder()));
        // cacheFolder() ends with a separator, as the concatenations with file names show.
        // cleanPath drops it so the text matches the one the window prints.
        const QString folder = QDir::cleanPath(world.cacheFolder());
        // Shown when the manifest is to be fetched; the run then has nothing to fetch.
        messages << "The download folder " + folder + " cannot be used: it belongs to another user. Remove it and try again.";
    }
    // Only the nobody row uses the fixture server; every other row uses the test server set up
    // above.
    ServerRoot root(kind == "nobody" ? world.serverRoot : server.root());
    BoxCatcher boxes;
    downloader_gui window(nullptr, false);
    window.show();
    runShown(window);
    // Every failing row ends the run without cancelling or completing it.
    QCOMPARE(flags(window), (Flags{true, false, false, false}));
    QCOMPARE(boxes.texts, messages);
    QCOMPARE(window.pub_get_validated_file_paths(), QStringList());
    // A missing image leaves no partial .part file behind.
    if (kind == "404")
        QVERIFY(!QFileInfo::exists(world.cacheFolder() + "gone.dmg.part"));
}

void TestDownloaderGui::cancel_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("X button") << "button";
    QTest::newRow("window closed") << "close";
    QTest::newRow("Escape key") << "escape";
}

void TestDownloaderGui::cancel()
{
    QFETCH(QString, how);
    DownloadWorld world;
    HttpTestServer server;
    // 4 MiB sent in chunks of 16384 bytes every 20 ms gives 256 chunks, about 5.1 s, which is long
    // enough to cancel while the body is arriving.
    Route slow(200, randomBytes(4 * 1048576, 9), {{"ETag", "\"s\""}});
    slow.slowChunk = 16384;
    slow.slowIntervalMs = 20;
    server.routes["/slow.dmg"] = slow;
    // The digest and size match the body, so only the cancel can stop this run.
    serveSigned(server, "/downloads.json",
                manifest(server.root(), "/slow.dmg", sha256(slow.body), slow.body.size(), "5.0.0"));
    ServerRoot root(server.root());
    BoxCatcher boxes;
    downloader_gui window(nullptr, false);
    window.show();
    QString rateSeen;
    // Watches from the window's own waits; acts once the rate shows.
    QTimer watch;
    watch.start(20);
    // The window is the context object, so the lambda is disconnected if the window is destroyed
    // first.
    connect(&watch, &QTimer::timeout, &window, [&] {
        // label_rate stays empty until the first rate is known, so waiting for it makes sure the
        // body transfer has begun before cancelling.
        if (window.form()->label_rate->text().isEmpty())
            return;
        watch.stop();
        rateSeen = window.form()->label_rate->text();
        if (how == "button")
            window.form()->pushButton_cancel->click();
        else if (how == "close")
            window.close();
        else
            QTest::keyClick(&window, Qt::Key_Escape);
    });
    // runShown returns only once the cancel has ended the run.
    const DownloadOutcome outcome = runShown(window);
    QVERIFY(outcome.cancelled);
    QVERIFY(window.pub_is_run_ended());
    QVERIFY(window.pub_is_cancelled());
    QVERIFY(!window.pub_is_run_completed());
    // Cancelling in any of the three ways also hides the window.
    QVERIFY(!window.isVisible());
    // The operator's own choice is no error: no box.
    QCOMPARE(boxes.texts, QStringList());
    // Only the manifest, its signature and the freshness store remain. Unlike a cut, a cancelled
    // transfer keeps no .part file.
    QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files),
             (QStringList{"downloads.json", "downloads.json.sig", manifest_freshness::kStoreName}));
    // The rate from the first second; the time left only once settled.
    QVERIFY2(QRegularExpression("^\\d+\\.\\d (KB|MB)/s(\\. About (\\d+ min )?\\d+ s left)?$").match(rateSeen).hasMatch(),
             qPrintable(rateSeen));
    QCOMPARE(window.form()->label->text(), QString("Downloading release 5.0.0..."));
}

void TestDownloaderGui::quietManifest_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("the operator cancels") << true;
    QTest::newRow("the limit ends it") << false;
}

void TestDownloaderGui::quietManifest()
{
    // A release server that stops sending the manifest neither hangs the
    // updater nor leaves the operator without a way out.
    QFETCH(bool, cancelled);
    DownloadWorld world;
    HttpTestServer server;
    Route quiet(200, manifest(server.root(), "/a.dmg", zeroDigest()));
    quiet.stallAfter = 5;
    server.routes["/downloads.json"] = quiet;
    ServerRoot root(server.root());
    BoxCatcher boxes;
    downloader_gui window(nullptr, false);
    window.show();
    QString labelSeen;
    QTimer watch;
    // In the cancel row the click comes as soon as the server has seen a request, and a 60 s stall
    // limit makes sure only the click can end the run. The other row sets 1000 ms, so the limit
    // ends it instead.
    if (cancelled) {
        watch.start(20);
        connect(&watch, &QTimer::timeout, &window, [&] {
            if (server.requests.isEmpty())
                return;
            watch.stop();
            labelSeen = window.form()->label->text();
            window.form()->pushButton_cancel->click();
        });
    }
    QElapsedTimer clock;
    clock.start();
    runShown(window, false, cancelled ? 60000 : 1000);
    // The 30 s bound holds for both rows: neither the quiet server nor the limit can keep the run
    // waiting longer.
    QVERIFY(clock.elapsed() < 30000);
    QCOMPARE(flags(window), (Flags{true, cancelled, false, false}));
    // Only the limit row reports a stall; a cancel shows no box.
    QCOMPARE(boxes.texts, cancelled ? QStringList()
                                    : QStringList{download_failure::operator_message(download_failure::cause::stalled)});
    // The cache stays empty, so a manifest that did not fully arrive is never stored.
    QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files), QStringList());
    if (cancelled)
        QCOMPARE(labelSeen, QString("Fetching the list of releases..."));
}

void TestDownloaderGui::cutDownload_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("connection cut half-way") << "cut";
    QTest::newRow("a drip under the least speed") << "drip";
}

void TestDownloaderGui::cutDownload()
{
    // After a cut the window says what arrived is kept and that trying
    // again continues from there; the next run does.
    QFETCH(QString, kind);
    DownloadWorld world;
    HttpTestServer server;
    // 2 MiB of content: the cut row stops at the first 1 MiB, and the drip row sends one byte
    // every 20 ms.
    const QByteArray content = randomBytes(2 * 1048576, 31);
    Route broken(200, content, {{"ETag", "\"c\""}}, true);
    if (kind == "cut") {
        broken.cutAfter = 1048576;
    } else {
        broken.slowChunk = 1; // a byte every 20 ms: 50 bytes a second
        broken.slowIntervalMs = 20;
    }
    server.routes["/r.dmg"] = broken;
    serveSigned(server, "/downloads.json", manifest(server.root(), "/r.dmg", sha256(content), content.size(), "5.0.0"));
    ServerRoot root(server.root());
    // The floor lowered to a 1 s window: 50 bytes a second stays under 1 KB a second.
    Environment speed("TAVIK_DOWNLOAD_MINIMUM_SPEED", "1024/1000");
    BoxCatcher boxes;
    {
        downloader_gui window(nullptr, false);
        window.show();
        runShown(window);
        QCOMPARE(flags(window), (Flags{true, false, false, false}));
        QCOMPARE(window.form()->label->text(), QString("Downloading release 5.0.0..."));
        QCOMPARE(boxes.texts.size(), 1);
        // The window's failure text is the same text as the one box it showed.
        QCOMPARE(window.pub_failure_text(), boxes.texts.first());
    }
    // What arrived before the failure is kept as the .part file next to the image's name.
    const qint64 kept = QFileInfo(world.cacheFolder() + "r.dmg.part").size();
    QVERIFY(kept > 0);
    // The expected sentence is built with the same byte formatter the message uses, so it matches
    // whatever amount arrived.
    const QString keptLine = "The " + progress_text::bytes(kept) + " that arrived is kept: trying again continues from there.";
    QVERIFY2(boxes.texts.first().contains(keptLine), qPrintable(boxes.texts.first()));
    QVERIFY2(boxes.texts.first().startsWith(kind == "cut" ? "The download failed: the release server stopped sending"
                                                          : "The download failed: the server sent too slowly: "),
             qPrintable(boxes.texts.first()));

    // The route is replaced by an unbroken one with the same content and ETag, so the second run
    // can continue from the kept bytes.
    server.routes["/r.dmg"] = Route(200, content, {{"ETag", "\"c\""}}, true);
    downloader_gui again(nullptr, false);
    runShown(again);
    QCOMPARE(flags(again), (Flags{true, false, true, true}));
    // The resume asks for the rest from the kept offset; with 1048576 bytes kept the header reads
    // "bytes=1048576-".
    QCOMPARE(server.requests.last().headers.value("range"), "bytes=" + QByteArray::number(kept) + "-");
    // The successful resume adds no box to the first one.
    QCOMPARE(boxes.texts.size(), 1);
}

void TestDownloaderGui::failureCause_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("stalled");
    QTest::addColumn<bool>("writeFailed");
    QTest::addColumn<bool>("cutShort");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("tooSlow");
    using C = download_failure::cause;
    // The rows set out how the mapping ranks its inputs. The same cancelled network error becomes
    // disk_full, too_slow or stalled depending on write_failed, too_slow or stalled. A short body
    // with no error counts as stalled, 404 and 410 are not_found, and 403 and 500 are other.
    QTest::newRow("connection refused") << int(QNetworkReply::ConnectionRefusedError) << 0 << false << false << false << int(C::unreachable) << false;
    QTest::newRow("host not found") << int(QNetworkReply::HostNotFoundError) << 0 << false << false << false << int(C::unreachable) << false;
    QTest::newRow("timeout") << int(QNetworkReply::TimeoutError) << 0 << false << false << false << int(C::unreachable) << false;
    QTest::newRow("404") << int(QNetworkReply::ContentNotFoundError) << 404 << false << false << false << int(C::not_found) << false;
    QTest::newRow("410") << int(QNetworkReply::UnknownContentError) << 410 << false << false << false << int(C::not_found) << false;
    QTest::newRow("nothing arrives") << int(QNetworkReply::OperationCanceledError) << 200 << true << false << false << int(C::stalled) << false;
    QTest::newRow("connection closed") << int(QNetworkReply::RemoteHostClosedError) << 200 << false << false << false << int(C::stalled) << false;
    QTest::newRow("shorter than announced") << int(QNetworkReply::NoError) << 200 << false << false << true << int(C::stalled) << false;
    QTest::newRow("write failed") << int(QNetworkReply::OperationCanceledError) << 200 << false << true << false << int(C::disk_full) << false;
    QTest::newRow("server error") << int(QNetworkReply::InternalServerError) << 500 << false << false << false << int(C::other) << false;
    QTest::newRow("under the least speed") << int(QNetworkReply::OperationCanceledError) << 200 << false << false << false << int(C::too_slow) << true;
    QTest::newRow("forbidden") << int(QNetworkReply::ContentAccessDenied) << 403 << false << false << false << int(C::other) << false;
}

void TestDownloaderGui::failureCause()
{
    QFETCH(int, error);
    QFETCH(int, status);
    QFETCH(bool, stalled);
    QFETCH(bool, writeFailed);
    QFETCH(bool, cutShort);
    QFETCH(int, expected);
    QFETCH(bool, tooSlow);
    // Only the fields this test sets are filled in; the mapping reads the cause from them alone.
    download_failure::transfer_end end;
    end.too_slow = tooSlow;
    end.network_error = error;
    end.http_status = status;
    end.stalled = stalled;
    end.write_failed = writeFailed;
    end.cut_short = cutShort;
    // Columns hold plain ints, so the cause is cast to int before comparing.
    QCOMPARE(int(download_failure::cause_of_transfer(end)), expected);
}

void TestDownloaderGui::failureMessage_data()
{
    QTest::addColumn<int>("cause");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("kept");
    using C = download_failure::cause;
    const QString next = "Check the internet connection and try again, or use the Offline Update with an image you already have.";
    // The rows show the mapping from detail to operator text. Cancelled and none give an empty
    // text, and a cache_folder detail is passed through unchanged. A trailing " - Code: N" or "
    // Code: N" is dropped, and a real detail follows "The download failed: " in lower case, ending
    // with a period, while a bare "Download failed" gives the cause's own text.
    QTest::newRow("cancelled: nothing shown") << int(C::cancelled) << "Download cancelled - Code: 1" << "" << qint64(0);
    QTest::newRow("none") << int(C::none) << "" << "" << qint64(0);
    QTest::newRow("unreachable") << int(C::unreachable) << "Download failed Code: 2"
                                 << "The download failed: the release server could not be reached. " + next << qint64(0);
    QTest::newRow("not found") << int(C::not_found) << "Download failed - Code: 1"
                               << "The download failed: the release server does not have the file this update "
                                  "needs (it was not found). Try again later, or use the Offline Update with an "
                                  "image you already have." << qint64(0);
    QTest::newRow("stopped sending") << int(C::stalled) << "The server stopped sending: nothing arrived for 30 seconds - Code: 1"
                                     << "The download failed: the release server stopped sending before the whole "
                                        "image arrived. " + next << qint64(0);
    QTest::newRow("disk full") << int(C::disk_full) << "Not enough free space for the download in /x: it needs 9 bytes, 1 bytes are free - Code: 1"
                               << "The download failed: there is not enough free space on this Mac to keep the "
                                  "image. Free some space and try again, or use the Offline Update with an image "
                                  "you already have." << qint64(0);
    QTest::newRow("digest mismatch") << int(C::digest_mismatch) << ""
                                     << "The downloaded image is damaged: its content is not the content the "
                                        "release server announced, so it has been removed. Try again to download "
                                        "it afresh, or use the Offline Update with an image you already have." << qint64(0);
    QTest::newRow("download folder") << int(C::cache_folder) << "The download folder /x cannot be used. Remove it."
                                     << "The download folder /x cannot be used. Remove it." << qint64(0);
    QTest::newRow("other, with its detail") << int(C::other) << "The release list is larger than 10 bytes and was refused Code: 2"
                                            << "The download failed: the release list is larger than 10 bytes and was refused. " + next << qint64(0);
    // Amounts use decimal units: 1000000000 kept reads "1.0 GB", 65536 reads "65.5 KB" and 500
    // reads "500 bytes". The kept sentence goes before the closing advice.
    QTest::newRow("cut, what arrived kept") << int(C::stalled) << "Download failed - Code: 1"
                                            << "The download failed: the release server stopped sending before the "
                                               "whole image arrived. The 1.0 GB that arrived is kept: trying again "
                                               "continues from there. " + next
                                            << qint64(1000000000);
    QTest::newRow("too slow, what arrived kept")
        << int(C::too_slow)
        << "The server sent too slowly: 20 bytes arrived in 1 s, under the 1.0 KB a second a download needs - Code: 1"
        << "The download failed: the server sent too slowly: 20 bytes arrived in 1 s, under the 1.0 KB a second a "
           "download needs. The 65.5 KB that arrived is kept: trying again continues from there. " + next
        << qint64(65536);
    QTest::newRow("release list too late")
        << int(C::too_slow) << "The release list did not arrive within 2 min Code: 2"
        << "The download failed: the release list did not arrive within 2 min. " + next << qint64(0);
    QTest::newRow("unreachable on resume, what arrived kept")
        << int(C::unreachable) << "Download failed - Code: 1"
        << "The download failed: the release server could not be reached. The 500 bytes that arrived is kept: "
           "trying again continues from there. " + next
        << qint64(500);
    QTest::newRow("compressed answer")
        << int(C::other) << "The server sent the file encoded as \"gzip\", which is refused: the updater takes only the file's own bytes - Code: 1"
        << "The download failed: the server sent the file encoded as \"gzip\", which is refused: the updater "
           "takes only the file's own bytes. " + next << qint64(0);
    QTest::newRow("other, plain failure") << int(C::other) << "Download failed - Code: 1" << "The download failed. " + next << qint64(0);
    QTest::newRow("other, no detail") << int(C::other) << "" << "The download failed. " + next << qint64(0);
}

void TestDownloaderGui::failureMessage()
{
    QFETCH(int, cause);
    QFETCH(QString, detail);
    QFETCH(QString, message);
    QFETCH(qint64, kept);
    // The cause is cast back from the int stored in the row.
    const QString text = download_failure::operator_message(download_failure::cause(cause), detail, kept);
    QCOMPARE(text, message);
    // Plain words: no codes, no jargon.
    QVERIFY(!text.contains("Code:"));
    // Checked on every row, so a detail that carries a code or the word hash would fail here even
    // if a row's text were wrong.
    QVERIFY(!text.contains("hash", Qt::CaseInsensitive));
}

void TestDownloaderGui::sizeLabel_data()
{
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    // Sizes use decimal units: 1073741824 bytes reads 1.1 GB and 2147483648 reads 2.1 GB.
    QTest::newRow("half of a 2 GiB download") << QByteArray("slot_data_downloaded") << qint64(1073741824)
                                              << qint64(2147483648LL) << "1.1 GB of 2.1 GB";
    // A total of -1 means the length is unknown, so only the amount done is shown: 3145733 bytes
    // reads 3.1 MB.
    QTest::newRow("length unknown") << QByteArray("slot_data_downloaded") << qint64(3 * 1048576 + 5) << qint64(-1)
                                    << "3.1 MB";
    // The hashing slot formats its label the same way; 1048575 bytes rounds to 1.0 MB.
    QTest::newRow("hashing") << QByteArray("slot_data_hashed") << qint64(1048575) << qint64(2147483648LL)
                             << "1.0 MB of 2.1 GB";
}

void TestDownloaderGui::sizeLabel()
{
    QFETCH(QByteArray, slot);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    HttpTestServer server;
    ServerRoot root(server.root());
    DownloadWorld world;
    downloader_gui window(nullptr, false);
    // The slot is called by name with two qint64 arguments. invokeMethod returns false, failing
    // the test, if no slot with that exact signature exists.
    QVERIFY(QMetaObject::invokeMethod(&window, slot.constData(), Q_ARG(qint64, done), Q_ARG(qint64, total)));
    QCOMPARE(window.form()->label_speed->text(), text);
}

void TestDownloaderGui::parseJson()
{
    DownloadWorld world;
    QVERIFY(world.ready);
    const QString path = world.releaseFile("/downloads.json");
    const QByteArray list = readAll(path);
    const QByteArray image = readAll(world.releaseFile("/releases/TAVIK_Imager_5.0.0.dmg"));
    // from_manifest joins the entry's fields with "===>>"; the stable item ends with the file
    // name, the SHA-256 of the image and its size in bytes.
    QVERIFY(download_item::from_manifest(list, false, "tavik_imager")
                .endsWith("===>>TAVIK_Imager_5.0.0.dmg===>>" + sha256(image) + "===>>" + QString::number(image.size())));
    // The testing channel uses its own key and gives the /testing url.
    QVERIFY(download_item::from_manifest(list, true, "tavik_imager-dev")
                .contains("/testing/TAVIK_Imager_5.0.0-testing.dmg===>>"));
    // Empty input gives an empty string rather than a partial item.
    QCOMPARE(download_item::from_manifest(QByteArray(), false, "tavik_imager"), QString());
}

QTEST_MAIN(TestDownloaderGui)
#include "tst_downloader_gui.moc"
