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
    QString statusText() const;
    // The drive line: what the drive gate sees now, for the operator's eyes
    // only (usable: a drive the gate would accept).
    void setDriveStatus(const QString &text, bool usable);
    int currentUpdateTypeIndex();
    QString currentUpdateTypeText() const;
    // The steps the chooser shows for an update type (a list index): what
    // the chosen type needs, and that the drive's data is backed up by the
    // updater itself.
    static QString instructionsFor(int index);

    Ui::MainDialog *form() const { return ui; }

signals:
    // The chooser's controls were disabled (an update runs) or enabled again.
    void signal_busy_changed(bool busy);

private:
    void addTestingBuildEntryIfShiftHeld();
    void setBusy(bool value);

    Ui::MainDialog *ui;
    bool testingBuildEntryAdded = false;
    bool busy = false;
};
