/*
 * Checks how the updater starts and ends: window titles read from a bundle's Info.plist, the
 * controller's fixed size and the dialogs it owns, the clean-up a MainWindow runs when built over
 * stale mount folders and the backup folder, and the status each way out leaves. initTestCase
 * points HOME and TAVIK_SIM_ROOT at temporary folders, so every MainWindow built later cleans
 * those and not real ones. Scenarios that end the process run in a copy of this program: main
 * passes them to runChild when TAVIK_TEST_CHILD is set, and the parent reads the child's exit code
 * and standard output.
 */
#include "core/custody/startup_cleanup.h"
#include "gui/tavikimagerupdater.h"
#include "core/base/tavik_log.h"
#include "gui/mainwindow.h"
#include "platform/bundleinfo.h"
#include "gui/display_loading_progress_bar.h"
#include "gui/maindialog.h"
#include "gui/message_dialog.h"
#include "ui_maindialog.h"
#include "ui_message_dialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include "testsupport.h"

using testsupport::MessageCapture;
using testsupport::writeFile;

#include <unistd.h>

namespace {

// Wraps key and value entries in the XML head and a single top dictionary, so rows write only
// their entries; an empty entry list still makes a valid document.
QString plist(const QString &dict)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" + dict + "</dict>\n</plist>\n";
}

// Ways the process may end, each run in a child copy of this program.
int runChild(const QByteArray &what)
{
    // Prints the three window titles, one per line, for titleFromTheBundle to compare; no event
    // loop is needed, so it returns 0 at once.
    if (what == "title") {
        MainWindow window;
        printf("window: %s\ncontroller: %s\nchooser: %s\n", window.windowTitle().toUtf8().constData(),
               window.controller()->windowTitle().toUtf8().constData(),
               window.controller()->chooser()->windowTitle().toUtf8().constData());
        fflush(stdout);
        return 0;
    }
    // Every other scenario needs a shown updater, and its chooser and message dialogs are reached
    // through it.
    TavikImagerUpdater updater;
    updater.show();
    // The updater ends through its event loop, which returns the status.
    if (what == "cancel") {
        // Cancel is clicked before the loop starts; the status the loop returns becomes the
        // child's exit code, which processEnds expects to be 0.
        updater.chooser()->form()->pushButton_cancel->click();
        return QApplication::exec();
    }
    if (what == "ok") {
        // The timer fires about 300 ms into the event loop, after the OK click, so the printed
        // line shows the chooser while the update waits for the operator.
        QTimer::singleShot(300, &updater, [&updater] {
            Ui::MainDialog *form = updater.chooser()->form();
            printf("status=%s ok=%d list=%d message=%s\n", qPrintable(form->label_progress_bar->text()),
                   form->pushButton_ok->isEnabled(), form->comboBox_update_type->isEnabled(),
                   qPrintable(updater.messages()->form()->label_message->text()));
            fflush(stdout);
            // Quit: Look Again would wait for a drive that never comes.
            updater.messages()->form()->pushButton_no->click();
        });
        // OK is clicked before exec, so the update starts first and the timer fires inside the
        // loop.
        updater.chooser()->form()->pushButton_ok->click();
        return QApplication::exec();
    }
    // An answer is recorded for the question that waits on it, whatever it is.
    if (what == "answer-no") {
        // Each answer scenario sets a yes/no question and answers it without running an event
        // loop; the flags printed afterwards show what was recorded.
        updater.messages()->pub_set_message("Check_Yes_No", "Go on?");
        updater.messages()->form()->pushButton_no->click();
    } else if (what == "escape-question") {
        updater.messages()->pub_set_message("Check_Yes_No", "Go on?");
        // The dialog is shown so that the Escape key event reaches it.
        updater.messages()->show();
        QTest::keyClick(updater.messages(), Qt::Key_Escape);
    } else if (what == "answer-yes") {
        updater.messages()->pub_set_message("Check_Yes_No", "Go on?");
        updater.messages()->form()->pushButton_yes->click();
    }
    // Printed in every answer scenario; the fixed status 7 and the "still running" line show that
    // answering alone did not end the process.
    printf("answered=%d answer=%d\n", updater.yesNoAnswered, updater.yesNoAnswer);
    printf("still running\n");
    fflush(stdout);
    return 7;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void title_data();
    void title();
    void missingInfoFileGivesEmptyValues();
    void builtBundleCarriesTheKeys();
    void updateTypes_data();
    void updateTypes();
    void controllerConstruction();
    void okMakesTheChooserBusy();
    void manualOpensTheManualPage();
    void yesAnswerIsRecorded();
    void processEnds_data();
    void processEnds();
    void staleMountFolders();
    void staleMountFolderOfAnotherUser();
    void mainWindowSize();
    void titleFromTheBundle();
    void backupFolderThatIsALink();
    void backupFolderThatIsADanglingLink();
    void backupHoldingOnlyALinkIsKept();
    void keptBackupFolderIsNamedForWhoseItMayBe_data();
    void keptBackupFolderIsNamedForWhoseItMayBe();
    void emptyBackupIsRemoved();
    void backupWithFilesIsKeptAndTold();
    void recordUrl(const QUrl &url);

private:
    QTemporaryDir home;
    QTemporaryDir simRoot;
    QString tmpFolder;
    QList<QUrl> openedUrls;
};

