#pragma once

// What the update's steps need from whoever drives them: the answers to its
// questions, an image file, and places to show progress and messages. The
// window and the command line each implement it; the steps themselves
// (update_engine.*), the download and the installer's run included, are the
// engine's alone: a front end only shows and asks.

#include "core/custody/copy_observer.h"
#include "core/download/download_observer.h"
#include "core/install/installer_observer.h"

#include <QString>
#include <QStringList>

namespace drive_gate {
struct FieldDrive;
}

namespace update_flow {

// What the operator reads last, as one value: what happened (and where the
// drive and the data are), the next step, and the details support needs.
struct Message
{
    QString what;
    QString next;    // a whole sentence, "What to do next: ..."
    QString details; // the installer's own words, where the log is
    // The parts in this order, a blank line between two.
    QString text() const;
    // The same message with first said before what it says of itself.
    Message after(const QString &first) const;
};

// How an update ended.
struct Result
{
    enum class Kind {
        Updated,            // the release is installed and the data is on the drive
        Declined,           // the operator said no to the confirmation; nothing was written
        Refused,            // stopped before anything was written to the drive
        FailedDataOnDrive,  // the update failed; the operator's data is on the drive
        FailedDataInBackup, // the update failed; the data is kept in the backup folder
    };
    enum class Notice { None, Information, Warning, Critical };
    Kind kind = Kind::Refused;
    // Nothing was done that ends the session: the window goes back to its chooser.
    bool backToStart = false;
    Notice notice = Notice::None; // how the last message is shown
    Message message;              // what the operator is told last, when anything
    QString summary;              // one line for the log and a summary
    QString text() const { return message.text(); }
};

const char *kindName(Result::Kind kind);

// OlderRelease: the image brings an older release than the drive carries;
// a front end never answers yes to it unless the operator said so for this
// very question (the window: its own button; the command line:
// --allow-downgrade).
enum class Question { ConfirmUpdate, UnverifiedImage, OlderRelease };
class FrontEnd
{
public:
    virtual ~FrontEnd() = default;
    // The step under way, in a few words.
    virtual void status(Phase phase, const QString &text) = 0;
    // A short line on the work under way inside a step (a copy, its check),
    // for a front end with a status line; an empty text gives the line back
    // to the step's status.
    virtual void statusLine(const QString &text) { Q_UNUSED(text) }
    // How far the image is read into its private copy (which is its digest's
    // read), for a front end without a status line.
    virtual void imageRead(qint64 done, qint64 total)
    {
        Q_UNUSED(done)
        Q_UNUSED(total)
    }
    // Back to waiting for the operator (the window's chooser).
    virtual void idle() = 0;
    // A yes/no question; drive is the drive concerned, when there is one.
    virtual bool ask(Question question, const QString &text, const drive_gate::FieldDrive *drive) = 0;
    // A message the operator acknowledges; titleKey a window_titles key or null.
    virtual void acknowledge(const char *titleKey, bool warning, const QString &text) = 0;
    // No usable drive is there; the text says why and what to do. True to
    // look at the disks again, false to end the run. A front end that cannot
    // wait for the drive (canLookAgain false) tells the text and ends.
    virtual bool canLookAgain() const { return false; }
    virtual bool lookAgain(const char *titleKey, bool warning, const QString &text)
    {
        acknowledge(titleKey, warning, text);
        return false;
    }
    // A message shown on top (information, warning or error).
    virtual void tell(Result::Notice notice, const QString &text) = 0;
    // The image file for an update from a file; empty when none.
    virtual QString pickImage() = 0;
    // Who shows the release's download and the installer's run; none by default.
    virtual DownloadObserver *downloadObserver() { return nullptr; }
    virtual installer::Observer *installerObserver() { return nullptr; }
    // Whether the operator asked to stop; asked between steps.
    virtual bool stopRequested() { return false; }
    // Who shows the copies of the drive's data; none by default.
    virtual CopyObserver *copyObserver() { return nullptr; }
};

} // namespace update_flow
