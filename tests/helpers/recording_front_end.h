#pragma once

// A front end without a window for tests of the core: it records what the
// update's steps tell and show (the copies and the installer's run too), and
// answers questions from a list (no when the list is used up).

#include "core/update/update_front_end.h"

#include <QList>
#include <QStringList>

class RecordingFrontEnd : public update_flow::FrontEnd, public installer::Observer, public update_flow::CopyObserver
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
    installer::Observer *installerObserver() override { return this; }
    // The copies of the drive's data: their status lines are kept with the
    // steps' own (statusLines).
    update_flow::CopyObserver *copyObserver() override { return this; }
    void copyStarted(update_flow::Phase, const QString &text, qint64) override { copies << text; }
    void copyProgressed(qint64, const QString &) override {}
    void copyChecking(const QString &) override {}
    void copyEnded(bool) override {}
    void copyStatusLine(const QString &text) override { statusLines << text; }
    void installerStarted(const QString &) override { ++installersStarted; }
    void installerLine(const QString &line) override { installerLines << line; }
    void installerEnded(const installer::Result &) override { ++installersEnded; }

    QStringList statuses;
    QStringList statusLines;
    QStringList texts;
    QList<update_flow::Result::Notice> notices;
    QStringList questions;
    QList<bool> answers;
    QStringList installerLines;
    QStringList copies;
    int installersStarted = 0;
    int installersEnded = 0;
    int idles = 0;
};
