#include "core/base/window_titles.h"
#include "core/download/download_failure.h"
#include "core/download/manifest_freshness.h"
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
    explicit ServerRoot(const QString &root) { qputenv("TAVIK_RELEASE_SERVER_ROOT", root.toUtf8()); }
    ~ServerRoot() { qunsetenv("TAVIK_RELEASE_SERVER_ROOT"); }
};

QByteArray manifest(const QString &base, const QString &url, const QString &digest, qint64 size = 1)
{
    return releaseList(base, releaseEntry("stable", url, digest, size));
}

struct Flags
{
    bool ended, cancelled, completed, hashValid;
    bool operator==(const Flags &o) const
    {
        return ended == o.ended && cancelled == o.cancelled && completed == o.completed && hashValid == o.hashValid;
    }
};

Flags flags(downloader_gui &window)
{
    return {window.pub_is_run_ended(), window.pub_is_cancelled(), window.pub_is_run_completed(),
            window.pub_is_hash_valid()};
}

char *toString(const Flags &f)
{
    return qstrdup(QStringLiteral("ended %1 cancelled %2 completed %3 hash valid %4")
                       .arg(f.ended).arg(f.cancelled).arg(f.completed).arg(f.hashValid).toUtf8().constData());
}

} // namespace

class TestDownloaderGui : public QObject
{
    Q_OBJECT

private slots:
    void form()
    {
        DownloadWorld world;
        QVERIFY(world.ready);
        ServerRoot root(world.serverRoot);
        downloader_gui window(nullptr, false);
        Ui::downloader_gui *ui = window.form();
        QCOMPARE(window.objectName(), QString("downloader_gui"));
        QCOMPARE(window.windowTitle(), window_titles::title(window_titles::kDownloading));
        QCOMPARE(window.windowModality(), Qt::ApplicationModal);
        QVERIFY(window.isModal());
        // A title bar with a close button only (Qt adds the system menu hint itself).
        const Qt::WindowFlags shown = window.windowFlags();
        QVERIFY(shown.testFlag(Qt::CustomizeWindowHint) && shown.testFlag(Qt::WindowTitleHint)
                && shown.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!shown.testFlag(Qt::WindowMinimizeButtonHint) && !shown.testFlag(Qt::WindowMaximizeButtonHint)
                && !shown.testFlag(Qt::WindowContextHelpButtonHint));
        QCOMPARE(ui->verticalLayout->spacing(), 4);
        QCOMPARE(ui->verticalLayout->contentsMargins(), QMargins(4, 4, 4, 4));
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
        QCOMPARE(flags(window), (Flags{false, false, false, false}));
    }

    void onlineRun_data()
    {
        QTest::addColumn<bool>("testing");
        QTest::addColumn<QString>("image");
        QTest::newRow("release channel") << false << "/releases/TAVIK_Imager_5.0.0.dmg";
        QTest::newRow("testing channel") << true << "/testing/TAVIK_Imager_5.0.0-testing.dmg";
    }

    void onlineRun()
    {
        QFETCH(bool, testing);
        QFETCH(QString, image);
        DownloadWorld world;
        QVERIFY(world.ready);
        ServerRoot root(world.serverRoot);
        BoxCatcher boxes;
        downloader_gui window(nullptr, testing);
        window.show();
        window.pub_start_download();
        QCOMPARE(flags(window), (Flags{true, false, true, true}));
        const QString path = world.cacheFolder() + QFileInfo(image).fileName();
        QCOMPARE(window.pub_get_validated_file_paths(), QStringList{path});
        QCOMPARE(readAll(path), readAll(world.releaseFile(image)));
        QCOMPARE(window.form()->label->text(), QString("Hashing file 1 of 1 ..."));
        QCOMPARE(window.form()->progressBar->value(), 100);
        QCOMPARE(window.form()->label_speed->text(), QString("0MB of 0MB"));
        QCOMPARE(boxes.texts, QStringList());
        QVERIFY(world.accessLog().last().contains("GET " + image));
    }

    void cachedCopy_data()
    {
        QTest::addColumn<bool>("intact");
        QTest::newRow("right digest: not downloaded again") << true;
        QTest::newRow("wrong digest: removed, the next run downloads it") << false;
    }

