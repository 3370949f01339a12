#include "core/custody/copy_progress.h"

#include "core/base/progress_text.h"

#include <QRegularExpression>

#include <cmath>

namespace copy_progress {

Estimate estimate(qint64 copied, qint64 total, qint64 elapsedMs)
{
    Estimate result;
    if (total > 0 && copied >= total) {
        result.secondsLeft = 0;
        if (elapsedMs > 0)
            result.bytesPerSecond = qint64(double(copied) * 1000.0 / double(elapsedMs));
        return result;
    }
    // A rate taken over less than a second swings too much to be told.
    if (elapsedMs < 1000 || copied <= 0)
        return result;
    const double rate = double(copied) * 1000.0 / double(elapsedMs);
    result.bytesPerSecond = qint64(rate);
    if (total > 0)
        result.secondsLeft = qint64(std::ceil(double(total - copied) / rate));
    return result;
}

QString timeLeftText(const Estimate &estimate)
{
    if (estimate.secondsLeft < 0)
        return QStringLiteral("Estimating time left...");
    if (estimate.secondsLeft == 0)
        return QStringLiteral("Finishing...");
    return QStringLiteral("About %1 left").arg(progress_text::duration(estimate.secondsLeft));
}

QString amountText(qint64 copied, qint64 total)
{
    if (total <= 0)
        return QStringLiteral("%1 copied").arg(progress_text::bytes(copied));
    return QStringLiteral("%1 of %2").arg(progress_text::bytes(copied), progress_text::bytes(total));
}

int permille(qint64 copied, qint64 total)
{
    if (total <= 0 || copied <= 0)
        return 0;
    if (copied >= total)
        return 1000;
    return int(double(copied) * 1000.0 / double(total));
}

RsyncLine parseRsyncLine(const QString &line)
{
    // Bytes (with the locale's thousands separators in newer rsync), percent,
    // rate, time; a finished file adds the transfer number.
    static const QRegularExpression progress(
        QStringLiteral("^\\s*(\\d[\\d,.']*)\\s+(\\d{1,3})%\\s+\\S+/s\\s+\\d+:\\d{2}(?::\\d{2})?\\s*(\\((?:xfer|xfr)#\\d+)?"));
    static const QRegularExpression summary(QStringLiteral(
        "^(sending incremental file list|receiving incremental file list|building file list|"
        "created directory |sent [\\d,.']+ bytes|total size is |deleting |\\d+ files? to consider|"
        "rsync: |rsync error: |Transfer starting: )"));
    RsyncLine result;
    const QRegularExpressionMatch match = progress.match(line);
    if (match.hasMatch()) {
        QString digits = match.captured(1);
        digits.remove(QRegularExpression(QStringLiteral("[,.']")));
        bool ok = false;
        const qint64 bytes = digits.toLongLong(&ok);
        if (ok) {
            result.kind = match.capturedLength(3) > 0 ? RsyncLine::Kind::FileDone : RsyncLine::Kind::Progress;
            result.bytes = bytes;
            return result;
        }
        return result;
    }
    if (line.trimmed().isEmpty() || line == QLatin1String("./") || summary.match(line).hasMatch())
        return result;
    result.kind = RsyncLine::Kind::Name;
    result.name = line;
    return result;
}

void RsyncProgressTally::feed(const QString &text)
{
    // A large copy prints a line for every file and many for each large one.
    static const QRegularExpression lineEnd(QStringLiteral("[\\r\\n]"));
    pending += text;
    int end;
    while ((end = pending.indexOf(lineEnd)) >= 0) {
        const QString line = pending.left(end);
        pending.remove(0, end + 1);
        take(line);
    }
}

void RsyncProgressTally::finish()
{
    if (!pending.isEmpty())
        take(pending);
    pending.clear();
}

void RsyncProgressTally::take(const QString &line)
{
    const RsyncLine parsed = parseRsyncLine(line);
    switch (parsed.kind) {
    case RsyncLine::Kind::Progress:
        currentFileBytes = parsed.bytes;
        break;
    case RsyncLine::Kind::FileDone:
        finishedBytes += parsed.bytes;
        currentFileBytes = 0;
        ++done;
        break;
    case RsyncLine::Kind::Name:
        // A new file begins; what was under way without an end line is dropped.
        currentFileBytes = 0;
        name = parsed.name;
        break;
    case RsyncLine::Kind::Other:
        break;
    }
}

} // namespace copy_progress
