#include "gui/commanddialog.h"
#include "core/install/installer_progress.h"
#include "core/image/release_versions.h"
#include "core/install/installer_run.h"
#include "gui/tavikimagerupdater.h"
#include "core/base/tavik_log.h"
#include "core/base/window_titles.h"

#include "message_catcher.h"
#include "testsupport.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

using testsupport::writeFile;

namespace {

// What the command window showed when its result message came up.
struct WindowLook
{
    QString title;
    QString caption;
    QString transcript;
    int barMaximum = -1;
    int barValue = -1;
    bool visible = false;
    int scrollMaximum = -1;
    int scrollValue = -1;
    QString barText;  // what the bar says
    QString besideBar; // the line beside it
    QString notice;
};

WindowLook lookAtWindow(CommandDialog *window)
{
    WindowLook look;
    look.title = window->windowTitle();
    look.caption = window->captionLabel()->text();
    look.transcript = window->outputView()->toPlainText();
    look.barMaximum = window->progressBar()->maximum();
    look.barValue = window->progressBar()->value();
    look.visible = window->isVisible();
    look.scrollMaximum = window->outputView()->verticalScrollBar()->maximum();
    look.scrollValue = window->outputView()->verticalScrollBar()->value();
    look.barText = window->progressBar()->text();
    look.besideBar = window->elapsedLabel()->text();
    look.notice = window->noticeLabel()->isHidden() ? QString() : window->noticeLabel()->text();
    return look;
}

// Takes a look at each installer window of the owner as it closes at the
// end of its run (it closes by itself: no message of its own is shown).
class EndWatcher : public QObject
{
public:
    explicit EndWatcher(QWidget *owner) { owner->installEventFilter(this); }
    WindowLook look;
    int ended = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::ChildPolished) {
            auto *window = qobject_cast<CommandDialog *>(static_cast<QChildEvent *>(event)->child());
            if (window && !watched.contains(window)) {
                watched << window;
                connect(window, &QDialog::finished, this, [this, window] {
                    ++ended;
                    look = lookAtWindow(window);
                });
            }
        }
        return false;
    }

private:
    QList<QObject *> watched;
};

// Runs the script launcher100.sh in folder under shell as the update runs an
// installer, shown in the updater's window; check is the last check before
// the start (yes unless given).
installer::Result runShown(TavikImagerUpdater &updater, const QString &folder,
                           const QString &shell = QStringLiteral("/bin/sh"),
                           const installer::LastCheck &check = [](QString *) { return true; })
{
    return updater.engine().runInstaller(
        installer::scriptJob(shell, folder, QStringLiteral("launcher100.sh"), QStringLiteral("disk4")), check);
}

} // namespace

class TestInstaller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runScript_data();
    void runScript();
    void cannotRun_data();
    void cannotRun();
    void cannotBeClosedWhileRunning();
    void transcriptFollowsOutput();
    void splitCharacterIsKeptWhole();
    void barFollowsTheSteps();
    void windowForm();
    void sampleReleaseOnSimulatedMac();
    void controllerRunsOnTheConfirmedDriveOnly_data();
    void controllerRunsOnTheConfirmedDriveOnly();

private:
    static QByteArray readLog()
    {
        QFile log(tavik_log::log_file_path());
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    QTemporaryDir home;
};

void TestInstaller::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    tavik_log::prepare_log_file_path();
}

// A script in a folder of its own runs as the installer; the window shows
// no message of its own at the end (the data is not back yet): its bar and
// the line beside it say the same, and a line says what comes next.
void TestInstaller::runScript_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<QString>("barText");
    QTest::addColumn<int>("barMaximum");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("both channels, exit 0")
        << QByteArray("echo \"to standard output from $(pwd) for $1\"\n"
                      "echo 'to standard error' >&2\n"
                      "exit 0\n")
        << true << "Done" << 100 << 100
        << QStringList{"to standard output from @DIR@ for disk4", "to standard error"};
    QTest::newRow("exit 143")
        << QByteArray("echo restoring\nexit 143\n") << false << "Failed" << 100 << 25 << QStringList{"restoring"};
    QTest::newRow("exit 252 at a step")
        << QByteArray("echo 'Restoring: step 2 of 5'\nexit 252\n") << false << "Failed at step 2 of 5" << 5 << 1
        << QStringList{"step 2 of 5"};
    QTest::newRow("killed by a signal")
        << QByteArray("echo 'about to be killed'\nkill -KILL $$\n") << false << "Failed" << 100 << 25
        << QStringList{"about to be killed"};
    QTest::newRow("output cut at the first NUL byte")
        << QByteArray("printf 'before\\000after\\000again\\n'\n") << true << "Done" << 100 << 100
        << QStringList{"before"};
    QTest::newRow("NUL byte first")
        << QByteArray("printf '\\000after\\n'\nsleep 0.2\necho shown\n") << true << "Done" << 100 << 100
        << QStringList{"shown"};
}

