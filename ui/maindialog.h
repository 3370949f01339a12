#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace Ui {
class MainDialog;
}

// The update-type chooser: a description, the list of update types and the
// Manual, Cancel and OK buttons, with a status line between them.
class MainDialog : public QWidget
{
    Q_OBJECT
public:
    explicit MainDialog(QWidget *parent = nullptr);
    ~MainDialog() override;

    void connectOkButton(std::function<void()> callback);
    void connectCancelButton(std::function<void()> callback);
    void connectManualButton(std::function<void()> callback);

    void setBusyStatus(QString text);
    void setIdleStatus(QString text);
    void setStatusText(QString text);
    int currentUpdateTypeIndex();

    Ui::MainDialog *form() const { return ui; }

private:
    void addTestingBuildEntryIfShiftHeld();

    Ui::MainDialog *ui;
    bool testingBuildEntryAdded = false;
};
