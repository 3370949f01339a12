#include "app/mainwindow.h"
#include "ui_mainwindow.h"

#include "TavikImagerUpdater/startup_cleanup.h"
#include "TavikImagerUpdater/tavikimagerupdater.h"
#include "TavikStaticFunctions/tavik_static_functions.h"
#include "TavikStaticFunctions/window_titles.h"
#include "platform/hostpaths.h"

#include <QTimer>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

    const QString signature = QStringLiteral("MainWindow::MainWindow(QWidget *)");
    const QString backupFolder = tavik_static_functions::backup_folder_path();
    const startup_cleanup::BackupState backup = startup_cleanup::removeEmptyBackupFolder(backupFolder, signature);
    startup_cleanup::removeStaleMountFolders(host_paths::privateTmpFolder());

    updater = new TavikImagerUpdater(this);
    setCentralWidget(updater);
    setFixedWidth(updater->width());
    setFixedHeight(updater->height());
    setWindowTitle(window_titles::mainWindow());
    tavik_static_functions::set_window_position(this, 1);

    if (backup == startup_cleanup::BackupState::Kept) {
        // Told once the window is up, so the message has a window to sit over.
        QTimer::singleShot(0, this, [this, backupFolder] {
            tavik_static_functions::show_information_message(this, startup_cleanup::keptBackupMessage(backupFolder), 4);
        });
    }
}

MainWindow::~MainWindow()
{
    delete ui;
}