void TestInstaller::runScript()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, succeeded);
    QFETCH(QString, barText);
    QFETCH(int, barMaximum);
    QFETCH(int, bar);
    QFETCH(QStringList, shown);

    QTemporaryDir image;
    writeFile(image.filePath(QStringLiteral("launcher100.sh")), script);
    MessageCatcher catcher;
    TavikImagerUpdater updater;
    EndWatcher end(&updater);
    const WindowLook &look = end.look;
    const installer::Result result = runShown(updater, image.path());

    QVERIFY2(catcher.texts.isEmpty(), qPrintable(catcher.texts.join('\n')));
    QCOMPARE(end.ended, 1);
    QCOMPARE(look.title, QString::fromUtf8("TAVIK Imager Updater \u2013 Installing Update"));
    QCOMPARE(look.caption, installer::caption());
    QVERIFY(look.caption.contains(QLatin1String("Do not unplug the drive")));
    QCOMPARE(look.notice, installer::endedLine(succeeded));
    for (QString line : shown)
        QVERIFY2(look.transcript.contains(line.replace(QLatin1String("@DIR@"), image.path())),
                 qPrintable(look.transcript));
    QVERIFY(!look.transcript.contains(QLatin1String("after")));
    QVERIFY(!look.transcript.contains(QLatin1String("again")));
    QCOMPARE(look.barMaximum, barMaximum);
    QCOMPARE(look.barValue, bar);
    QCOMPARE(look.barText, barText);
    QVERIFY2(look.besideBar.startsWith(barText + QString::fromUtf8("  \u00b7  Time elapsed: ")),
             qPrintable(look.besideBar));
    QCOMPARE(result.succeeded(), succeeded);
    // The window is gone once the run has ended.
    QVERIFY(updater.findChildren<CommandDialog *>().isEmpty());
}

// The missing script is reported by the shell and ends in 127; a shell
// that cannot be started is explained and the window does not hang. The
// Mac's /bin/sh is bash, which ends in 127 for a missing script (this
// host's dash says 2), so bash plays it here.
void TestInstaller::cannotRun_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("message");
    QTest::newRow("script missing")
        << "/bin/bash" << "launcher100.sh";
    QTest::newRow("shell missing") << "/nonexistent/sh" << "Could not start /nonexistent/sh: ";
}

void TestInstaller::cannotRun()
{
    QFETCH(QString, shell);
    QFETCH(QString, message);
    QTemporaryDir image;
    MessageCatcher catcher;
    TavikImagerUpdater updater;
    EndWatcher end(&updater);
    const WindowLook &look = end.look;
    const installer::Result result = runShown(updater, image.path(), shell);

    // Told by the update's last message alone; the window's transcript keeps the words.
    QVERIFY(catcher.texts.isEmpty());
    QCOMPARE(end.ended, 1);
    QVERIFY2(look.transcript.contains(message), qPrintable(look.transcript));
    QCOMPARE(look.barText, QStringLiteral("Failed"));
    if (shell == QLatin1String("/bin/bash")) {
        QVERIFY2(look.transcript.contains(QLatin1String("launcher100.sh")), qPrintable(look.transcript));
        QCOMPARE(look.barValue, 25);
        QCOMPARE(result.message, installer::outcomeText(127, false));
    } else {
        // The window says why, in words the operator can pass on.
        QVERIFY(look.transcript.contains(QLatin1String("No such file or directory")));
        QCOMPARE(look.barValue, 0);
        QVERIFY(!result.ending.ended);
        QCOMPARE(result.message, QStringLiteral("The installer could not be started."));
    }
    QVERIFY(updater.findChildren<CommandDialog *>().isEmpty());
}

