#include "core/image/image_attachments.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace image_attachments {

namespace {

QString sameFile(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

} // namespace

QStringList wholeDisksOfImage(const QString &hdiutilInfo, const QString &imagePath)
{
    static const QRegularExpression wholeDisk(QStringLiteral("^(/dev/disk\\d+)(\\s|$)"));
    const QString wanted = sameFile(imagePath);
    QStringList disks;
    bool inImage = false;
    bool diskTaken = false;
    for (const QString &raw : hdiutilInfo.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("====="))) {
            inImage = false;
            diskTaken = false;
            continue;
        }
        if (line.startsWith(QLatin1String("image-path")) && line.indexOf(QLatin1Char(':')) > 0) {
            const QString path = line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
            inImage = !path.isEmpty() && sameFile(path) == wanted;
            diskTaken = false;
            continue;
        }
        if (!inImage || diskTaken)
            continue;
        const QRegularExpressionMatch match = wholeDisk.match(line);
        if (match.hasMatch()) {
            disks << match.captured(1);
            diskTaken = true;
        }
    }
    return disks;
}

} // namespace image_attachments