void TestStartup::initTestCase()
{
    QVERIFY(home.isValid());
    QVERIFY(simRoot.isValid());
    // HOME decides where the backup folder is looked for and TAVIK_SIM_ROOT where stale mount
    // folders are; both stay pointed at temporary folders for the whole run.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("TAVIK_SIM_ROOT", QFile::encodeName(simRoot.path()));
    // The trailing slash lets tests append entry names directly.
    tmpFolder = simRoot.path() + "/private/var/tmp/";
    QVERIFY(QDir().mkpath(tmpFolder));
}

void TestStartup::title_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("title");
    QTest::newRow("all keys") << plist("<key>CFBundleName</key><string>TAVIK Imager Updater</string>\n"
                                       "<key>CFBundleShortVersionString</key><string>1.2.3</string>\n"
                                       "<key>NSHumanReadableCopyright</key><string>(c) TAVIK</string>\n")
                              << "TAVIK Imager Updater - 1.2.3 - (c) TAVIK";
    // Missing values are empty strings, so only the separators remain: " -  - ".
    QTest::newRow("no keys") << plist("") << " -  - ";
    QTest::newRow("version missing") << plist("<key>CFBundleName</key><string>Name</string>\n"
                                              "<key>NSHumanReadableCopyright</key><string>N</string>\n")
                                     << "Name -  - N";
    // A key inside a nested dictionary is not taken, while a top-level key beside it still is.
    QTest::newRow("nested key not taken")
        << plist("<key>Other</key><dict><key>CFBundleName</key><string>Nested</string></dict>\n"
                 "<key>CFBundleShortVersionString</key><string>2</string>\n")
        << " - 2 - ";
    QTest::newRow("value of another type") << plist("<key>CFBundleName</key><integer>5</integer>\n") << " -  - ";
    // Text that is not XML gives empty values, not an error.
    QTest::newRow("not a property list") << "not xml at all" << " -  - ";
}

void TestStartup::title()
{
    QFETCH(QString, content);
    QFETCH(QString, title);
    QTemporaryDir dir;
    const QString path = dir.path() + "/Info.plist";
    writeFile(path, content.toUtf8());
    // Each key is read from the file separately, so a missing key leaves only its own slot empty.
    QCOMPARE(make_application_title(bundle_info::readInfoValue(path, "CFBundleName"),
                                    bundle_info::readInfoValue(path, "CFBundleShortVersionString"),
                                    bundle_info::readInfoValue(path, "NSHumanReadableCopyright")),
             title);
}

void TestStartup::missingInfoFileGivesEmptyValues()
{
    QCOMPARE(bundle_info::readInfoValue(home.path() + "/none/Info.plist", "CFBundleName"), QString());
    // This test program lives in no bundle.
    QCOMPARE(get_application_title(), QString(" -  - "));
}