    void cachedCopy()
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
        writeFile(path, intact ? content : "a damaged copy");
        window.pub_start_download();
        QCOMPARE(boxes.texts, intact ? QStringList()
                                     : QStringList{download_failure::operator_message(download_failure::cause::digest_mismatch)});
        QVERIFY(!world.accessLog().join('\n').contains("GET " + image)); // not fetched
        QCOMPARE(window.form()->label->text(), QString("Hashing file 1 of 1 ..."));
        QCOMPARE(flags(window), (Flags{true, false, true, intact}));
        QCOMPARE(QFileInfo::exists(path), intact);
        if (intact)
            return;
        QCOMPARE(window.pub_get_validated_file_paths(), QStringList());
        window.pub_start_download();
        QCOMPARE(flags(window), (Flags{true, false, true, true}));
        QVERIFY(world.accessLog().last().contains("GET " + image));
        QCOMPARE(readAll(path), content);
    }

    void failedRuns_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("messages");
        const QString notFound = download_failure::operator_message(download_failure::cause::not_found);
        QTest::newRow("image missing on the server") << "404" << QStringList{notFound};
        const QString refused = "The download failed: The release could not be verified (the release list is refused: "
                                "%1). Check the internet connection and try again, or use the Offline Update with an "
                                "image you already have.";
        QTest::newRow("manifest without the channel")
            << "nochannel" << QStringList{refused.arg("it names no release for the stable channel")};
        QTest::newRow("manifest not served") << "nomanifest" << QStringList{notFound};
        QTest::newRow("manifest without a signature")
            << "unsigned"
            << QStringList{"The download failed: The release could not be verified (the release server sent no "
                           "signature). Check the internet connection and try again, or use the Offline Update with "
                           "an image you already have."};
        const QString control = refused.arg("its entry \"tavik_imager\": its \"url\" holds a control character");
        QTest::newRow("NUL in the image's name") << "nul" << QStringList{control};
        QTest::newRow("control character in the image's name") << "control" << QStringList{control};
        QTest::newRow("cache folder of another user") << "nobody" << QStringList();
    }

    void failedRuns()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, messages);
        if (kind == "nobody" && ::geteuid() != 0)
            QSKIP("making a folder belong to nobody needs root");
        DownloadWorld world;
        QVERIFY(world.ready);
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
            QVERIFY(QDir().mkpath(world.cacheFolder()));
            QVERIFY(giveToNobody(world.cacheFolder()));
            const QString folder = QDir::cleanPath(world.cacheFolder());
            // Shown when the manifest is to be fetched; the run then has nothing to fetch.
            messages << "The download folder " + folder + " cannot be used: it belongs to another user. Remove it and try again.";
        }
        ServerRoot root(kind == "nobody" ? world.serverRoot : server.root());
        BoxCatcher boxes;
        downloader_gui window(nullptr, false);
        window.show();
        window.pub_start_download();
        QCOMPARE(flags(window), (Flags{true, false, false, false}));
        QCOMPARE(boxes.texts, messages);
        QCOMPARE(window.pub_get_validated_file_paths(), QStringList());
        if (kind == "404")
            QVERIFY(!QFileInfo::exists(world.cacheFolder() + "gone.dmg.part"));
    }

    void cancel_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("X button") << "button";
        QTest::newRow("window closed") << "close";
        QTest::newRow("Escape key") << "escape";
    }

    void cancel()
    {
        QFETCH(QString, how);
        DownloadWorld world;
        HttpTestServer server;
        Route slow(200, randomBytes(4 * 1048576, 9), {{"ETag", "\"s\""}});
        slow.slowChunk = 16384;
        slow.slowIntervalMs = 20;
        server.routes["/slow.dmg"] = slow;
        serveSigned(server, "/downloads.json", manifest(server.root(), "/slow.dmg", sha256(slow.body), slow.body.size()));
        ServerRoot root(server.root());
        BoxCatcher boxes;
        downloader_gui window(nullptr, false);
        window.show();
        QString rateSeen;
        // Watches from the window's own waits; acts once the rate shows.
        QTimer watch;
        watch.start(20);
        connect(&watch, &QTimer::timeout, &window, [&] {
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
        window.pub_start_download();
        QVERIFY(window.pub_is_run_ended());
        QVERIFY(window.pub_is_cancelled());
        QVERIFY(!window.pub_is_run_completed());
        QVERIFY(!window.isVisible());
        // The operator's own choice is no error: no box.
        QCOMPARE(boxes.texts, QStringList());
        QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files),
                 (QStringList{"downloads.json", "downloads.json.sig", manifest_freshness::kStoreName}));
        QVERIFY2(QRegularExpression("^\\d+ KB/s, (\\d+ min )?\\d+ s left$").match(rateSeen).hasMatch(),
                 qPrintable(rateSeen));
        QCOMPARE(window.form()->label->text(), QString("Downloading file 1 of 1 ..."));
    }

    void quietManifest_data()
    {
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("the operator cancels") << true;
        QTest::newRow("the limit ends it") << false;
    }

    void quietManifest()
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
        window.pub_set_stall_limit_ms(cancelled ? 60000 : 1000);
        window.show();
        QString labelSeen;
        QTimer watch;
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
        window.pub_start_download();
        QVERIFY(clock.elapsed() < 30000);
        QCOMPARE(flags(window), (Flags{true, cancelled, false, false}));
        QCOMPARE(boxes.texts, cancelled ? QStringList()
                                        : QStringList{download_failure::operator_message(download_failure::cause::stalled)});
        QCOMPARE(QDir(world.cacheFolder()).entryList(QDir::Files), QStringList());
        if (cancelled)
            QCOMPARE(labelSeen, QString("Fetching the list of releases ..."));
    }

    void failureCause_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<bool>("writeFailed");
        QTest::addColumn<bool>("cutShort");
        QTest::addColumn<int>("expected");
        using C = download_failure::cause;
        QTest::newRow("connection refused") << int(QNetworkReply::ConnectionRefusedError) << 0 << false << false << false << int(C::unreachable);
        QTest::newRow("host not found") << int(QNetworkReply::HostNotFoundError) << 0 << false << false << false << int(C::unreachable);
        QTest::newRow("timeout") << int(QNetworkReply::TimeoutError) << 0 << false << false << false << int(C::unreachable);
        QTest::newRow("404") << int(QNetworkReply::ContentNotFoundError) << 404 << false << false << false << int(C::not_found);
        QTest::newRow("410") << int(QNetworkReply::UnknownContentError) << 410 << false << false << false << int(C::not_found);
        QTest::newRow("nothing arrives") << int(QNetworkReply::OperationCanceledError) << 200 << true << false << false << int(C::stalled);
        QTest::newRow("connection closed") << int(QNetworkReply::RemoteHostClosedError) << 200 << false << false << false << int(C::stalled);
        QTest::newRow("shorter than announced") << int(QNetworkReply::NoError) << 200 << false << false << true << int(C::stalled);
        QTest::newRow("write failed") << int(QNetworkReply::OperationCanceledError) << 200 << false << true << false << int(C::disk_full);
        QTest::newRow("server error") << int(QNetworkReply::InternalServerError) << 500 << false << false << false << int(C::other);
        QTest::newRow("forbidden") << int(QNetworkReply::ContentAccessDenied) << 403 << false << false << false << int(C::other);
    }

    void failureCause()
    {
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(bool, stalled);
        QFETCH(bool, writeFailed);
        QFETCH(bool, cutShort);
        QFETCH(int, expected);
        download_failure::transfer_end end;
        end.network_error = error;
        end.http_status = status;
        end.stalled = stalled;
        end.write_failed = writeFailed;
        end.cut_short = cutShort;
        QCOMPARE(int(download_failure::cause_of_transfer(end)), expected);
    }

    void failureMessage_data()
    {
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("message");
        using C = download_failure::cause;
        const QString next = "Check the internet connection and try again, or use the Offline Update with an image you already have.";
        QTest::newRow("cancelled: nothing shown") << int(C::cancelled) << "Download cancelled - Code: 1" << "";
        QTest::newRow("none") << int(C::none) << "" << "";
        QTest::newRow("unreachable") << int(C::unreachable) << "Download failed Code: 2"
                                     << "The download failed: the release server could not be reached. " + next;
        QTest::newRow("not found") << int(C::not_found) << "Download failed - Code: 1"
                                   << "The download failed: the release server does not have the file this update "
                                      "needs (it was not found). Try again later, or use the Offline Update with an "
                                      "image you already have.";
        QTest::newRow("stopped sending") << int(C::stalled) << "The server stopped sending: nothing arrived for 30 seconds - Code: 1"
                                         << "The download failed: the release server stopped sending before the whole "
                                            "image arrived. " + next;
        QTest::newRow("disk full") << int(C::disk_full) << "Not enough free space for the download in /x: it needs 9 bytes, 1 bytes are free - Code: 1"
                                   << "The download failed: there is not enough free space on this Mac to keep the "
                                      "image. Free some space and try again, or use the Offline Update with an image "
                                      "you already have.";
        QTest::newRow("digest mismatch") << int(C::digest_mismatch) << ""
                                         << "The downloaded image is damaged: its content is not the content the "
                                            "release server announced, so it has been removed. Try again to download "
                                            "it afresh, or use the Offline Update with an image you already have.";
        QTest::newRow("download folder") << int(C::cache_folder) << "The download folder /x cannot be used. Remove it."
                                         << "The download folder /x cannot be used. Remove it.";
        QTest::newRow("other, with its detail") << int(C::other) << "The release list is larger than 10 bytes and was refused Code: 2"
                                                << "The download failed: The release list is larger than 10 bytes and was refused. " + next;
        QTest::newRow("other, plain failure") << int(C::other) << "Download failed - Code: 1" << "The download failed. " + next;
        QTest::newRow("other, no detail") << int(C::other) << "" << "The download failed. " + next;
    }

    void failureMessage()
    {
        QFETCH(int, cause);
        QFETCH(QString, detail);
        QFETCH(QString, message);
        const QString text = download_failure::operator_message(download_failure::cause(cause), detail);
        QCOMPARE(text, message);
        // Plain words: no codes, no jargon.
        QVERIFY(!text.contains("Code:"));
        QVERIFY(!text.contains("hash", Qt::CaseInsensitive));
    }

    void sizeLabel_data()
    {
        QTest::addColumn<QByteArray>("slot");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("half of a 2 GiB download") << QByteArray("slot_data_downloaded") << qint64(1073741824)
                                                  << qint64(2147483648LL) << "1024MB of 2048MB";
        QTest::newRow("length unknown") << QByteArray("slot_data_downloaded") << qint64(3 * 1048576 + 5) << qint64(-1)
                                        << "3MB of 0MB";
        QTest::newRow("hashing") << QByteArray("slot_data_hashed") << qint64(1048575) << qint64(2147483648LL)
                                 << "0MB of 2048MB";
    }

    void sizeLabel()
    {
        QFETCH(QByteArray, slot);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        HttpTestServer server;
        ServerRoot root(server.root());
        DownloadWorld world;
        downloader_gui window(nullptr, false);
        QVERIFY(QMetaObject::invokeMethod(&window, slot.constData(), Q_ARG(qint64, done), Q_ARG(qint64, total)));
        QCOMPARE(window.form()->label_speed->text(), text);
    }

    void parseJson()
    {
        DownloadWorld world;
        QVERIFY(world.ready);
        ServerRoot root(world.serverRoot);
        downloader_gui release(nullptr, false);
        downloader_gui testing(nullptr, true);
        const QString path = world.releaseFile("/downloads.json");
        const QByteArray image = readAll(world.releaseFile("/releases/TAVIK_Imager_5.0.0.dmg"));
        QVERIFY(release.parse_json(path, "tavik_imager").endsWith("===>>TAVIK_Imager_5.0.0.dmg===>>" + sha256(image)
                                                                   + "===>>" + QString::number(image.size())));
        QVERIFY(testing.parse_json(path, "tavik_imager-dev").contains("/testing/TAVIK_Imager_5.0.0-testing.dmg===>>"));
        QCOMPARE(release.parse_json(world.base + "/no such file.json", "tavik_imager"), QString());
    }
};

QTEST_MAIN(TestDownloaderGui)
#include "tst_downloader_gui.moc"
