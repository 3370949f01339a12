#include "app/mainwindow.h"

#include "TavikStaticFunctions/tavik_static_functions.h"
#include "platform/hostpaths.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    tavik_static_functions::prepare_log_file_path();
    host_paths::prepareToolSearchPath();
    QApplication application(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    MainWindow window;
    window.show();
    return application.exec();
}