void TestStartup::builtBundleCarriesTheKeys()
{
    const QString path = QString(TAVIK_BUNDLE_DIR) + "/Contents/Info.plist";
    QCOMPARE(bundle_info::readInfoValue(path, "CFBundleName"), QString("TAVIK Imager Updater"));
    QVERIFY(!bundle_info::readInfoValue(path, "CFBundleShortVersionString").isEmpty());
    QVERIFY(!bundle_info::readInfoValue(path, "NSHumanReadableCopyright").isEmpty());
    QFile icon(QString(TAVIK_BUNDLE_DIR) + "/Contents/Resources/TAVIK.icns");
    QVERIFY(icon.open(QIODevice::ReadOnly));
    // An icns file starts with the four characters icns and a 32-bit big-endian length of the
    // whole file. For bytes 00 00 10 00 the length is 4096, and that length must equal the file's
    // size.
    const QByteArray header = icon.read(8);
    QCOMPARE(header.left(4), QByteArray("icns"));
    const quint32 length = (quint8(header[4]) << 24) | (quint8(header[5]) << 16) | (quint8(header[6]) << 8)
                           | quint8(header[7]);
    QCOMPARE(qint64(length), icon.size());
}

void TestStartup::updateTypes_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("type");
    QTest::newRow("online") << 0 << 0;
    QTest::newRow("offline") << 1 << 1;
    // Index 2 of the list is a separator and maps to no type, so the testing build at index 3 is
    // type 2; index -1, no selection, has no type either.
    QTest::newRow("separator") << 2 << -1;
    QTest::newRow("testing build") << 3 << 2;
    QTest::newRow("none") << -1 << -1;
}

void TestStartup::updateTypes()
{
    QFETCH(int, index);
    QFETCH(int, type);
    QCOMPARE(TavikImagerUpdater::updateTypeForIndex(index).value_or(-1), type);
}

void TestStartup::controllerConstruction()
{
    TavikImagerUpdater updater;
    // Equal minimum and maximum sizes fix the controller at 610 by 300.
    QCOMPARE(updater.size(), QSize(610, 300));
    QCOMPARE(updater.minimumSize(), QSize(610, 300));
    QCOMPARE(updater.maximumSize(), QSize(610, 300));
    QCOMPARE(updater.voqVolumeName(), QString("TAVIK VOQ"));
    QVERIFY(!updater.yesNoAnswer);
    QVERIFY(!updater.yesNoAnswered);
    QVERIFY(updater.mountedVolumePaths().isEmpty());
    QVERIFY(updater.voqDriveNode().isEmpty());
    QVERIFY(updater.offlineDmgPath.isEmpty());
    // The chooser, message and busy dialogs are children of the updater, and the busy dialog
    // starts hidden.
    QCOMPARE(updater.chooser()->parent(), &updater);
    QCOMPARE(updater.messages()->parent(), &updater);
    QCOMPARE(updater.busyDialog()->parent(), &updater);
    QVERIFY(!updater.busyDialog()->isVisible());
    QCOMPARE(updater.frameShape(), QFrame::StyledPanel);
}

void TestStartup::okMakesTheChooserBusy()
{
    // OK starts the update, which here finds no volume at all: while it
    // waits for the operator the chooser is busy, and once the message is
    // read the run ends with status 32 (in a child: the process ends).
    QProcess child;
    QProcessEnvironment env = testsupport::exitingChildEnvironment();
    env.insert("TAVIK_TEST_CHILD", "ok");
    // PATH is replaced by the sim root's bin folder, so the tools the update runs are looked up
    // there only.
    env.insert("PATH", simRoot.path() + "/bin");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    const QString shown = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(shown.startsWith("status=Please wait... ok=0 list=0 message=Failed to find any drive. Exiting.\n\n"),
             qPrintable(shown));
    QCOMPARE(child.exitCode(), 32);
}

void TestStartup::manualOpensTheManualPage()
{
    TavikImagerUpdater updater;
    // https addresses go to recordUrl, a slot called by name, so clicking Manual records the
    // address instead of opening a browser. The handler is unset right away so no later test is
    // caught by it.
    QDesktopServices::setUrlHandler("https", this, "recordUrl");
    updater.chooser()->form()->pushButton_manual->click();
    QDesktopServices::unsetUrlHandler("https");
    // Exactly one address must be opened; only its scheme and path are checked.
    QCOMPARE(openedUrls.size(), 1);
    QCOMPARE(openedUrls.first().path(), QString("/tavik-imager-manual/"));
    QCOMPARE(openedUrls.first().scheme(), QString("https"));
}