// Neither Escape nor a close request ends the window while the script runs.
void TestInstaller::cannotBeClosedWhileRunning()
{
    QTemporaryDir image;
    writeFile(image.filePath(QStringLiteral("launcher100.sh")),
              "echo started\nwhile [ ! -e release ]; do sleep 0.05; done\necho finished\n");
    bool tried = false;
    bool stayedOpen = false;
    bool noticeShown = false;
    QString notice;
    QTimer attacker;
    connect(&attacker, &QTimer::timeout, [&] {
        auto *window = qobject_cast<CommandDialog *>(QApplication::activeModalWidget());
        if (tried || !window || !window->outputView()->toPlainText().contains(QLatin1String("started")))
            return;
        tried = true;
        QTest::keyClick(window, Qt::Key_Escape);
        QTest::keyClick(window->outputView(), Qt::Key_Escape);
        window->close();
        window->reject();
        stayedOpen = window->isVisible() && window->isRunning();
        // It says why, in the window itself, without a box to dismiss.
        noticeShown = window->noticeLabel()->isVisible();
        notice = window->noticeLabel()->text();
        writeFile(image.filePath(QStringLiteral("release")));
    });
    attacker.start(20);
    MessageCatcher catcher;
    TavikImagerUpdater updater;
    EndWatcher end(&updater);
    const WindowLook &look = end.look;
    runShown(updater, image.path());
    QVERIFY(tried);
    QVERIFY(stayedOpen);
    QVERIFY(noticeShown);
    QCOMPARE(notice, CommandDialog::closeRefusalText());
    QVERIFY(notice.contains(QLatin1String("cannot be closed")));
    QVERIFY(readLog().contains("The operator tried to close the installer window while it ran"));
    QVERIFY(catcher.texts.isEmpty());
    QVERIFY(look.transcript.contains(QLatin1String("finished")));
}

// A long transcript stays scrolled to its newest line.
void TestInstaller::transcriptFollowsOutput()
{
    QTemporaryDir image;
    writeFile(image.filePath(QStringLiteral("launcher100.sh")),
              "i=0\nwhile [ $i -lt 40 ]; do echo \"step $i\"; i=$((i+1)); sleep 0.01; done\n");
    MessageCatcher catcher;
    TavikImagerUpdater updater;
    EndWatcher end(&updater);
    const WindowLook &look = end.look;
    runShown(updater, image.path());
    QVERIFY(look.transcript.contains(QLatin1String("step 39")));
    QVERIFY(look.scrollMaximum > 0);
    QCOMPARE(look.scrollValue, look.scrollMaximum);
}

// A character whose bytes arrive in two reads is shown whole.
void TestInstaller::splitCharacterIsKeptWhole()
{
    QTemporaryDir image;
    writeFile(image.filePath(QStringLiteral("launcher100.sh")),
              "printf '\\303'\nsleep 0.3\nprintf '\\251t\\303\\251\\n'\n");
    MessageCatcher catcher;
    TavikImagerUpdater updater;
    EndWatcher end(&updater);
    const WindowLook &look = end.look;
    runShown(updater, image.path());
    QCOMPARE(look.transcript, QString::fromUtf8("\xc3\xa9t\xc3\xa9\n"));
}

// The bar counts the installer's steps as it reports them, and the time
// elapsed shows beside it.
void TestInstaller::barFollowsTheSteps()
{
    QTemporaryDir image;
    writeFile(image.filePath(QStringLiteral("launcher100.sh")),
              "echo starting\nwhile [ ! -e go ]; do sleep 0.05; done\necho 'Restoring: step 3 of 4'\n"
              "while [ ! -e release ]; do sleep 0.05; done\necho done\n");
    struct Look
    {
        int minimum = -1, maximum = -1, value = -1;
        QString text, status;
    };
    Look before, during;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, [&] {
        auto *window = qobject_cast<CommandDialog *>(QApplication::activeModalWidget());
        if (!window)
            return;
        const QString transcript = window->outputView()->toPlainText();
        QProgressBar *bar = window->progressBar();
        if (transcript.contains(QLatin1String("starting")) && before.maximum < 0) {
            before = {bar->minimum(), bar->maximum(), bar->value(), bar->text(), window->elapsedLabel()->text()};
            writeFile(image.filePath(QStringLiteral("go")));
        } else if (transcript.contains(QLatin1String("step 3 of 4")) && during.maximum < 0) {
            during = {bar->minimum(), bar->maximum(), bar->value(), bar->text(), window->elapsedLabel()->text()};
            writeFile(image.filePath(QStringLiteral("release")));
        }
    });
    watcher.start(20);
    MessageCatcher catcher;
    TavikImagerUpdater updater;
    EndWatcher end(&updater);
    const WindowLook &look = end.look;
    runShown(updater, image.path());
    // Busy until the installer says how far it is.
    QCOMPARE(before.maximum, 0);
    QCOMPARE(before.status, QStringLiteral("Time elapsed: 0 s"));
    QCOMPARE(during.minimum, 0);
    QCOMPARE(during.maximum, 4);
    QCOMPARE(during.value, 2);
    QCOMPARE(during.text, QStringLiteral("Step 3 of 4"));
    QVERIFY2(during.status.startsWith(QString::fromUtf8("Step 3 of 4  \u00b7  Time elapsed: ")),
             qPrintable(during.status));
    // Finished: the bar's final state, said on it and beside it alike.
    QCOMPARE(look.barMaximum, 100);
    QCOMPARE(look.barValue, 100);
    QCOMPARE(look.barText, QStringLiteral("Done"));
    QVERIFY2(look.besideBar.startsWith(QString::fromUtf8("Done  \u00b7  Time elapsed: ")), qPrintable(look.besideBar));
    QVERIFY(catcher.texts.isEmpty());
}

