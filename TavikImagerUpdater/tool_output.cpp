#include "TavikImagerUpdater/tool_output.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace tool_output {

QStringList lines(const QString &output)
{
    return output.split(QLatin1Char('\n'));
}

QStringList dfMountPaths(const QString &dfOutput)
{
    QStringList paths;
    for (const QString &rawLine : lines(dfOutput)) {
        QString line = rawLine.trimmed();
        if (line.contains(QLatin1String("Filesystem")) || line.contains(QLatin1String("map"))
            || line.contains(QLatin1String("devfs")))
            continue;
        const int percent = line.lastIndexOf(QLatin1Char('%'));
        if (percent >= 0)
            line = line.mid(percent + 1);
        line = line.trimmed();
        line.remove(QLatin1Char('"'));
        line = line.trimmed();
        if (!line.isEmpty())
            paths.append(line);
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

QStringList allMountPaths(const QString &mountOutput)
{
    QStringList paths;
    for (const QString &rawLine : lines(mountOutput)) {
        const QString line = rawLine.trimmed();
        if (!line.contains(QLatin1String(" on /")) || !line.contains(QLatin1String(" (")))
            continue;
        const QStringList pieces = line.split(QLatin1String(" on /"));
        if (pieces.size() < 2)
            continue;
        paths.append(QLatin1Char('/') + pieces.at(1).split(QLatin1String(" (")).first().trimmed());
    }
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

QString dmgBaseName(const QString &dmgPath)
{
    QString name = QFileInfo(dmgPath).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    return name;
}

QStringList imageWholeDisksToEject(const QString &diskutilInfo, const QString &baseName)
{
    QStringList disks;
    if (!diskutilInfo.contains(QLatin1String("Protocol:")) || !diskutilInfo.contains(QLatin1String("Disk Image")))
        return disks;
    QString wholeDisk;
    for (const QString &line : lines(diskutilInfo)) {
        if (line.contains(QLatin1String("Part of Whole:"))) {
            wholeDisk = QString(line).remove(QLatin1String("Part of Whole:")).trimmed();
        } else if (line.contains(QLatin1String("Volume Name:"))) {
            const QString volumeName = QString(line).remove(QLatin1String("Volume Name:")).trimmed();
            if (volumeName == baseName)
                disks.append(wholeDisk);
        }
    }
    return disks;
}

FieldDriveLine chooseFieldDriveLine(const QString &mountOutput)
{
    static const char *const modes[] = {"Mode-A", "Mode-B", "Mode-C", "Mode-D"};
    FieldDriveLine chosen;
    for (const QString &line : lines(mountOutput)) {
        bool imagerMode = false;
        if (line.contains(QLatin1String("TAVIK Imager"))) {
            for (const char *mode : modes)
                imagerMode = imagerMode || line.contains(QLatin1String(mode));
        }
        const bool mainVolume = line.contains(QLatin1String("TAVIK VOQ")) || line.contains(QLatin1String("TAVIK_VOQ"));
        if (!imagerMode && !mainVolume)
            continue;
        chosen.found = true;
        chosen.line = line;
        chosen.underscoreName = !imagerMode && line.contains(QLatin1String("TAVIK_VOQ"));
        return chosen;
    }
    return chosen;
}

QString deviceOfMountLine(const QString &line)
{
    const QStringList pieces = line.split(QLatin1Char(' '));
    if (pieces.size() <= 2)
        return QString();
    return pieces.first();
}

QString stripSliceSuffix(const QString &node)
{
    static const QRegularExpression slice(QStringLiteral("^(.*disk[0-9]+)s[0-9]+$"));
    const QRegularExpressionMatch match = slice.match(node);
    return match.hasMatch() ? match.captured(1) : node;
}

QString firstPathContaining(const QStringList &paths, const QStringList &names)
{
    for (const QString &path : paths) {
        for (const QString &name : names) {
            if (path.contains(name, Qt::CaseInsensitive))
                return path;
        }
    }
    return QString();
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