void TestStartup::yesAnswerIsRecorded()
{
    TavikImagerUpdater updater;
    // Calling the slot directly sets both flags: the question counts as answered and the answer as
    // yes.
    updater.slotMessageBoxYesNoClicked(true);
    QVERIFY(updater.yesNoAnswered);
    QVERIFY(updater.yesNoAnswer);
}

void TestStartup::processEnds_data()
{
    QTest::addColumn<QByteArray>("what");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output");
    // Cancel ends the event loop with status 0 and prints nothing.
    QTest::newRow("Cancel") << QByteArray("cancel") << 0 << QByteArray();
    // A question's answer goes to the step that asked it, which decides:
    // the answer alone ends nothing.
    QTest::newRow("no answer goes to its question") << QByteArray("answer-no") << 7
                                                    << QByteArray("answered=1 answer=0\nstill running\n");
    QTest::newRow("Escape on a question is a no") << QByteArray("escape-question") << 7
                                                  << QByteArray("answered=1 answer=0\nstill running\n");
    QTest::newRow("yes answer goes on") << QByteArray("answer-yes") << 7
                                        << QByteArray("answered=1 answer=1\nstill running\n");
}

void TestStartup::processEnds()
{
    QFETCH(QByteArray, what);
    QFETCH(int, status);
    QFETCH(QByteArray, output);
    QProcess child;
    QProcessEnvironment env = testsupport::exitingChildEnvironment();
    env.insert("TAVIK_TEST_CHILD", QString::fromLatin1(what));
    // The offscreen platform lets the child show its windows without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), status);
    QCOMPARE(child.readAllStandardOutput(), output);
}

void TestStartup::staleMountFolders()
{
    const QString outside = home.path() + "/Important";
    writeFile(outside + "/keep.txt");
    // Only top-level entries of tmpFolder whose names start with mode_root_ in exactly that case
    // go, full or empty, and even with nothing after the prefix. Mode_root_2 differs in case,
    // mode_root_file is a file, mode_root_3 is nested and preboot_1 has another prefix, so all
    // four stay.
    writeFile(tmpFolder + "mode_root_1733430000/mode-a.dmg");
    QDir().mkpath(tmpFolder + "mode_root_");
    QDir().mkpath(tmpFolder + "Mode_root_2");
    QDir().mkpath(tmpFolder + "preboot_1");
    writeFile(tmpFolder + "mode_root_file");
    writeFile(tmpFolder + "nested/mode_root_3/x");
    QVERIFY(QFile::link(outside, tmpFolder + "mode_root_x"));

    // Building the window runs the clean-up; nothing else is called before the folder is listed.
    MainWindow window;

    // System is included so the listing also shows entries such as broken links, leaving nothing
    // that could escape the check.
    const QStringList left = QDir(tmpFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                                       QDir::Name);
    // The link named like a mount folder goes as a link; what it points to stays.
    QCOMPARE(left, QStringList({"Mode_root_2", "mode_root_file", "nested", "preboot_1"}));
    QVERIFY(QFileInfo::exists(tmpFolder + "nested/mode_root_3/x"));
    QVERIFY(QFileInfo::exists(outside + "/keep.txt"));
    // tmpFolder is emptied and made again, so later tests start from an empty folder.
    QDir(tmpFolder).removeRecursively();
    QDir().mkpath(tmpFolder);
}

