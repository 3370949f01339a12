#include "core/image/release_versions.h"

#include "core/base/release_name.h"
#include "platform/bundleinfo.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace release_versions {

namespace {

using release_name::readsAsRelease;

QByteArray fileText(const QString &path, qint64 limit)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(limit) : QByteArray();
}

} // namespace

QString fieldApplicationInfoPlist(const QString &mainVolume)
{
    return mainVolume + QStringLiteral("/TAVIK_VOQ.app/Contents/Info.plist");
}

QString releaseOnDrive(const QString &mainVolume)
{
    if (mainVolume.isEmpty())
        return QString::fromLatin1(kUnknown);
    // An Info.plist is a few kilobytes; a larger file is no field application's.
    const std::optional<QString> version = bundle_info::plistStringValue(
        fileText(fieldApplicationInfoPlist(mainVolume), 1 << 20), QStringLiteral("CFBundleShortVersionString"));
    return version && readsAsRelease(version->trimmed()) ? version->trimmed() : QString::fromLatin1(kUnknown);
}

std::optional<QString> releaseOfInstallerScript(const QByteArray &script)
{
    static const QRegularExpression assignment(QStringLiteral("^VERSION=(\"?)([^\"\\s]*)\\1\\s*$"),
                                               QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = assignment.match(QString::fromUtf8(script));
    if (!match.hasMatch() || !readsAsRelease(match.captured(2)))
        return std::nullopt;
    return match.captured(2);
}

QString releaseInImage(const QString &mountPath, const QString &imagePath)
{
    if (!mountPath.isEmpty()) {
        if (const std::optional<QString> inside
            = releaseOfInstallerScript(fileText(mountPath + QStringLiteral("/launcher100.sh"), 1 << 20)))
            return *inside;
    }
    const QString named = versionOfImage(imagePath);
    return readsAsRelease(named) ? named : QString::fromLatin1(kUnknown);
}

QString driveReleaseLine(const QString &release)
{
    return QStringLiteral("Release on the drive now: ") + release;
}

namespace {

QString withoutLeadingZeros(QString digits)
{
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits;
}

struct Parts
{
    QStringList numbers;
    QStringList suffix; // after "-", split at "."
};

std::optional<Parts> releaseParts(const QString &release)
{
    if (!readsAsRelease(release))
        return std::nullopt;
    QString text = release.left(release.indexOf(QLatin1Char('+')));
    Parts parts;
    const int dash = text.indexOf(QLatin1Char('-'));
    if (dash >= 0) {
        parts.suffix = text.mid(dash + 1).split(QLatin1Char('.'));
        text.truncate(dash);
    }
    parts.numbers = text.split(QLatin1Char('.'));
    for (QString &number : parts.numbers) {
        if (number.isEmpty())
            return std::nullopt;
        for (const QChar c : number) {
            if (!c.isDigit() || c.unicode() > 0x7f)
                return std::nullopt;
        }
        number = withoutLeadingZeros(number);
    }
    return parts;
}

// Digits without leading zeros: the longer is the larger.
int compareNumbers(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool allDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

std::optional<int> compareReleases(const QString &a, const QString &b)
{
    const std::optional<Parts> left = releaseParts(a);
    const std::optional<Parts> right = releaseParts(b);
    if (!left || !right)
        return std::nullopt;
    const int count = qMax(left->numbers.size(), right->numbers.size());
    for (int i = 0; i < count; ++i) {
        const int order = compareNumbers(left->numbers.value(i, QStringLiteral("0")),
                                         right->numbers.value(i, QStringLiteral("0")));
        if (order != 0)
            return order;
    }
    if (left->suffix.isEmpty() != right->suffix.isEmpty())
        return left->suffix.isEmpty() ? 1 : -1;
    for (int i = 0; i < qMin(left->suffix.size(), right->suffix.size()); ++i) {
        const QString &x = left->suffix.at(i);
        const QString &y = right->suffix.at(i);
        const bool xNumber = allDigits(x), yNumber = allDigits(y);
        int order = 0;
        if (xNumber && yNumber)
            order = compareNumbers(withoutLeadingZeros(x), withoutLeadingZeros(y));
        else if (xNumber != yNumber)
            order = xNumber ? -1 : 1;
        else
            order = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
        if (order != 0)
            return order;
    }
    return left->suffix.size() == right->suffix.size() ? 0 : (left->suffix.size() < right->suffix.size() ? -1 : 1);
}

QString notesExcerpt(const QString &notes)
{
    QStringList lines;
    QString line;
    auto endLine = [&lines, &line] {
        const QString kept = line.simplified();
        if (!kept.isEmpty())
            lines << kept;
        line.clear();
    };
    for (const QChar c : notes) {
        if (c == QLatin1Char('\n')) {
            endLine();
            continue;
        }
        if (c == QLatin1Char('\t')) {
            line += QLatin1Char(' ');
            continue;
        }
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            continue;
        line += c;
    }
    endLine();
    bool cut = lines.size() > kNotesExcerptLines;
    lines = lines.mid(0, kNotesExcerptLines);
    QString excerpt = lines.join(QLatin1Char('\n'));
    if (excerpt.size() > kNotesExcerptCharacters) {
        // A character outside the basic plane is never cut in half.
        excerpt.truncate(excerpt.at(kNotesExcerptCharacters - 1).isHighSurrogate() ? kNotesExcerptCharacters - 1
                                                                                   : kNotesExcerptCharacters);
        cut = true;
    }
    return cut ? excerpt.trimmed() + QStringLiteral("...") : excerpt;
}

QString versionOfImage(const QString &imagePath)
{
    static const QRegularExpression name(QStringLiteral("\\ATAVIK_Imager_(.+)\\.dmg\\z"));
    const QRegularExpressionMatch match = name.match(QFileInfo(imagePath).fileName());
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace release_versions
