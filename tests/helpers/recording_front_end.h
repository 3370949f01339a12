#pragma once

// A front end without a window for tests of the core: it records what the
// update's steps tell and show, answers questions from a list (no when the
// list is used up) and runs the installer as the command line does.

#include "core/install/installer_runner.h"
#include "core/update/update_front_end.h"

#include <QList>
#include <QStringList>

class RecordingFrontEnd : public update_flow::FrontEnd
{
public:
    void status(update_flow::Phase, const QString &text) override { statuses << text; }
    void statusLine(const QString &text) override { statusLines << text; }
    void idle() override { ++idles; }
    bool ask(update_flow::Question, const QString &text, const drive_gate::FieldDrive *) override
    {
        questions << text;
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void acknowledge(const char *, bool, const QString &text) override { texts << text; }
    void tell(update_flow::Result::Notice notice, const QString &text) override
    {
        texts << text;
        notices << notice;
    }
    QString pickImage() override { return QString(); }
    update_flow::Download download(bool) override { return update_flow::Download(); }
    bool runInstaller(const update_flow::InstallerJob &job, const std::function<bool()> &start) override
    {
        return installer_runner::run(job, start);
    }

    QStringList statuses;
    QStringList statusLines;
    QStringList texts;
    QList<update_flow::Result::Notice> notices;
    QStringList questions;
    QList<bool> answers;
    int idles = 0;
};
