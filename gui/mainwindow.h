#pragma once

#include <QMainWindow>

namespace Ui {
class MainWindow;
}
class TavikImagerUpdater;

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    TavikImagerUpdater *controller() const { return updater; }

private:
    Ui::MainWindow *ui;
    TavikImagerUpdater *updater = nullptr;
};