void TestStartup::staleMountFolderOfAnotherUser()
{
    // Only root can give a folder to another user.
    if (::getuid() != 0)
        QSKIP("needs root to make a folder that belongs to nobody");
    QVERIFY(QDir().mkpath(tmpFolder + "mode_root_other/inside"));
    QVERIFY(QDir().mkpath(tmpFolder + "mode_root_mine/inside"));
    // The folder is handed to another user and group id; the start-up clean-up leaves it, while it
    // removes the test's own mode_root_mine.
    QCOMPARE(::chown(QFile::encodeName(tmpFolder + "mode_root_other").constData(), 65534, 65534), 0);

    MainWindow window;

    QVERIFY(QFileInfo::exists(tmpFolder + "mode_root_other/inside"));
    QVERIFY(!QFileInfo::exists(tmpFolder + "mode_root_mine"));
    QDir(tmpFolder + "mode_root_other").removeRecursively();
}

void TestStartup::mainWindowSize()
{
    MainWindow window;
    // Equal minimum and maximum sizes fix the main window at the controller's 610 by 300.
    QCOMPARE(window.size(), QSize(610, 300));
    QCOMPARE(window.minimumSize(), QSize(610, 300));
    QCOMPARE(window.maximumSize(), QSize(610, 300));
    // The controller is the window's central widget.
    QCOMPARE(window.centralWidget(), window.controller());
}

void TestStartup::titleFromTheBundle()
{
    // A copy of this program inside a bundle reads Contents/Info.plist; a
    // decoy beside the executable must not be taken instead.
    QTemporaryDir dir;
    const QString contents = dir.path() + "/Test.app/Contents";
    // The copy keeps this program's file name inside Test.app/Contents/MacOS, so its bundle's
    // Contents/Info.plist sits one folder above the executable.
    const QString executable = contents + "/MacOS/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QVERIFY(QDir().mkpath(contents + "/MacOS"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), executable));
    writeFile(contents + "/Info.plist",
              plist("<key>CFBundleName</key><string>Bundle Name</string>\n"
                    "<key>CFBundleShortVersionString</key><string>9.8.7</string>\n"
                    "<key>NSHumanReadableCopyright</key><string>(c) Test</string>\n")
                  .toUtf8());
    // The decoy Info.plist sits right beside the executable, and its name Decoy must not appear in
    // any title.
    writeFile(contents + "/MacOS/Info.plist",
              plist("<key>CFBundleName</key><string>Decoy</string>\n").toUtf8());

    QProcess child;
    QProcessEnvironment env = testsupport::exitingChildEnvironment();
    env.insert("TAVIK_TEST_CHILD", "title");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.start(executable, QStringList());
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    // These titles use an en dash and the word Version, and the chooser's title ends in Choose
    // Update, unlike make_application_title's " - " form.
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()),
             QString::fromUtf8("window: Bundle Name \u2013 Version 9.8.7\n"
                               "controller: Bundle Name \u2013 Version 9.8.7\n"
                               "chooser: Bundle Name \u2013 Choose Update\n"));
}

void TestStartup::backupFolderThatIsALink()
{
    // Removing the link leaves what it points to alone; keeping it would let a
    // later backup write through it into the other folder.
    const QString backup = home.path() + "/TAVIK_IMAGER_BACKUP";
    const QString elsewhere = home.path() + "/Elsewhere";
    writeFile(elsewhere + "/voq/report.txt", "not ours");
    QVERIFY(QFile::link(elsewhere, backup));
    // Building the window removes the link itself.
    MainWindow window;
    QVERIFY(!QFileInfo(backup).isSymLink());
    // Neither a link nor a folder remains: the link is not replaced by an empty folder.
    QVERIFY(!QFileInfo::exists(backup));
    QFile kept(elsewhere + "/voq/report.txt");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("not ours"));
    QDir(elsewhere).removeRecursively();
}

void TestStartup::backupFolderThatIsADanglingLink()
{
    // A later backup would write through it to wherever it points.
    const QString backup = home.path() + "/TAVIK_IMAGER_BACKUP";
    // The link points at a path that does not exist, and it is removed all the same.
    QVERIFY(QFile::link(home.path() + "/gone", backup));
    MainWindow window;
    QVERIFY(!QFileInfo(backup).isSymLink());
}

