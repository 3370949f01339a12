#pragma once

#include "core/base/time_left_estimate.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// What a copy's progress window needs to know, worked out from plain values:
// the texts of its amount and time left, and the amount rsync has copied,
// read from its --progress output (rsync 2.6.9, newer rsync and openrsync
// alike).
namespace copy_progress {

// "About 2 min 5 s left" once the estimate has settled, "Finishing..."
// once everything is copied, else "Estimating time left...".
QString timeLeftText(const time_left_estimate &estimate);
// "1.2 GB of 3.4 GB", or "1.2 GB copied" when the total is not known.
QString amountText(qint64 copied, qint64 total);
// Thousandths of the total, for a progress bar whose range fits an int.
int permille(qint64 copied, qint64 total);

// One line of rsync's output, split at carriage returns and line feeds.
struct RsyncLine
{
    enum class Kind { Progress, FileDone, Name, Other };
    Kind kind = Kind::Other;
    qint64 bytes = 0; // Progress and FileDone: bytes of the current file so far
    QString name;     // Name: the file or folder rsync is at, relative to the source
    bool operator==(const RsyncLine &other) const
    {
        return kind == other.kind && bytes == other.bytes && name == other.name;
    }
};

// "     32768  10%    0.00kB/s    0:00:00" is progress within a file; the
// same with "(xfer#1, to-check=3/5)" or "(xfr#1, to-chk=2/4)" ends the file.
// rsync's own headings and summary ("sending incremental file list",
// "sent ... bytes", "total size is ...") are Other; the rest names a file.
RsyncLine parseRsyncLine(const QString &line);

// Bytes copied so far over a whole run: each finished file counts once, the
// file under way as far as it has got. Fed rsync's output as it arrives, in
// pieces of any size.
class RsyncProgressTally
{
public:
    void feed(const QString &text);
    // Ends a last line that came without a line break.
    void finish();

    qint64 copied() const { return finishedBytes + currentFileBytes; }
    QString currentName() const { return name; }
    int filesDone() const { return done; }

private:
    void take(const QString &line);

    QString pending;
    qint64 finishedBytes = 0;
    qint64 currentFileBytes = 0;
    QString name;
    int done = 0;
};

} // namespace copy_progress
