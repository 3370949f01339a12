#pragma once

// A copy of the drive's data with rsync, told to a CopyObserver as it goes:
// rsync runs with --progress through the streaming command runner, and its
// output is turned into bytes copied and the file under way.

#include "core/custody/copy_observer.h"
#include "core/custody/copy_progress.h"

#include <QString>
#include <QStringList>

struct CommandResult;

namespace data_copy {

// One copy as the observer sees it, from start to end. An observer of none
// is allowed (nothing is told). A report not ended by then ends as failed
// when it goes, so every way out of a copy closes what shows it.
class Report
{
public:
    Report(update_flow::CopyObserver *observer, update_flow::Phase phase, const QString &text, qint64 totalBytes);
    ~Report();
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    // rsync's --progress output as it arrives.
    void feed(const QString &output);
    // The output has ended (a last line without a line break counts).
    void finish();
    void checking(const QString &text);
    void end(bool succeeded);

    qint64 copied() const { return tally.copied(); }
    qint64 total() const { return totalBytes; }

private:
    void tell();

    update_flow::CopyObserver *observer;
    qint64 totalBytes;
    copy_progress::RsyncProgressTally tally;
    qint64 toldBytes = -1;
    QString toldItem;
    bool ended = false;
};

// The options of a copy that keeps what a Mac keeps of a file: archive mode
// (-a: folders, links, modes, times, owner and group as far as allowed),
// extended attributes with the resource fork and Finder tags (-E), hard links
// (-H) and sparse files (-S). Both of a Mac's rsync programs take them.
QStringList keepingOptions();

// rsync's arguments with --progress put in before the first path: options
// are the arguments up to the first one that does not start with "-".
QStringList withProgress(const QStringList &arguments);

// Runs rsync with the arguments and --progress, telling report how far it is.
CommandResult runRsync(const QStringList &arguments, Report &report);

} // namespace data_copy
