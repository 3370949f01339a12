#include "core/disk/tool_output.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace tool_output {

QStringList lines(const QString &output)
{
    return output.split(QLatin1Char('\n'));
}

QStringList dfMountPaths(const QString &dfOutput)
{
    // Size, Used, Avail, Capacity ("n%"), iused, ifree and %iused ("n%", or
    // "-" where a current Mac does not know the inode count), then the mount
    // path. The shortest device column wins, so a path that itself holds
    // blanks, "%" or digits is kept whole.
    static const QRegularExpression row(QStringLiteral(
        "\\A\\S.*?\\s+\\S+\\s+\\S+\\s+\\S+\\s+[0-9]+%\\s+\\S+\\s+\\S+\\s+(?:[0-9]+%|-)\\s+(/.*)\\z"));
    QStringList paths;
    for (const QString &rawLine : lines(dfOutput)) {
        const QString line = rawLine.trimmed();
        if (line.contains(QLatin1String("Filesystem")) || line.contains(QLatin1String("map"))
            || line.contains(QLatin1String("devfs")))
            continue;
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            continue;
        const QString path = match.captured(1).remove(QLatin1Char('"')).trimmed();
        if (path.startsWith(QLatin1Char('/')))
            paths.append(path);
    }
    return paths;
}

QStringList hfsMountPaths(const QString &mountOutput)
{
    QStringList paths;
    for (const QString &rawLine : lines(mountOutput)) {
        const QString line = rawLine.trimmed();
        if (!line.contains(QLatin1String(" (hfs, ")) || !line.contains(QLatin1String(" on /"))
            || !line.contains(QLatin1String(" (")))
            continue;
        const QStringList pieces = line.split(QLatin1String(" on /"));
        if (pieces.size() < 2)
            continue;
        paths.append(QLatin1Char('/') + pieces.at(1).split(QLatin1String(" (hfs, ")).first().trimmed());
    }
    return paths;
}

std::optional<MountEntry> parseMountLine(const QString &line)
{
    const int on = line.indexOf(QLatin1String(" on /"));
    if (on <= 0 || !line.endsWith(QLatin1Char(')')))
        return std::nullopt;
    const QString rest = line.mid(on + 4);
    const int open = rest.lastIndexOf(QLatin1String(" ("));
    if (open <= 0)
        return std::nullopt;
    MountEntry entry;
    entry.device = line.left(on);
    entry.mountPath = rest.left(open);
    const QString inside = rest.mid(open + 2, rest.size() - open - 3);
    entry.fsType = inside.section(QStringLiteral(", "), 0, 0);
    return entry;
}

QList<MountEntry> parseMountTable(const QString &mountOutput)
{
    QList<MountEntry> entries;
    for (const QString &line : lines(mountOutput)) {
        if (const std::optional<MountEntry> entry = parseMountLine(line))
            entries.append(*entry);
    }
    return entries;
}

QStringList allMountPaths(const QString &mountOutput)
{
    QStringList paths;
    for (const MountEntry &entry : parseMountTable(mountOutput))
        paths.append(entry.mountPath);
    return paths;
}

QStringList mergeVolumePaths(const QList<QStringList> &lists)
{
    QStringList merged;
    for (const QStringList &list : lists)
        merged.append(list);
    merged.removeDuplicates();
    merged.sort(Qt::CaseInsensitive);
    return merged;
}

QString keyLineValue(const QString &diskutilInfo, const QString &label)
{
    for (const QString &line : lines(diskutilInfo)) {
        if (line.contains(label))
            return line.split(label).last().trimmed();
    }
    return QString();
}

bool isApfsContainerListing(const QString &apfsListOutput)
{
    if (apfsListOutput.isEmpty())
        return false;
    return !apfsListOutput.endsWith(QLatin1String("is not an APFS Container"));
}

QString attachedDeviceToMount(const QString &attachOutput)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression deviceNode(QStringLiteral("^/dev/disk[0-9]+(s[0-9]+)?$"));
    const QStringList rows = lines(attachOutput);
    for (int i = rows.size() - 1; i >= 0; --i) {
        const QString &line = rows.at(i);
        const QStringList words = line.split(blanks, Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        if (words.size() >= 2
            && (line.contains(QLatin1String("GUID_partition_scheme")) || line.contains(QLatin1String("EFI"))
                || line.contains(QLatin1String("Apple_APFS"))))
            continue;
        if (deviceNode.match(words.first()).hasMatch())
            return words.first();
    }
    return QString();
}

} // namespace tool_output
