#include "gui/window_helpers.h"
#include "gui/mainwindow.h"

#include "core/custody/updater_lock.h"
#include "core/base/log_header.h"
#include "core/base/tavik_log.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    tavik_log::prepare_log_file_path();
    QApplication application(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    log_header::write(QString::fromLatin1(log_header::kWindow));

    // One updater at a time: a second one would back up the drive the first
    // is rewriting.
    const updater_lock::Outcome lock = updater_lock::acquire(updater_lock::lockFilePath());
    if (!lock.held) {
        tavik_log::debug_normal(QStringLiteral("Not started: the updater lock is ") + lock.reason,
                                             QStringLiteral("int main(int, char *[])"));
        // Without a usable home folder there is no lock, and no backup either:
        // the update stops before the drive is touched.
        if (!updater_lock::lockFilePath().isEmpty()) {
            window_helpers::show_warning_message(nullptr, updater_lock::refusalText(lock), 4);
            return 32;
        }
    }

    int status = 0;
    {
        MainWindow window;
        window.show();
        status = application.exec();
    }
    // Every window and its workers are gone: nothing of the updater runs any more.
    tavik_log::debug_normal(QStringLiteral("Ended with status %1").arg(status),
                                         QStringLiteral("int main(int, char *[])"));
    return status;
}