// The window as built for the installer: no close button, a busy bar, a
// read-only transcript without wrapping.
void TestInstaller::windowForm()
{
    CommandDialog window(nullptr, QSize(475, 400), 0.9);
    QCOMPARE(window.size(), QSize(475, 400));
    QVERIFY(!(window.windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(window.windowFlags() & Qt::CustomizeWindowHint);
    QVERIFY(window.isSizeGripEnabled());
    QVERIFY(window.outputView()->isReadOnly());
    QCOMPARE(window.outputView()->lineWrapMode(), QTextEdit::NoWrap);
    QCOMPARE(window.progressBar()->minimum(), 0);
    QCOMPARE(window.progressBar()->maximum(), 0);
    QCOMPARE(window.outputView()->document()->begin().blockFormat().lineHeight(), 90.0);
    QCOMPARE(window.outputView()->document()->begin().blockFormat().lineHeightType(),
             int(QTextBlockFormat::ProportionalHeight));
    // Not started: Escape closes it like any dialog.
    window.show();
    window.reject();
    QVERIFY(!window.isVisible());
}

// The sample release, mounted from the simulated Mac, installs onto its drive.
void TestInstaller::sampleReleaseOnSimulatedMac()
{
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    const QString release = mac.scratch() + QStringLiteral("/release");
    const testsupport::ToolRun built = testsupport::runTool(
        testsupport::macsimPath(),
        {QStringLiteral("release"), release, QStringLiteral("--version"), QStringLiteral("6.1.0"),
         QStringLiteral("--steps"), QStringLiteral("1")});
    QVERIFY2(built.exitCode == 0, built.err.constData());

    TavikImagerUpdater updater;
    const QString node = updater.getWholeDiskNodeOfFieldDrive();
    QCOMPARE(node, QStringLiteral("/dev/disk4"));
    const QString mountPoint = updater.mountDmgImage(release + QStringLiteral("/releases/TAVIK_Imager_6.1.0.dmg"));
    MessageCatcher catcher;
    EndWatcher end(&updater);
    const WindowLook &look = end.look;
    QVERIFY(ImageSource::checkSourceImage(mountPoint).accepted);
    // The controller's installer runs on the drive the operator confirmed only.
    updater.engine().confirmDrive(updater.engine().drives().queries().fieldDrive.drive);
    updater.doImageRestore(mountPoint, QStringLiteral("launcher100.sh"), node.mid(5));
    QVERIFY(catcher.texts.isEmpty());
    // The release is read back from the drive the installer rewrote.
    QCOMPARE(release_versions::releaseOnDrive(updater.getMountPathOfTavikVoq()), QStringLiteral("6.1.0"));
    QVERIFY2(look.transcript.contains(QLatin1String("Image-Restore 6.1.0: destination /dev/disk4")),
             qPrintable(look.transcript));
    QVERIFY2(look.transcript.contains(QLatin1String("Image-Restore: done")), qPrintable(look.transcript));
}

// The controller's installer fails closed: with no drive confirmed, or
// another disk named than the confirmed drive has, nothing runs.
void TestInstaller::controllerRunsOnTheConfirmedDriveOnly_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no drive confirmed") << false << "disk4" << "No drive was confirmed";
    QTest::newRow("another disk named") << true << "disk5" << "is now disk4, not disk5";
}

void TestInstaller::controllerRunsOnTheConfirmedDriveOnly()
{
    QFETCH(bool, confirmed);
    QFETCH(QString, disk);
    QFETCH(QString, reason);
    testsupport::SimulatedMac mac(QStringLiteral("hfs-drive"));
    QVERIFY(mac.ready);
    QTemporaryDir image;
    writeFile(image.filePath(QStringLiteral("launcher100.sh")), "touch ran\n");
    MessageCatcher catcher;
    TavikImagerUpdater updater;
    const drive_gate::Verdict found = updater.engine().drives().look();
    QVERIFY(found.isDrive());
    if (confirmed)
        updater.engine().confirmDrive(found.drive);
    testsupport::MessageCapture log;
    updater.doImageRestore(image.path(), QStringLiteral("launcher100.sh"), disk);
    QVERIFY(!QFileInfo::exists(image.filePath(QStringLiteral("ran"))));
    const QStringList refused = log.containing("Installer not started: ");
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused.first().contains(reason), qPrintable(refused.first()));
    QVERIFY(updater.findChildren<CommandDialog *>().isEmpty());
}

QTEST_MAIN(TestInstaller)
#include "tst_installer.moc"
