#include "gui/window_helpers.h"
#include "gui/mainwindow.h"
#include "ui_mainwindow.h"

#include "core/custody/startup_cleanup.h"
#include "gui/tavikimagerupdater.h"
#include "gui/window_front_end.h"
#include "core/base/tavik_cleanup.h"
#include "core/base/tavik_log.h"
#include "core/base/window_titles.h"
#include "platform/hostpaths.h"

#include <QCloseEvent>
#include <QTimer>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

    const QString signature = QStringLiteral("MainWindow::MainWindow(QWidget *)");
    updater = new TavikImagerUpdater(this);
    // Before anything else: an earlier run killed while it held the drive's
    // data is finished (the data put back onto its drive) or its backup named.
    // Putting a large backup back takes a while: its copy window shows how far it is.
    const QString earlier = updater->engine().resumeEarlierRuns();
    startup_cleanup::removeEmptyBackupFolder(tavik_cleanup::backup_folder_path(), signature);
    startup_cleanup::removeStaleMountFolders(host_paths::privateTmpFolder());

    setCentralWidget(updater);
    setFixedWidth(updater->width());
    setFixedHeight(updater->height());
    setWindowTitle(window_titles::mainWindow());
    window_helpers::set_window_position(this, 1);

    if (!earlier.isEmpty()) {
        // Told once the window is up, so the message has a window to sit over.
        // A run was stopped half way: told as a warning, under a title of its own.
        QTimer::singleShot(0, this, [this, earlier] {
            window_helpers::show_warning_message(this, earlier, 4,
                                                 window_titles::title(window_titles::kEarlierUpdate));
        });
    }
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    tavik_log::debug_normal(QStringLiteral("The operator closed the updater's window"),
                                         QStringLiteral("MainWindow::closeEvent(QCloseEvent *)"));
    QMainWindow::closeEvent(event);
}
