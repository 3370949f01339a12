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

protected:
    // The operator's closing of the window is written to the log.
    void closeEvent(QCloseEvent *event) override;

private:
    Ui::MainWindow *ui;
    TavikImagerUpdater *updater = nullptr;
};
