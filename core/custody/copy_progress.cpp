#include "core/custody/copy_progress.h"

#include "core/base/progress_text.h"

#include <limits>

namespace copy_progress {

QString timeLeftText(const time_left_estimate &estimate)
{
    const QString text = estimate.text();
    return text.isEmpty() ? QLatin1String(progress_text::kEstimating) : text;
}

QString amountText(qint64 copied, qint64 total)
{
    if (total <= 0)
        return QStringLiteral("%1 copied").arg(progress_text::bytes(copied));
    return progress_text::amount(copied, total);
}

int permille(qint64 copied, qint64 total)
{
    if (total <= 0 || copied <= 0)
        return 0;
    if (copied >= total)
        return 1000;
    return int(double(copied) * 1000.0 / double(total));
}

namespace {

bool isBlank(ushort c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

bool isDigit(ushort c)
{
    return c >= '0' && c <= '9';
}

// Bytes (with the locale's thousands separators in newer rsync), percent,
// rate, time; a finished file adds the transfer number:
// "     32768 100%   31.25MB/s    0:00:00 (xfer#1, to-check=3/5)".
// Read by hand: a copy of many small files prints hundreds of thousands of
// these lines. False when the line is not one; bytes of -1 when its amount
// does not fit.
bool readProgress(const QString &line, qint64 *bytes, bool *fileDone)
{
    const QChar *c = line.constData();
    const int n = line.size();
    int at = 0;
    while (at < n && isBlank(c[at].unicode()))
        ++at;
    if (at >= n || !isDigit(c[at].unicode()))
        return false;
    qint64 value = 0;
    bool overflow = false;
    for (; at < n; ++at) {
        const ushort u = c[at].unicode();
        if (isDigit(u)) {
            if (value > (std::numeric_limits<qint64>::max() - 9) / 10)
                overflow = true;
            else
                value = value * 10 + (u - '0');
        } else if (u != ',' && u != '.' && u != '\'') {
            break;
        }
    }
    const auto blanks = [&] {
        const int from = at;
        while (at < n && isBlank(c[at].unicode()))
            ++at;
        return at > from;
    };
    const auto digits = [&](int least, int most) {
        const int from = at;
        while (at < n && isDigit(c[at].unicode()) && (most == 0 || at - from < most))
            ++at;
        return at - from >= least;
    };
    if (!blanks() || !digits(1, 3) || at >= n || c[at] != QLatin1Char('%'))
        return false;
    ++at;
    if (!blanks())
        return false;
    // The rate: a word that ends in "/s".
    const int word = at;
    while (at < n && !isBlank(c[at].unicode()))
        ++at;
    if (at - word < 3 || c[at - 2] != QLatin1Char('/') || c[at - 1] != QLatin1Char('s'))
        return false;
    if (!blanks() || !digits(1, 0) || at >= n || c[at] != QLatin1Char(':'))
        return false;
    ++at;
    if (!digits(2, 2))
        return false;
    if (at + 2 < n && c[at] == QLatin1Char(':') && isDigit(c[at + 1].unicode()) && isDigit(c[at + 2].unicode()))
        at += 3;
    blanks();
    const QStringRef rest = line.midRef(at);
    int number = -1;
    if (rest.startsWith(QLatin1String("(xfer#")))
        number = at + 6;
    else if (rest.startsWith(QLatin1String("(xfr#")))
        number = at + 5;
    *fileDone = number >= 0 && number < n && isDigit(c[number].unicode());
    *bytes = overflow ? -1 : value;
    return true;
}

// rsync's own headings and summary lines.
bool isRsyncSummary(const QString &line)
{
    static const char *const starts[] = {"sending incremental file list", "receiving incremental file list",
                                         "building file list", "created directory ", "total size is ", "deleting ",
                                         "rsync: ", "rsync error: ", "Transfer starting: "};
    for (const char *start : starts)
        if (line.startsWith(QLatin1String(start)))
            return true;
    const QChar *c = line.constData();
    const int n = line.size();
    if (line.startsWith(QLatin1String("sent "))) {
        int at = 5;
        const int from = at;
        while (at < n && (isDigit(c[at].unicode()) || c[at] == QLatin1Char(',') || c[at] == QLatin1Char('.')
                          || c[at] == QLatin1Char('\'')))
            ++at;
        return at > from && line.midRef(at).startsWith(QLatin1String(" bytes"));
    }
    // "3 files to consider", "1 file to consider"
    int at = 0;
    while (at < n && isDigit(c[at].unicode()))
        ++at;
    if (at == 0)
        return false;
    const QStringRef rest = line.midRef(at);
    return rest.startsWith(QLatin1String(" file to consider")) || rest.startsWith(QLatin1String(" files to consider"));
}

} // namespace

RsyncLine parseRsyncLine(const QString &line)
{
    RsyncLine result;
    qint64 bytes = 0;
    bool fileDone = false;
    if (readProgress(line, &bytes, &fileDone)) {
        if (bytes < 0)
            return result;
        result.kind = fileDone ? RsyncLine::Kind::FileDone : RsyncLine::Kind::Progress;
        result.bytes = bytes;
        return result;
    }
    if (line.trimmed().isEmpty() || line == QLatin1String("./") || isRsyncSummary(line))
        return result;
    result.kind = RsyncLine::Kind::Name;
    result.name = line;
    return result;
}

void RsyncProgressTally::feed(const QString &text)
{
    // A large copy prints a line for every file and many for each large one:
    // only the new text is searched for line ends, and what was taken is cut
    // off the front once.
    const int searched = pending.size();
    pending += text;
    const QChar *c = pending.constData();
    const int n = pending.size();
    int start = 0;
    for (int at = searched; at < n; ++at) {
        const ushort u = c[at].unicode();
        if (u == '\r' || u == '\n') {
            take(pending.mid(start, at - start));
            start = at + 1;
        }
    }
    if (start > 0)
        pending.remove(0, start);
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