void TestStartup::backupHoldingOnlyALinkIsKept()
{
    // A link inside the backup is backed-up data, whatever it points to.
    const QString backup = home.path() + "/TAVIK_IMAGER_BACKUP";
    const QString target = home.path() + "/Target";
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QDir().mkpath(backup + "/voq"));
    QVERIFY(QFile::link(target, backup + "/voq/Shortcut"));
    // The link inside counts as content, so the folder is kept, and it is not followed: the target
    // folder is left as it was.
    QCOMPARE(startup_cleanup::removeEmptyBackupFolder(backup, "test"), startup_cleanup::BackupState::Kept);
    QVERIFY(QFileInfo(backup + "/voq/Shortcut").isSymLink());
    QVERIFY(QFileInfo(target).isDir());
    QDir(backup).removeRecursively();
    QDir(target).removeRecursively();
}

// At start-up a kept backup folder is an earlier run's; at the end of a
// run it may be this run's own, and the log does not call it earlier.
void TestStartup::keptBackupFolderIsNamedForWhoseItMayBe_data()
{
    QTest::addColumn<int>("holder");
    QTest::addColumn<QString>("logged");
    // The Holder value travels as an int through the data column and is cast back in the test.
    QTest::newRow("at start-up") << int(startup_cleanup::Holder::EarlierRuns)
                                 << "Kept the backup folder of an earlier run, it holds files: ";
    QTest::newRow("at the end of a run") << int(startup_cleanup::Holder::ThisRunToo)
                                         << "Kept the backup folder, it holds files: ";
}

void TestStartup::keptBackupFolderIsNamedForWhoseItMayBe()
{
    QFETCH(int, holder);
    QFETCH(QString, logged);
    const QString backup = home.path() + "/TAVIK_IMAGER_BACKUP";
    writeFile(backup + "/VOQ/notes.txt", "data");
    MessageCapture log;
    QCOMPARE(startup_cleanup::removeEmptyBackupFolder(backup, "test", startup_cleanup::Holder(holder)),
             startup_cleanup::BackupState::Kept);
    // The log line carries "]:-- ", the holder's text and the folder's path, and must appear
    // exactly once.
    QCOMPARE(log.containing("]:-- " + logged + backup).size(), 1);
    QDir(backup).removeRecursively();
}

void TestStartup::emptyBackupIsRemoved()
{
    const QString backup = home.path() + "/TAVIK_IMAGER_BACKUP";
    // Folders that hold only empty folders count as empty and are removed, leaving no backup
    // folder at all.
    QDir().mkpath(backup + "/voq/empty/folders");
    MainWindow window;
    QVERIFY(!QFileInfo::exists(backup));
    // No message is waiting to be shown.
    QTest::qWait(50);
    QVERIFY(!QApplication::activeModalWidget());
}

void TestStartup::backupWithFilesIsKeptAndTold()
{
    const QString backup = home.path() + "/TAVIK_IMAGER_BACKUP";
    writeFile(backup + "/voq/TAVIK_VOQ_Configurations/site.cfg", "the only copy");
    // The log file path is prepared first, so the start-up's line lands in a file the test can
    // read afterwards.
    tavik_log::prepare_log_file_path();

    QString told;
    QTimer closer;
    // The kept-backup message is modal and would block the test. The timer polls every 20 ms,
    // records the message's text and presses OK.
    connect(&closer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            told = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    MainWindow window;
    window.show();
    QTRY_VERIFY(!told.isEmpty());
    // The message names the voq folder inside the backup, and so the backup's own path.
    QCOMPARE(told, startup_cleanup::keptBackupMessage(backup + "/voq"));
    QVERIFY(told.contains(backup));

    QFile kept(backup + "/voq/TAVIK_VOQ_Configurations/site.cfg");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("the only copy"));

    QFile log(tavik_log::log_file_path());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("Kept the backup folder of an earlier run"));
    QDir(backup).removeRecursively();
}

void TestStartup::recordUrl(const QUrl &url)
{
    openedUrls.append(url);
}

int main(int argc, char *argv[])
{
    // The QApplication is built before either branch, so both the child scenarios and the test
    // slots have widgets and an event loop. A non-empty TAVIK_TEST_CHILD selects a child scenario,
    // and its return value becomes the process status.
    QApplication application(argc, argv);
    const QByteArray child = qgetenv("TAVIK_TEST_CHILD");
    if (!child.isEmpty())
        return runChild(child);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
